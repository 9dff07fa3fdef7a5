#pragma once

// Peers of the development server for its tests: a visitor or control-plane caller over HTTP, and
// an agent over WebSocket. Both bound every wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/protocol.hpp"

namespace ravesk::devserver::test {

using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

struct HttpCall {
  std::string method = "GET";
  std::string host;  ///< the Host header; empty: none
  std::string target = "/";
  std::vector<Header> headers;
  std::string body;
  bool chunked = false;  ///< send the body with chunked encoding instead of a Content-Length
};

struct HttpReply {
  int status = 0;
  std::vector<Header> headers;  ///< as received, in order
  std::string body;
  std::string error;  ///< set when the exchange failed
  /// The values of header `name` (any letter case), in order.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  /// The first value of header `name`, or "" when it is missing.
  [[nodiscard]] std::string header(std::string_view name) const;
};

/// One request on a fresh connection to 127.0.0.1:`port`.
HttpReply fetch(std::uint16_t port, const HttpCall& call, std::chrono::milliseconds limit = 30s);

/// Writes `bytes` to a fresh connection and returns what the server sends until it has sent
/// `want` bytes, closed the connection, or `limit` passed.
std::string sendRaw(std::uint16_t port, const std::string& bytes, std::size_t want,
                    std::chrono::milliseconds limit = 10s);

/// Writes `bytes` to a fresh connection and reads until the server ends it: everything the server
/// sent, or nullopt when the connection was still open after `limit`.
std::optional<std::string> untilClosed(std::uint16_t port, const std::string& bytes,
                                       std::chrono::milliseconds limit = 10s);

/// An agent's WebSocket connection to the server, read on a thread of its own.
class TestAgent {
 public:
  /// Opens ws://127.0.0.1:<port>/v1/agent; `opened()` tells whether that worked. With
  /// `receiveBuffer`, the connection keeps little of what the agent has not read yet.
  explicit TestAgent(std::uint16_t port, int receiveBuffer = 0);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  [[nodiscard]] bool opened() const { return opened_; }
  void send(const protocol::Envelope& env);
  void sendText(std::string text);
  /// Sends `text` as the next frame of a message, the message's last when `last`.
  void sendFragment(std::string text, bool last);
  void hello(const std::string& machine, const std::string& token, std::vector<std::string> hosts = {});
  void respond(const std::string& requestId, std::int64_t status, protocol::HeaderMap headers = {},
               std::string body = "");
  void tunnelAdd(const std::string& host);
  /// Reads at most `bytesPerSecond` of what the server sends from now on; 0 reads nothing more
  /// until it is raised, SIZE_MAX reads as fast as it comes (as at the start).
  void readAtMost(std::size_t bytesPerSecond);
  /// Ends the TCP connection without a close frame.
  void drop();
  /// Sends a WebSocket ping carrying `payload`.
  void ping(std::string payload);
  /// Waits until a pong carrying `payload` has come.
  [[nodiscard]] bool waitPong(const std::string& payload, std::chrono::milliseconds limit = 10s);
  /// Sends a close frame with `code` and `reason`; `waitClosed` tells when the server answered.
  void close(int code, std::string reason);

  /// The next message, or nullopt when none arrives within `limit` or the connection ended.
  std::optional<protocol::Envelope> next(std::chrono::milliseconds limit = 10s);
  /// Like `next`, skipping ping messages.
  std::optional<protocol::Envelope> nextNonPing(std::chrono::milliseconds limit = 10s);
  /// Waits until the server ended the connection; the close frame's code (0 when there was none)
  /// and reason, or nullopt on time-out.
  std::optional<std::pair<int, std::string>> waitClosed(std::chrono::milliseconds limit = 10s);

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  bool opened_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Envelope> inbox_;
  std::optional<std::pair<int, std::string>> closed_;
  std::vector<std::string> pongs_;
  friend struct Io;
};

}  // namespace ravesk::devserver::test
