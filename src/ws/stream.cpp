#include "ws/stream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "net/url.hpp"

namespace ravesk::ws::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

namespace {

// A value handed from the I/O thread to the blocked caller.
template <class T>
class Slot {
 public:
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_one();
  }
  T get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Runs `start(done)` on the I/O thread and blocks until the operation it starts calls `done`.
template <class T, class Start>
T runOnIo(asio::io_context& io, Start start) {
  auto slot = std::make_shared<Slot<T>>();
  asio::post(io, [slot, &start] { start([slot](T v) { slot->set(std::move(v)); }); });
  return slot->get();
}

// The system's text for `ec`, starting in lower case like every error text of the program.
std::string describe(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Small writes go out at once; a path that stops carrying packets ends the connection in bounded
// time instead of leaving a read blocked forever: keep-alive probes after 30 s of silence, 10 s
// apart, and any data (or probe) left unacknowledged for 60 s fails the socket. The options are
// best-effort: a socket that refuses one still works, just without that protection.
void setConnectedOptions(int fd) {
  const auto set = [fd](int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUnacknowledgedLimit.count()));
}

// Waits until `fd` is ready for `events`, at most until `deadline`; false when the time ran out.
bool waitReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call on the socket reports the problem
  }
}

}  // namespace

struct Stream::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Socket socket{io};
  asio::ip::tcp::resolver resolver{io};
  asio::steady_timer limit{io};
  bool armed = false;  // I/O thread only
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<ssl::stream<Socket&>> tls;
  std::atomic<bool> timedOut{false};
  std::atomic<bool> closed{false};
  std::atomic<int> fd{-1};
  bool released = false;  // the descriptor is no longer the Asio socket's but ours (blockInKernel)
  std::thread thread;

  Impl() {
    thread = std::thread([this] { io.run(); });
  }

  // The error of a failed operation, given the system's code.
  Error failure(const error_code& ec) const {
    if (closed) return Error("use of closed network connection");
    if (timedOut) return Error("i/o timeout", ErrorKind::Timeout);
    return Error(describe(ec));
  }
};

Stream::Stream() : impl_(std::make_unique<Impl>()) {}

Stream::Stream(int fd) : impl_(std::make_unique<Impl>()) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int family =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addr.ss_family : AF_UNIX;
  error_code ec;
  impl_->socket.assign(asio::generic::stream_protocol(family, 0), fd, ec);
  if (ec) {
    ::close(fd);
    return;  // every operation then fails with the socket's "bad file descriptor"
  }
  impl_->fd = fd;
}

Stream::~Stream() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  if (impl_->released) ::close(impl_->fd.load());
}

Result<void> Stream::connect(const std::string& host, const std::string& port) {
  auto& im = *impl_;
  // The resolver would take any number and wrap it around.
  if (!net::parsePort(port)) return fail("dial tcp: address " + port + ": invalid port");
  using Resolved = std::pair<error_code, asio::ip::tcp::resolver::results_type>;
  auto [ec, results] = runOnIo<Resolved>(im.io, [&](auto done) {
    if (im.timedOut) return done({asio::error::timed_out, {}});
    im.resolver.async_resolve(host, port, asio::ip::tcp::resolver::numeric_service,
                              [done](const error_code& e, auto r) {
                                done({e, std::move(r)});
                              });
  });
  if (ec)
    return fail(Error("dial tcp: lookup " + host + ": " + im.failure(ec).message(), im.failure(ec).kind()));

  Error last("dial tcp " + text::joinHostPort(host, port) + ": no address");
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    const error_code cec = runOnIo<error_code>(im.io, [&](auto done) {
      if (im.timedOut) return done(asio::error::timed_out);
      error_code ignored;
      im.socket.close(ignored);
      im.socket.async_connect(asio::generic::stream_protocol::endpoint(ep),
                              [done](const error_code& e) { done(e); });
    });
    if (!cec) {
      const int fd = im.socket.native_handle();
      setConnectedOptions(fd);
      im.fd = fd;
      return {};
    }
    const Error why = im.failure(cec);
    last = Error("dial tcp " + text::joinHostPort(ep.address().to_string(), std::to_string(ep.port())) +
                     ": " + why.message(),
                 why.kind());
    if (im.timedOut) break;
  }
  return fail(last);
}

Result<void> Stream::startTls(const std::string& host) {
  auto& im = *impl_;
  im.tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The default paths include those named by SSL_CERT_FILE and SSL_CERT_DIR.
  im.tlsContext->set_default_verify_paths(ec);
  im.tlsContext->set_verify_mode(ssl::verify_peer);
  im.tls = std::make_unique<ssl::stream<Socket&>>(im.socket, *im.tlsContext);

  SSL* ssl = im.tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code notIp;
  asio::ip::make_address(host, notIp);
  if (notIp) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }

  ec = runOnIo<error_code>(im.io, [&](auto done) {
    if (im.timedOut) return done(asio::error::timed_out);
    im.tls->async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e); });
  });
  if (!ec) return {};
  if (im.timedOut || im.closed) return fail("tls handshake", im.failure(ec));
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    return fail(std::string("tls handshake: certificate verify failed: ") +
                X509_verify_cert_error_string(verify));
  }
  return fail("tls handshake", im.failure(ec));
}

bool Stream::tls() const { return impl_->tls != nullptr; }

int Stream::nativeHandle() const { return impl_->fd.load(); }

