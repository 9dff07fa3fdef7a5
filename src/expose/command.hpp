#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::expose {

/// One tunnel of the machine.
struct Tunnel {
  std::string ID;
  std::string Host;    ///< public host name
  std::string URL;     ///< public URL
  std::string Status;  ///< display text only
  bool operator==(const Tunnel&) const = default;
};

struct CreateTunnelRequest {
  std::string MachineID;
  std::int64_t LocalPort = 0;
  std::string RequestedSubdomain;  ///< empty: none requested
  bool operator==(const CreateTunnelRequest&) const = default;
};

struct AddTunnelRequest {
  std::string Host;
  std::string Target;  ///< base URL of the local service
  std::string Auth{};  ///< "user:password" that visitors must give; empty: none
  bool operator==(const AddTunnelRequest&) const = default;
};

struct Config {
  std::string MachineID;
  /// The port of the local agent's own API (0: none known). `expose` refuses it before anything is
  /// created: the API's inspector shows every recorded exchange and must stay on this machine.
  std::uint16_t LocalAPIPort = 0;
  /// The tunnel password ("user:password") that `expose` uses when its words give none (the
  /// entry point takes it from the environment); empty: none.
  std::string Auth{};
};

/// The port that the local agent's base URL names, or the default port of its scheme (80 for http,
/// 443 for https); 0 when the URL names neither a port nor one of these schemes.
[[nodiscard]] std::uint16_t localAPIPort(std::string_view localAgentURL);

/// The local relay agent, as the commands need it.
class LocalAgentClient {
 public:
  virtual ~LocalAgentClient() = default;
  [[nodiscard]] virtual Result<void> AddTunnel(const Context& ctx, const AddTunnelRequest& req) = 0;
  [[nodiscard]] virtual Result<void> RemoveTunnel(const Context& ctx, const std::string& host) = 0;
  [[nodiscard]] virtual Result<void> Status(const Context& ctx) = 0;
};

/// The tunnel service's control plane, as the commands need it.
class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;
  [[nodiscard]] virtual Result<Tunnel> CreateTunnel(const Context& ctx, const CreateTunnelRequest& req) = 0;
  [[nodiscard]] virtual Result<void> DeleteTunnel(const Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<Tunnel>> ListTunnels(const Context& ctx,
                                                                const std::string& machineID) = 0;
};

/// The tunnel commands `expose`, `ls` and `stop`. Holds its clients by reference; they must
/// outlive it.
class Command {
 public:
  Command(LocalAgentClient& local, ControlPlaneClient& control, Config cfg)
      : local_(local), control_(control), cfg_(std::move(cfg)) {}

  /// Runs the command named by `args[0]` with the words after it, writing results to `out`.
  /// Client errors come back unchanged.
  [[nodiscard]] Result<void> Execute(const Context& ctx, std::span<const std::string> args,
                                     std::ostream& out);

 private:
  Result<void> executeExpose(const Context& ctx, std::span<const std::string> args, std::ostream& out);
  Result<void> executeList(const Context& ctx, std::ostream& out);
  Result<void> executeStop(const Context& ctx, std::span<const std::string> args);
  Result<void> stopTunnel(const Context& ctx, const Tunnel& tunnel);

  LocalAgentClient& local_;
  ControlPlaneClient& control_;
  Config cfg_;
};

[[nodiscard]] inline Command NewCommand(LocalAgentClient& local, ControlPlaneClient& control, Config cfg) {
  return Command(local, control, std::move(cfg));
}

/// Fails, naming the port, when the `expose` argument `word` is the local agent's own API port
/// (`cfg.LocalAPIPort`); any other word, a malformed one included, passes (`Execute` reports those).
/// The entry point calls it before starting an agent, and `Execute` again before anything else.
[[nodiscard]] Result<void> checkExposable(std::string_view word, const Config& cfg);

/// What `expose` reads from the words after its port: options, each followed by its value, as long
/// as they follow one another ("--subdomain name", "--auth user:password", "--auth-file path", in
/// any order); the first other word ends them, and it and everything after it are ignored, as is an
/// option with no word after it. A password option is never ignored: one without its value, or past
/// that end, fails rather than leave a tunnel open that was meant to be closed.
struct ExposeOptions {
  std::string Subdomain;
  std::string Auth;  ///< "user:password" as given, or the first line of the file; empty: none
};
[[nodiscard]] Result<ExposeOptions> parseExposeOptions(std::span<const std::string> words);

/// Checks a tunnel password: a user name without a colon, a colon, and a password that is not empty.
[[nodiscard]] Result<void> checkAuth(std::string_view credential);

/// A full URL reduces to its host component (host and port); anything else stays as it is.
[[nodiscard]] std::string normalizeTunnelIdentifier(const std::string& value);

/// A signed 64-bit base-10 integer with an optional sign; the whole word must be the number.
[[nodiscard]] Result<std::int64_t> parsePort(std::string_view word);

}  // namespace ravesk::expose
