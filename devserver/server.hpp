#pragma once

// The development tunnel service on one listening address: the control plane, the agent server's
// WebSocket endpoint and the public ingress, told apart by the Host of each request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  /// bound. `opts.machines` must not be empty.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(const Options& opts, LogSinks logs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound address, with the real port when port 0 was asked for.
  [[nodiscard]] std::string listenAddress() const;  ///< "127.0.0.1:7070", "[::1]:7070"
  [[nodiscard]] std::uint16_t port() const;
  /// The admin address's port (the real one when port 0 was asked for); 0 without --admin-listen.
  [[nodiscard]] std::uint16_t adminPort() const;
  /// "http://127.0.0.1:7070": a wildcard listen address is shown as loopback.
  [[nodiscard]] std::string controlPlaneURL() const;
  /// "ws://127.0.0.1:7070/v1/agent".
  [[nodiscard]] std::string agentServerURL() const;

  /// From now on SIGINT and SIGTERM end `run` as `stop` does (also when they arrive before it).
  void stopOnSignals();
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
