#pragma once

// A real WebSocket server (Beast) on 127.0.0.1 with an ephemeral port, for tests of clients: it
// records the opening request, hands over what the client sends and sends what the test asks for.
// One client at a time: a new connection replaces the current one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravesk::test {

struct WsServerOptions {
  /// PEM files of the certificate (chain) and key; both set: the server speaks TLS (wss).
  std::string certFile;
  std::string keyFile;
};

/// What the client sent to open the connection.
struct WsRequest {
  std::string target;                                        ///< path and query
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
  std::string serverName;                                    ///< TLS SNI, empty when none

  /// The value of the first header named `name` (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// How the client ended the connection, as the server saw it.
struct WsClosed {
  int code = 0;  ///< the code of the client's close frame, 1005 for none, 0 when TCP just ended
  std::string reason;
};

class WsServer {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kWait = std::chrono::seconds(10);

  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  /// "ws://127.0.0.1:PORT" + `path` (wss:// with TLS).
  [[nodiscard]] std::string url(const std::string& path = "/") const;

  /// The opening request of the current client, once its upgrade has been accepted.
  [[nodiscard]] std::optional<WsRequest> request(Timeout timeout = kWait);
  /// The next data message from the client.
  [[nodiscard]] std::optional<std::string> nextMessage(Timeout timeout = kWait);
  /// The payload of the next pong from the client.
  [[nodiscard]] std::optional<std::string> nextPong(Timeout timeout = kWait);
  /// Waits until the client's connection has ended.
  [[nodiscard]] std::optional<WsClosed> closed(Timeout timeout = kWait);

  // The sends go to the current client, in order, each after the one before has been written;
  // without a client they are dropped.
  void send(const std::string& text);
  void sendBinary(const std::string& bytes);
  void sendPing(const std::string& payload);
  /// Writes `bytes` as they are, past the WebSocket framing (headers of frames the server would
  /// never send, such as one announcing gigabytes).
  void sendRaw(const std::string& bytes);
  /// Sends a close frame and waits for the client's answer (see `closed`).
  void sendClose(int code, const std::string& reason);
  /// Ends the TCP connection without a close frame.
  void dropConnection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::test
