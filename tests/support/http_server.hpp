#pragma once

// A small HTTP/1.1 server for tests, on 127.0.0.1 and an ephemeral port, built on plain sockets so
// that tests see exactly the bytes a client sent and can answer with exactly the bytes they want
// (malformed, truncated or never-ending answers included). One thread per connection; connections
// are kept alive until the client or the reply closes them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ravesk::test {

/// A request as it arrived.
struct HttpRequest {
  std::string head;    ///< the exact bytes of the request line and headers, up to the blank line
  std::string method;  ///< as sent
  std::string target;  ///< the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order; names as sent, values trimmed
  std::string body;                                          ///< de-chunked when it came chunked
  bool chunked = false;
  std::size_t connection = 0;  ///< which accepted connection it came on (1, 2, ...)

  /// The first value of `name` (compared without regard to case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  /// How many lines carried `name` (compared without regard to case).
  [[nodiscard]] std::size_t count(std::string_view name) const;
};

/// What to answer. With `raw` set (or `status` 0, which sends nothing), those bytes are sent as they
/// are and every other field but `close`/`hold` is ignored. Otherwise the status line, `headers` in order, a
/// `Content-Length` (unless `headers` has one or a `Transfer-Encoding`) and `body` (left out for HEAD
/// requests).
struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  bool close = false;  ///< close the connection after the answer
  bool hold = false;   ///< after the answer keep the connection open, reading nothing, until the server stops
};

/// A reply with `status` and `body` and no headers of its own.
inline HttpReply reply(int status, std::string body = "") {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct TlsFiles {
  std::string certFile;  ///< PEM certificate chain
  std::string keyFile;   ///< PEM private key
};

/// Whether a server keeps the requests it received for `requests()` and `last()`, or only counts
/// them (a long run of large bodies would otherwise hold every body in memory).
enum class RequestLog { Keep, CountOnly };

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  /// Starts listening at once; `tls` makes it an HTTPS server (HTTP/1.1 only).
  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                      RequestLog log = RequestLog::Keep);
  /// Stops: closes the listener and every connection, waits for the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT" (or https).
  [[nodiscard]] std::string url() const;
  /// Every request received so far, in arrival order (none with RequestLog::CountOnly).
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  /// The last request received; fails the test when there is none.
  [[nodiscard]] HttpRequest last() const;
  /// How many requests were received so far.
  [[nodiscard]] std::size_t received() const;
  /// How many connections were accepted so far.
  [[nodiscard]] std::size_t connections() const { return accepted_; }
  /// Blocks until `n` requests have arrived or `limit` passes; true when they have.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn, std::size_t index);

  Handler handler_;
  RequestLog log_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  void* sslCtx_ = nullptr;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> accepted_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::size_t received_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// A server that answers every request with `reply`, which the test sets as it goes.
struct ReplyingServer {
  HttpReply reply;
  HttpServer server{[this](const HttpRequest&) { return reply; }};
};

/// A `text/plain` answer.
[[nodiscard]] HttpReply textReply(int status, std::string body);
/// An answer of exactly `raw`; with `hold`, the connection then stays open; with `close`, it is closed.
[[nodiscard]] HttpReply rawReply(std::string raw, bool close = false, bool hold = false);

}  // namespace ravesk::test
