#pragma once

// The whole system as the end-to-end suites start it, from the real executables only: the
// development tunnel service, a user's machine (a configuration folder, the command line tool and
// the agent it launches), and visitors that reach tunnels through the service's public ingress.
// RAVESK_BIN and RAVESK_DEVSERVER_BIN name the executables (every suite gets them from CMake).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk::test {

/// What a visitor got back.
struct Visit {
  long status = 0;
  std::string body;
  std::string error;                           ///< curl's reason when the exchange failed
  std::map<std::string, std::string> headers;  ///< names in lower case; the last line of a name wins
};

/// A visitor's HTTP client for public URLs "http://name.localhost:PORT/...", which it always sends
/// to 127.0.0.1, keeping its connection between requests where the service allows it.
class Visitor {
 public:
  Visitor();
  ~Visitor();
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  /// One request; `headers` are extra lines such as "Accept-Encoding: gzip".
  Visit send(const std::string& url, const std::string& method = "GET", std::string_view body = {},
             const std::vector<std::string>& headers = {});

 private:
  void* curl_;
};

/// One request from a fresh visitor.
Visit visit(const std::string& url, const std::string& method = "GET", std::string_view body = {},
            const std::vector<std::string>& headers = {});

struct DevServerOptions {
  std::vector<std::string> args;       ///< further options, such as "--machine", "ID:TOKEN"
  std::string listen = "127.0.0.1:0";  ///< port 0 picks a free one
  bool quiet = true;                   ///< false: one access line per relayed request on its output
};

/// The development tunnel service, killed when the object goes away.
class DevServer {
 public:
  explicit DevServer(const DevServerOptions& options = {});
  /// The four values of the n-th printed init line.
  [[nodiscard]] const std::vector<std::string>& init(std::size_t n = 0) const { return initLines_.at(n); }
  /// The port it listens on.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }
  /// Everything it wrote to its standard output so far (the start-up lines, then access lines).
  [[nodiscard]] std::string out() const { return process_ ? process_->out() : ""; }
  /// Everything it wrote to its standard error so far (event lines, and a sanitizer's reports).
  [[nodiscard]] std::string err() const { return process_ ? process_->err() : ""; }
  /// Ends it at once (SIGKILL), as a crash would.
  void kill() { process_.reset(); }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::vector<std::vector<std::string>> initLines_;
  std::uint16_t port_ = 0;
};

/// One user's machine: a configuration folder (RAVESK_CONFIG_PATH) and the command line tool. On
/// destruction the agent it started is ended and waited for, so that the next machine's agent can
/// take the local API's fixed address.
class Machine {
 public:
  /// Runs `init` with the four values of a devserver's init line.
  explicit Machine(const std::vector<std::string>& init);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  /// Runs the command line tool with `args` and this machine's configuration.
  [[nodiscard]] ProcessResult run(std::vector<std::string> args) const;
  /// `expose PORT` and the public URL it printed.
  [[nodiscard]] std::string expose(const std::string& port) const;
  /// The agent's log, next to the configuration file ("" before any agent started).
  [[nodiscard]] std::string agentLog() const;
  /// The pid of this machine's running agent, or -1.
  [[nodiscard]] pid_t agentPid() const;
  /// Kills this machine's agent (SIGKILL); false when none runs.
  bool killAgent() const;
  [[nodiscard]] std::string config() const { return dir_.file("config.json"); }

 private:
  TempDir dir_;
};

}  // namespace ravesk::test
