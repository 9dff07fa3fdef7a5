#pragma once

// The development tunnel service on one listening address: the control plane, the agent server's
// WebSocket endpoint and the public ingress, told apart by the Host of each request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devserver/options.hpp"

namespace ravesk::devserver {

/// Where log lines go. `access` gets one line per ingress request (not called with --quiet);
/// `event` gets everything else worth knowing (agents coming and going, refusals). Both are called
/// from the server's thread.
struct LogSinks {
  std::function<void(std::string_view)> access;
  std::function<void(std::string_view)> event;
};

class Server {
 public:
  /// Binds the listening socket; nothing is served until `run`. Fails when the address cannot be
  /// bound or the machines file (`opts.machinesFile`, when set) cannot be read. The machines are
  /// those of `opts.machines` followed by the file's; without a file there must be at least one.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(const Options& opts, LogSinks logs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound address, with the real port when port 0 was asked for.
  [[nodiscard]] std::string listenAddress() const;  ///< "127.0.0.1:7070", "[::1]:7070"
  [[nodiscard]] std::uint16_t port() const;
  /// The admin address's port (the real one when port 0 was asked for); 0 without --admin-listen.
  [[nodiscard]] std::uint16_t adminPort() const;
  /// "http://127.0.0.1:7070": a wildcard listen address is shown as loopback. With a public URL,
  /// that URL.
  [[nodiscard]] std::string controlPlaneURL() const;
  /// "ws://127.0.0.1:7070/v1/agent"; "wss://..." for an https public URL.
  [[nodiscard]] std::string agentServerURL() const;

  /// From now on SIGINT and SIGTERM end `run` as `stop` does (also when they arrive before it).
  void stopOnSignals();
  /// From now on SIGHUP reads the machines file again, as `reloadMachines` does.
  void reloadOnHangup();
  /// Reads the machines file again and puts its machines in place of the old file's; the agents
  /// of machines that are gone or whose token changed are disconnected. When the file cannot be
  /// read or is wrong, the machines stay as they were and an event line says why. Does nothing
  /// without a machines file. Safe to call from any thread.
  void reloadMachines();
  /// The machines as they were at start (the machines file can change them later).
  [[nodiscard]] const std::vector<Machine>& initialMachines() const;
  /// Serves until `stop` is called.
  void run();
  /// Ends `run`: stops accepting, closes agents with 1001, and returns shortly after. Safe to call
  /// from any thread, also before `run`.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::devserver
