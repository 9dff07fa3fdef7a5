/*
 * Serves scripted HTTP/1.1 replies on a loopback port, with or without TLS, and records what
 * clients sent. The constructor opens the listener and then starts an accepting thread, which
 * gives each connection a thread of its own. That thread parses a request, records it, calls the
 * handler without holding the lock and writes the reply, then waits for the next request on the
 * same connection. `mu_` guards the request log, the counters and the connection list; `cv_` wakes
 * those waiting for requests and the replies held open until shutdown.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace ravesk::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: `std::tolower` is undefined for a negative `char`, which a byte above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns a view into the caller's characters, so it is usable only while they live.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// With repeated fields the first one wins; `count` tells whether there were more.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

HttpReply textReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

HttpReply rawReply(std::string raw, bool close, bool hold) {
  HttpReply r;
  // Status 0 marks the reply as raw even when `raw` is empty: `serve` then sends nothing at all,
  // yet still obeys `close` and `hold`.
  r.status = 0;
  r.raw = std::move(raw);
  r.close = close;
  r.hold = hold;
  return r;
}

// One accepted connection: the socket, and the TLS session on it when the server speaks HTTPS.
struct HttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;  // bytes read but not yet used

  ~Conn() {
    // `SSL_free` leaves a descriptor given through `SSL_set_fd` open, so the socket is closed
    // separately, after the session that uses it.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Reads more bytes into `buffer`; false on end of stream or error.
  bool fill() {
    char buf[64 * 1024];
    const long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next `n` bytes, reading as needed.
  std::optional<std::string> take(std::size_t n) {
    // Bytes beyond `n` stay buffered for the next call, so pipelined requests survive: with
    // "abcde" buffered, `take(3)` returns "abc" and leaves "de". If the stream ends too early,
    // nothing is returned.
    while (buffer.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
  }
  // The next line including its CRLF.
  std::optional<std::string> line() {
    std::size_t pos;
    while ((pos = buffer.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    return take(pos + 2);
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls, RequestLog log)
    : handler_(std::move(handler)), log_(log) {
  // OpenSSL writes with write(2): a peer that hung up must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the TLS certificate or key");
    }
    // From here on a non-null context is what makes `url` say https and `serve` do a handshake.
    sslCtx_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one; `getsockname` reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses the listening socket, and a constructor that threw with a
  // joinable thread member would terminate the process.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    // Set under the lock so that a held reply cannot test the flag, miss the change and then sleep
    // through the notification below.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above makes the blocked accept fail. Once the thread is joined, the descriptor
  // can be closed without another thread using its number, and no connection or thread is added
  // any more.
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes threads blocked on a socket while its descriptor stays valid for them;
    // closing waits until they are joined.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Joined without the lock, which these threads may still need to finish.
  for (auto& t : threads_) t.join();
  conns_.clear();
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string HttpServer::url() const {
  return std::string(sslCtx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

HttpRequest HttpServer::last() const {
  std::lock_guard lock(mu_);
  // Needs a server that keeps its log: with `CountOnly` the list stays empty however many requests
  // came.
  if (requests_.empty()) {
    ADD_FAILURE() << "the test server received no request";
    return {};
  }
  return requests_.back();
}

// `n` counts from the server's start, not from this call. A request counts once its body is read,
// before the handler runs, so true does not mean that it was answered.
bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_ >= n; });
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // A connection accepted during shutdown is dropped here: `conn` holds the only reference, so
    // its destructor closes the socket.
    if (stopping_) return;
    conns_.push_back(conn);
    const std::size_t index = ++accepted_;
    threads_.emplace_back([this, conn, index] { serve(conn, index); });
  }
}

void HttpServer::serve(const std::shared_ptr<Conn>& conn, std::size_t index) {
  if (sslCtx_ != nullptr) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(conn->ssl, conn->fd);
    // The handshake runs on the connection's own thread, so a slow client does not hold up
    // accepting.
    if (SSL_accept(conn->ssl) != 1) return;
  }
  while (!stopping_) {
    HttpRequest req;
    req.connection = index;
    // Request line and headers.
    auto first = conn->line();
    if (!first) return;
    req.head = *first;
    {
      const std::string_view l(*first);
      const auto sp1 = l.find(' ');
      const auto sp2 = l.rfind(' ');
      // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
      // giving "/a". A single space makes both positions equal and is refused.
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        conn->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      req.method = std::string(l.substr(0, sp1));
      req.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    for (;;) {
      auto line = conn->line();
      if (!line) return;
      req.head += *line;
      if (*line == "\r\n") break;
      const std::string_view l(line->data(), line->size() - 2);
      const auto colon = l.find(':');
      // A line without a colon is left out of `headers` but remains in `head`.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
    }
    // Body.
    const auto te = req.header("Transfer-Encoding");
    if (te && iequals(*te, "chunked")) {
      req.chunked = true;
      for (;;) {
        auto size = conn->line();
        if (!size) return;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=1" gives 26.
        const std::size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) {
          while (true) {  // trailers up to the blank line
            auto t = conn->line();
            if (!t || *t == "\r\n") break;
          }
          break;
        }
        // The two extra bytes are the CRLF that ends the chunk; the append below leaves them out.
        auto data = conn->take(n + 2);
        if (!data) return;
        req.body.append(*data, 0, n);
      }
    } else if (const auto cl = req.header("Content-Length")) {
      if (const auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
        // Sent before reading the body, since the client may be holding it back until it sees
        // this.
        conn->writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      auto data = conn->take(std::stoul(*cl));
      if (!data) return;
      req.body = std::move(*data);
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request
      // already counted.
      std::lock_guard lock(mu_);
      ++received_;
      if (log_ == RequestLog::Keep) requests_.push_back(req);
    }
    cv_.notify_all();

    // Handlers of different connections can run at the same time, so state they share needs its
    // own locking.
    HttpReply reply = handler_(req);
    std::string out;
    if (!reply.raw.empty() || reply.status == 0) {
      out = std::move(reply.raw);
    } else {
      out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
      bool framed = false;
      for (const auto& [k, v] : reply.headers) {
        // A handler that sets its own length or transfer encoding keeps it unchanged; no second
        // length is added.
        framed = framed || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding");
        out += k + ": " + v + "\r\n";
      }
      const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
      if (!framed && !bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (reply.close) out += "Connection: close\r\n";
      out += "\r\n";
      // A HEAD reply still announces the length: a 5-byte body gives "Content-Length: 5" with
      // nothing after the headers.
      if (req.method != "HEAD" && !bodyless) out += reply.body;
    }
    if (!out.empty() && !conn->writeAll(out)) return;
    // Takes precedence over `close`: the connection stays open and silent until the server is
    // destroyed.
    if (reply.hold) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_.load(); });
      return;
    }
    if (reply.close) {
      // The TLS closing alert must precede the shutdown, after which nothing can be written. The
      // shutdown is what shows the client the end, as `conns_` keeps the descriptor open.
      if (conn->ssl != nullptr) SSL_shutdown(conn->ssl);
      ::shutdown(conn->fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace ravesk::test
