#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "embeddedagent/local_api.hpp"

namespace ravesk::embeddedagent {

/// How long a connection may stay silent: waiting for a complete request head (also between
/// requests on a kept-alive connection), for a request body, or for an answer to be taken.
inline constexpr std::chrono::milliseconds kLocalIdleLimit = std::chrono::seconds(15);

/// A plain HTTP/1.1 server for the local control API: one thread per client connection, an idle
/// limit per connection, graceful shutdown.
class LocalServer {
 public:
  /// Binds and listens on `address` ("host:port"; port 0 picks a free one). A connection that stays
  /// silent for `idleLimit` is closed.
  [[nodiscard]] static Result<std::unique_ptr<LocalServer>> Listen(
      const std::string& address, std::chrono::milliseconds idleLimit = kLocalIdleLimit);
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

/// Serves `bytes` as the data one client sends on a connection, without a socket: the requests are
/// read one after another and answered as the server answers them (Date header included), until an
/// answer that closes the connection or the end of `bytes`. Returns the answers' bytes, in order.
/// A request cut off by the end of `bytes` gets no answer.
[[nodiscard]] std::string HandleRawRequests(const LocalAPI& api, std::string_view bytes);

}  // namespace ravesk::embeddedagent
