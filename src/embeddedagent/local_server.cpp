#include "embeddedagent/local_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace ravesk::embeddedagent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1 << 20;
// After an error answer the rest of what the client sends is read and dropped for a while before
// the connection closes: closing with unread data would reset it and could destroy the answer.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

// The first buffer of a sequence that has room, as Beast's read operations hand over one at a time.
template <class Buffers>
asio::mutable_buffer firstBuffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    if (asio::mutable_buffer b(*it); b.size() > 0) return b;
  }
  return {};
}

// The throwing form of read_some, which Beast's synchronous reads also call, over the stream's own
// error-code form.
template <class Stream>
struct ThrowingReads {
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const auto n = static_cast<Stream&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Blocking reads and writes on a connected descriptor. Every read waits at most until the current
// deadline; writes give up after the idle limit (a client that takes no answers).
class socketStream : public ThrowingReads<socketStream> {
 public:
  using ThrowingReads::read_some;
  socketStream(int fd, std::chrono::milliseconds idleLimit) : fd_(fd), idleLimit_(idleLimit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idleLimit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(idleLimit.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void startWait() { deadline_ = Clock::now() + idleLimit_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const auto b = firstBuffer(buffers);
    if (b.size() == 0) return 0;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      // Shutdown wakes this poll by shutting the socket down: the read then sees the end.
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return fail(ec);
      if (ready <= 0) continue;
      const auto n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(ec);
    }
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Stops sending, then drops what the client still sends until it stops, for a bounded time.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    deadline_ = Clock::now() + kLingerLimit;
    char scratch[16 * 1024];
    error_code ec;
    for (std::size_t total = 0; total < kLingerBytes && !ec;) total += read_some(asio::buffer(scratch), ec);
  }

 private:
  static std::size_t fail(error_code& ec) {
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }

  int fd_;
  std::chrono::milliseconds idleLimit_;
  Clock::time_point deadline_ = Clock::now();
};

// A client's bytes in memory in, the answers' bytes out.
class memoryStream : public ThrowingReads<memoryStream> {
 public:
  using ThrowingReads::read_some;
  explicit memoryStream(std::string_view in) : in_(in) {}
  void startWait() {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const auto b = firstBuffer(buffers);
    if (b.size() == 0) return 0;
    if (in_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const auto n = std::min(b.size(), in_.size());
    std::copy_n(in_.data(), n, static_cast<char*>(b.data()));
    in_.remove_prefix(n);
    return n;
  }

  bool write(std::string_view bytes) {
    out_.append(bytes);
    return true;
  }
  void linger() {}
  std::string& out() { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

// The wire form of `answer`; a HEAD answer carries the headers of the full one and no body.
std::string serialize(const ApiResponse& answer, unsigned version, bool keepAlive, bool headOnly) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  res.set(http::field::date, httpDate());
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (answer.contentLength) res.content_length(answer.body.size());
  if (!headOnly) res.body() = answer.body;
  res.keep_alive(keepAlive);
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

// The answer to a request that could not be read, or nullopt when the connection just ends
// without one: the client left or went silent, or the server is closing the connection.
std::optional<ApiResponse> unreadable(const error_code& ec) {
  if (ec == http::error::header_limit) return textResponse(431, "request header fields too large");
  if (ec == http::error::body_limit) return textResponse(413, "request body too large");
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message)
    return std::nullopt;
  return textResponse(400, "bad request");
}

// One connection's requests, read and answered one after another. `begin` runs once a request has
// been read and `end` once it has been answered; either stops the loop by returning false.
template <class Stream, class Begin, class End>
void serveStream(Stream& stream, const LocalAPI& api, Begin begin, End end) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    error_code ec;
    stream.startWait();
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      stream.startWait();
      http::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (const auto answer = unreadable(ec)) {
        if (stream.write(serialize(*answer, 11, false, false))) stream.linger();
      }
      return;
    }
    if (!begin()) return;
    auto& req = parser.get();
    // A HEAD is routed as a GET, so that its headers are those of the GET answer.
    const bool head = req.method() == http::verb::head;
    ApiRequest ar;
    ar.method = head ? "GET" : std::string(req.method_string());
    ar.target = std::string(req.target());
    for (const auto& f : req) ar.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ar.body = std::move(req.body());
    const bool keepAlive = req.keep_alive();
    const bool written = stream.write(serialize(api.handle(ar), req.version(), keepAlive, head));
    if (!end() || !written || !keepAlive) return;
  }
}

}  // namespace

std::string HandleRawRequests(const LocalAPI& api, std::string_view bytes) {
  memoryStream stream(bytes);
  serveStream(
      stream, api, [] { return true; }, [] { return true; });
  return std::move(stream.out());
}

struct LocalServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::chrono::milliseconds idleLimit{kLocalIdleLimit};

  struct Conn {
    tcp::socket socket;
    bool busy = false;  // a request is being handled: let it finish
    bool done = false;
    std::thread thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn> conns;
  bool stopping = false;
  bool serving = false;

  void serveConnection(Conn& c, const LocalAPI& api) {
    socketStream stream(c.socket.native_handle(), idleLimit);
    serveStream(
        stream, api,
        [&] {
          std::lock_guard lock(mu);
          if (stopping) return false;
          c.busy = true;
          return true;
        },
        [&] {
          std::lock_guard lock(mu);
          c.busy = false;
          return !stopping;
        });
    // Closed under the lock, so that Shutdown never touches a descriptor that is gone.
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    c.done = true;
    cv.notify_all();
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::list<Conn> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
  }
};
LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() {
  Shutdown();
  impl_->reap();
}

Result<std::unique_ptr<LocalServer>> LocalServer::Listen(const std::string& address,
                                                         std::chrono::milliseconds idleLimit) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + address + ": missing port in address");
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = address.substr(colon + 1);

  auto impl = std::make_unique<Impl>();
  impl->idleLimit = idleLimit;
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    return fail("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
  const auto endpoint = endpoints.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message());
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

unsigned short LocalServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void LocalServer::Serve(const LocalAPI& api) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.stopping) return;
    d.serving = true;
  }
  for (;;) {
    tcp::socket socket(d.io);
    boost::system::error_code ec;
    d.acceptor.accept(socket, ec);
    d.reap();
    std::unique_lock lock(d.mu);
    if (d.stopping) break;
    if (ec) {
      // A transient failure (such as running out of descriptors): wait a little and go on.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto& c = d.conns.emplace_back(Impl::Conn{std::move(socket), false, false, std::thread()});
    try {
      c.thread = std::thread([&d, &c, &api] { d.serveConnection(c, api); });
    } catch (const std::system_error&) {
      // No thread to be had: this one connection is dropped, the server goes on.
      d.conns.pop_back();
    }
  }
  // Wait for the connections in progress; Shutdown has closed the idle ones.
  {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] {
      for (const auto& c : d.conns) {
        if (!c.done) return false;
      }
      return true;
    });
  }
  d.reap();
  std::lock_guard lock(d.mu);
  d.serving = false;
  d.cv.notify_all();
}

void LocalServer::Shutdown() {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  if (!d.stopping) {
    d.stopping = true;
    // Wakes the blocked accept; the descriptor itself stays valid until the server goes away.
    ::shutdown(d.acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : d.conns) {
      if (!c.busy && !c.done) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
    }
  }
  d.cv.wait(lock, [&] { return !d.serving; });
}

}  // namespace ravesk::embeddedagent
