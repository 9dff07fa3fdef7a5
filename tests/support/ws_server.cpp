/*
 * Runs a Beast WebSocket server on one background thread while a test talks to it from its own. An
 * accepted socket gets a session that goes through an optional TLS handshake, the upgrade request,
 * the accept and then a read loop. What the client does is stored in a mutex-guarded record, on
 * which the test's calls wait with a timeout. What the test wants sent goes the other way, posted
 * to the I/O thread, where the session queues it and writes one item at a time.
 */
#include "support/ws_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ravesk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> WsRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// State shared between the server's I/O thread and the test's thread.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  std::deque<std::string> pongs;
  std::optional<WsRequest> request;
  std::optional<WsClosed> closed;

  // Runs f with the mutex held, so f must not call update or waitFor itself. All waiters are woken
  // because they may wait for different conditions on the one variable.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  // The predicate is checked before the first wait, so something already recorded returns at once.
  // The lock is released on return and callers lock again to take the value, which relies on one
  // test thread consuming the queues.
  template <class P>
  bool waitFor(std::chrono::milliseconds timeout, P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  enum class Op { Text, Binary, Ping, Close, Raw };
  // Queues one outgoing operation; they run one after another.
  virtual void enqueue(Op op, std::string data, int code) = 0;
  virtual void drop() = 0;
};

// Next is the layer under the WebSocket: plain TCP, or TLS over it. Handlers of pending operations
// hold a shared_ptr to the session, so it outlives its replacement in Impl until the last of them
// is gone.
template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  Session(Next next, Shared& shared) : ws_(std::move(next)), shared_(shared) {}

  void startTls() {
    auto self = this->shared_from_this();
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
      if (ec) return self->ended(0, {});
      self->readRequest();
    });
  }

  void readRequest() {
    auto self = this->shared_from_this();
    bhttp::async_read(ws_.next_layer(), buffer_, request_, [self](const error_code& ec, std::size_t) {
      if (ec) return self->ended(0, {});
      self->accept();
    });
  }

  // A size of 1 after the push means that nothing is being written, so this item starts now. With
  // more in the queue, the completion of the current write picks it up.
  void enqueue(Op op, std::string data, int code) override {
    queue_.push_back({op, std::move(data), code});
    // Until the upgrade has completed, sends wait in the queue.
    if (open_ && queue_.size() == 1) writeNext();
  }

  // Closes the TCP socket beneath TLS and WebSocket, with no closing handshake on either. Errors
  // are ignored because the client may have ended the connection first.
  void drop() override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  struct Pending {
    Op op;
    std::string data;
    int code;
  };

  void accept() {
    WsRequest rec;
    rec.target = std::string(request_.target());
    for (const auto& f : request_)
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Only a TLS stream has a native handle to ask for the SNI name, so the plain variant must not
    // compile this call.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (const char* name =
              SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        rec.serverName = name;
      }
    }
    // Zero lifts Beast's default limit of 16 MB; the round-trip test sends a message of 64 MiB.
    ws_.read_message_max(0);
    // A message leaves as one frame whatever its size, so the client meets the frame lengths the
    // tests choose.
    ws_.auto_fragment(false);
    // Beast calls this from within a read, so pongs are noticed while readLoop is running. It
    // captures this rather than self: a shared_ptr stored inside ws_ would keep the session alive
    // through itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) shared_.update([&] { shared_.pongs.emplace_back(payload); });
    });
    auto self = this->shared_from_this();
    ws_.async_accept(request_, [self, rec = std::move(rec)](const error_code& ec) mutable {
      if (ec) return self->ended(0, {});
      // A test woken by this may post a send before open_ is set. That send still runs as a later
      // handler on this same thread, so it finds open_ true.
      self->shared_.update([&] { self->shared_.request = std::move(rec); });
      self->open_ = true;
      if (!self->queue_.empty()) self->writeNext();
      self->readLoop();
    });
  }

  void readLoop() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](const error_code& ec, std::size_t) {
      const auto& r = self->ws_.reason();
      // A close frame from the client, whether it started the closing or answered ours.
      if (ec == websocket::error::closed || r.code != websocket::close_code::none) {
        return self->ended(r.code == websocket::close_code::none ? 1005 : r.code,
                           std::string(r.reason.data(), r.reason.size()));
      }
      if (ec) return self->ended(0, {});
      std::string msg = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would begin with this
      // one.
      self->buffer_.consume(self->buffer_.size());
      self->shared_.update([&] { self->shared_.messages.push_back(std::move(msg)); });
      self->readLoop();
    });
  }

  void ended(int code, std::string reason) {
    shared_.update([&] { shared_.closed = WsClosed{code, std::move(reason)}; });
  }

  // The item stays at the front until its write completes, since the write refers to its data;
  // push_back on a deque leaves such references valid. An error does not stop the queue: the next
  // item is tried all the same.
  void writeNext() {
    auto self = this->shared_from_this();
    auto& p = queue_.front();
    auto next = [self](const error_code&, auto&&...) {
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->writeNext();
    };
    switch (p.op) {
      case Op::Text:
      case Op::Binary:
        ws_.text(p.op == Op::Text);
        ws_.async_write(asio::buffer(p.data), next);
        break;
      case Op::Raw: asio::async_write(ws_.next_layer(), asio::buffer(p.data), next); break;
      // A ping carries at most 125 bytes, and passing it as a C string ends it at the first zero
      // byte.
      case Op::Ping: ws_.async_ping(websocket::ping_data(p.data.c_str()), next); break;
      case Op::Close:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(p.code), p.data.c_str()),
                        next);
        break;
    }
  }

  websocket::stream<Next> ws_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  std::deque<Pending> queue_;
  bool open_ = false;  // the upgrade has completed
};

}  // namespace