Result<std::size_t> Stream::readSome(char* data, std::size_t size) {
  auto& im = *impl_;
  if (!im.tls) {
    // A plain socket is read straight from the calling thread, which saves a hand-over to the I/O
    // thread per read: the kernel lets this one reader and a writer share it.
    const int fd = im.fd.load();
    for (;;) {
      if (im.timedOut) return fail("i/o timeout", ErrorKind::Timeout);
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        if (im.closed || im.timedOut) return fail(im.failure({}));
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(fd, POLLIN, std::nullopt);
        continue;
      }
      return fail(im.failure(error_code(errno, boost::system::system_category())));
    }
  }
  auto [ec, n] = runOnIo<std::pair<error_code, std::size_t>>(im.io, [&](auto done) {
    if (im.timedOut) return done({asio::error::timed_out, 0});
    auto handler = [done](const error_code& e, std::size_t k) { done({e, k}); };
    im.tls->async_read_some(asio::buffer(data, size), handler);
  });
  if (!ec) return n;
  if (im.closed) return fail(im.failure(ec));
  // A TLS peer that ends the TCP connection without close_notify: the same end of stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
  return fail(im.failure(ec));
}

Result<void> Stream::write(std::string_view data, std::optional<Clock::time_point> deadline,
                           std::size_t* sent) {
  auto& im = *impl_;
  std::size_t committed = 0;
  // Every way out tells the caller how far the write got.
  struct Report {
    std::size_t* out;
    const std::size_t& n;
    ~Report() {
      if (out != nullptr) *out = n;
    }
  } report{sent, committed};
  if (!im.tls) {
    // A plain socket is written straight from the calling thread, like reads: no hand-over to the
    // I/O thread, one system call for a whole batch of frames. With a deadline the socket is not
    // allowed to block, so that the time limit holds.
    const int fd = im.fd.load();
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    while (committed < data.size()) {
      if (im.timedOut) return fail("i/o timeout", ErrorKind::Timeout);
      const ssize_t n = ::send(fd, data.data() + committed, data.size() - committed, flags);
      if (n >= 0) {
        committed += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(fd, POLLOUT, deadline)) return fail("i/o timeout", ErrorKind::Timeout);
        continue;
      }
      return fail(im.failure(error_code(errno, boost::system::system_category())));
    }
    return {};
  }
  struct Op {
    explicit Op(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool finished = false;
    bool expired = false;
  };
  // Over TLS a write cannot be taken back once started: encrypting advances the session's state.
  // With a deadline it therefore starts only once the socket can take bytes, and a deadline that
  // runs out before then leaves the stream untouched.
  bool started = false;  // set on the I/O thread before it hands the result over
  const error_code ec = runOnIo<error_code>(im.io, [&](auto done) {
    if (im.timedOut) return done(asio::error::timed_out);
    auto op = std::make_shared<Op>(im.io);
    auto finish = [op, done](const error_code& e) {
      op->finished = true;
      op->timer.cancel();
      done(op->expired ? error_code(asio::error::timed_out) : e);
    };
    auto start = [&im, &started, data, finish] {
      started = true;
      asio::async_write(*im.tls, asio::buffer(data.data(), data.size()),
                        [finish](const error_code& e, std::size_t) { finish(e); });
    };
    if (!deadline) return start();
    op->timer.expires_at(*deadline);
    // Only the caller's own write is outstanding on the socket at that time, so cancelling the
    // socket's operations stops just that write (or the wait before it).
    op->timer.async_wait([&im, op](const error_code& e) {
      if (e || op->finished) return;
      op->expired = true;
      error_code ignored;
      im.socket.cancel(ignored);
    });
    im.socket.async_wait(Socket::wait_write, [op, start, finish](const error_code& e) {
      if (e || op->expired) return finish(e);
      start();
    });
  });
  if (!ec) {
    committed = data.size();
    return {};
  }
  if (started) committed = data.size();  // how much of it reached the socket is unknown
  if (ec == asio::error::timed_out && !im.closed) return fail("i/o timeout", ErrorKind::Timeout);
  return fail(im.failure(ec));
}

void Stream::blockInKernel() {
  auto& im = *impl_;
  if (im.tls || im.fd.load() < 0) return;
  // Taken out of the I/O thread's event loop, which would otherwise wake up for every message that
  // arrives (to find nothing to do), and closed by the destructor from now on.
  const int fd = runOnIo<int>(im.io, [&](auto done) {
    error_code ec;
    const int released = im.socket.release(ec);
    done(ec ? -1 : released);
  });
  if (fd < 0) return;  // still the socket's: reads and writes wait in poll as before
  im.released = true;
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
}

void Stream::arm(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  runOnIo<bool>(im.io, [&](auto done) {
    im.armed = true;
    im.limit.expires_after(limit);
    im.limit.async_wait([&im](const error_code& e) {
      if (e || !im.armed) return;
      im.timedOut = true;
      im.resolver.cancel();
      if (im.socket.is_open()) {
        error_code ignored;
        im.socket.cancel(ignored);
        ::shutdown(im.socket.native_handle(), SHUT_RDWR);
      }
    });
    done(true);
  });
}

void Stream::disarm() {
  auto& im = *impl_;
  runOnIo<bool>(im.io, [&](auto done) {
    im.armed = false;
    im.limit.cancel();
    done(true);
  });
}

void Stream::shutdown() {
  impl_->closed = true;
  if (const int fd = impl_->fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ravesk::ws::detail
