#pragma once

#include <memory>
#include <string>

#include "embeddedagent/local_api.hpp"
#include "base/error.hpp"

namespace ravesk::embeddedagent {

/// A plain HTTP/1.1 server for the local control API: one thread per client connection, no time
/// limits of its own, graceful shutdown.
class LocalServer {
 public:
  /// Binds and listens on `address` ("host:port"; port 0 picks a free one).
  [[nodiscard]] static Result<std::unique_ptr<LocalServer>> Listen(const std::string& address);
  ~LocalServer();

  /// The bound port.
  [[nodiscard]] unsigned short port() const;
  /// Serves `api` until `Shutdown`; returns once every connection has ended.
  void Serve(const LocalAPI& api);
  /// Stops accepting, closes idle connections, lets calls in progress finish and waits for them.
  /// Safe from any thread, also before or during `Serve`.
  void Shutdown();

 private:
  struct Impl;
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::embeddedagent