// One thread runs the context, so handlers do not overlap and the session needs no lock.
struct WsServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::shared_ptr<SessionBase> session;  // I/O thread only
  Shared shared;
  std::thread thread;

  // Each successful accept arms the next one; closing the acceptor gives an error, which ends the
  // chain. Messages and pongs that the test has not taken stay queued across clients.
  void acceptNext() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket sock) {
      if (ec) return;
      if (session) session->drop();
      shared.update([&] {
        shared.request.reset();
        shared.closed.reset();
      });
      if (tls) {
        auto s = std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(
            ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls), shared);
        session = s;
        s->startTls();
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), shared);
        session = s;
        s->readRequest();
      }
      acceptNext();
    });
  }

  // f gets the session that is current when it runs, not when it was posted. Posts run in order,
  // which keeps the sends in order.
  void post(std::function<void(SessionBase&)> f) {
    asio::post(io, [this, f = std::move(f)] {
      if (session) f(*session);
    });
  }
};

// Port 0 lets the system choose a free port. The socket listens before the constructor returns, so
// a client may connect at once. The first accept must be pending before the thread starts, because
// run() returns when it has no work.
WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.certFile);
    impl_->tls->use_private_key_file(options.keyFile, ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptNext();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Teardown is posted so that it cannot overlap a handler. stop() makes run() return although
// operations are pending, and the join must come before impl_ is freed.
WsServer::~WsServer() {
  asio::post(impl_->io, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    if (impl_->session) impl_->session->drop();
    impl_->session.reset();
    impl_->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::optional<WsRequest> WsServer::request(Timeout timeout) {
  auto& s = impl_->shared;
  if (!s.waitFor(timeout, [&] { return s.request.has_value(); })) return std::nullopt;
  std::lock_guard lock(s.mu);
  // A copy, so later calls return the same request until another client connects; messages and
  // pongs are taken out instead.
  return s.request;
}

std::optional<std::string> WsServer::nextMessage(Timeout timeout) {
  auto& s = impl_->shared;
  if (!s.waitFor(timeout, [&] { return !s.messages.empty(); })) return std::nullopt;
  std::lock_guard lock(s.mu);
  std::string m = std::move(s.messages.front());
  s.messages.pop_front();
  return m;
}

std::optional<std::string> WsServer::nextPong(Timeout timeout) {
  auto& s = impl_->shared;
  if (!s.waitFor(timeout, [&] { return !s.pongs.empty(); })) return std::nullopt;
  std::lock_guard lock(s.mu);
  std::string m = std::move(s.pongs.front());
  s.pongs.pop_front();
  return m;
}

std::optional<WsClosed> WsServer::closed(Timeout timeout) {
  auto& s = impl_->shared;
  if (!s.waitFor(timeout, [&] { return s.closed.has_value(); })) return std::nullopt;
  std::lock_guard lock(s.mu);
  return s.closed;
}

void WsServer::send(const std::string& text) {
  impl_->post([text](SessionBase& s) { s.enqueue(SessionBase::Op::Text, text, 0); });
}
void WsServer::sendBinary(const std::string& bytes) {
  impl_->post([bytes](SessionBase& s) { s.enqueue(SessionBase::Op::Binary, bytes, 0); });
}
void WsServer::sendPing(const std::string& payload) {
  impl_->post([payload](SessionBase& s) { s.enqueue(SessionBase::Op::Ping, payload, 0); });
}
void WsServer::sendClose(int code, const std::string& reason) {
  impl_->post([code, reason](SessionBase& s) { s.enqueue(SessionBase::Op::Close, reason, code); });
}
void WsServer::sendRaw(const std::string& bytes) {
  impl_->post([bytes](SessionBase& s) { s.enqueue(SessionBase::Op::Raw, bytes, 0); });
}
void WsServer::dropConnection() {
  impl_->post([](SessionBase& s) { s.drop(); });
}

}  // namespace ravesk::test
