#include "clients.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <thread>

namespace ravesk::devserver::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Fills `reply` only after the whole response is read, so a failed exchange leaves status 0. Both
// references must outlive the coroutine, which fetch ensures by running it to the end before
// returning.
net::awaitable<void> exchange(std::uint16_t port, const HttpCall& call, std::chrono::milliseconds limit,
                              HttpReply& reply) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  // Set once, so connecting, writing and reading share this one deadline rather than getting
  // `limit` each.
  stream.expires_after(limit);
  co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  if (!call.host.empty()) req.set(http::field::host, call.host);
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  req.body() = call.body;
  if (call.chunked) {
    req.chunked(true);
  } else if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    // An empty POST or PUT still states a length of 0, while an empty GET carries no length at
    // all.
    req.content_length(call.body.size());
  }
  co_await http::async_write(stream, req, net::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's default body limit would fail a large reply.
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but brings no body; without this the parser would wait
  // for one until the deadline.
  parser.skip(call.method == "HEAD");
  co_await http::async_read(stream, buffer, parser, net::use_awaitable);
  const auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) reply.headers.emplace_back(f.name_string(), f.value());
  reply.body = res.body();
}

}  // namespace

std::vector<std::string> HttpReply::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

std::string HttpReply::header(std::string_view name) const {
  const auto v = values(name);
  return v.empty() ? "" : v.front();
}

HttpReply fetch(std::uint16_t port, const HttpCall& call, std::chrono::milliseconds limit) {
  HttpReply reply;
  net::io_context ioc;
  // An exception that ends the coroutine arrives here as `e`; its text becomes the reply's error
  // instead of reaching the caller.
  net::co_spawn(ioc, exchange(port, call, limit, reply), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reply.error = ex.what();
    }
  });
  ioc.run();  // every step is bounded by the stream's expiry
  return reply;
}

std::string sendRaw(std::uint16_t port, const std::string& bytes, std::size_t want,
                    std::chrono::milliseconds limit) {
  std::string got;
  net::io_context ioc;
  // The coroutine uses the lambda's captures after it suspends, so the lambda needs a name that
  // lives until run() returns.
  auto run = [&]() -> net::awaitable<void> {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    stream.expires_after(limit);
    co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                  net::use_awaitable);
    co_await net::async_write(stream, net::buffer(bytes), net::use_awaitable);
    char buf[4096];
    // Reads take up to 4096 bytes, so the result can be longer than `want`: with want 10 and 200
    // bytes arriving together, all 200 are returned. A `want` of 0 returns right after the write.
    while (got.size() < want) {
      const auto n = co_await stream.async_read_some(net::buffer(buf), net::use_awaitable);
      got.append(buf, n);
    }
  };
  net::co_spawn(ioc, run(), [](std::exception_ptr) {});  // end of stream or time-out: keep what came
  ioc.run();
  return got;
}

std::optional<std::string> untilClosed(std::uint16_t port, const std::string& bytes,
                                       std::chrono::milliseconds limit) {
  std::string got;
  bool closed = false;
  net::io_context ioc;
  // Only a failing read sets `closed`. A connect or write that fails throws out of the coroutine
  // and gives nullopt, as a time-out does.
  auto run = [&]() -> net::awaitable<void> {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    stream.expires_after(limit);
    co_await stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                  net::use_awaitable);
    if (!bytes.empty()) co_await net::async_write(stream, net::buffer(bytes), net::use_awaitable);
    char buf[4096];
    while (true) {
      beast::error_code ec;
      const auto n =
          co_await stream.async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
      got.append(buf, n);
      // The time-out is tested first because it is the one read error that means the server had
      // not ended the connection.
      if (ec == beast::error::timeout) co_return;
      // The end of the stream, or a reset when the server closed with bytes of ours unread.
      if (ec) {
        closed = true;
        co_return;
      }
    }
  };
  net::co_spawn(ioc, run(), [](std::exception_ptr) {});
  ioc.run();
  if (!closed) return std::nullopt;
  return got;
}

// --- TestAgent -------------------------------------------------------------------------------

struct TestAgent::Io {
  TestAgent& owner;
  net::io_context ioc;
  // Keeps run() going while nothing is pending, as at rate 0 or after the connection ended, so
  // that posted work still runs. The destructor releases it.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // A write under way points into the front element; a deque keeps that element in place while
  // others are pushed at the back.
  std::deque<std::pair<std::string, bool>> out;  // text, and whether it ends its message
  bool writing = false;
  // Reading: as fast as the server sends, or `rate` bytes a second in ticks of a twentieth of a
  // second (`left` of them still to read in this tick); a rate of 0 reads nothing.
  std::size_t rate = SIZE_MAX;
  std::size_t left = 0;
  bool reading = false;  // a read or a tick's wait is under way
  net::steady_timer tick{ioc};
  std::thread thread;

  explicit Io(TestAgent& o) : owner(o) {}

  static constexpr auto kTick = std::chrono::milliseconds(50);

  // Keeps one read or one wait going at a time, each completion starting the next. `reading`
  // covers both, so a call from readAtMost cannot start a second chain.
  void read() {
    if (rate == 0 || reading) return;
    reading = true;
    const bool paced = rate != SIZE_MAX;
    if (paced && left == 0) {
      // There are 20 ticks in a second, so a rate of 1000 allows 50 bytes per tick. A rate below
      // 20 would round to 0, hence the minimum of 1 byte.
      left = std::max<std::size_t>(rate / (std::chrono::seconds(1) / kTick), 1);
      tick.expires_after(kTick);
      tick.async_wait([this](beast::error_code) {
        reading = false;
        read();
      });
      return;
    }
    // A limit of 0 lets Beast choose the size. A paced read never passes 0 here, since an empty
    // allowance took the branch above.
    ws.async_read_some(buffer, paced ? left : 0, [this, paced](beast::error_code ec, std::size_t n) {
      reading = false;
      if (ec) return failed(ec);
      // readAtMost may have zeroed `left` during this read, so `n` can exceed it; the min keeps
      // the unsigned value from wrapping.
      if (paced) left -= std::min(left, n);
      if (ws.is_message_done()) deliver();
      read();
    });
  }

  // Ends the read chain by not calling read() again. The code is nonzero only if a close frame
  // came; a dropped connection gives 0.
  void failed(beast::error_code ec) {
    std::lock_guard lock(owner.mu_);
    owner.closed_.emplace(ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 0,
                          std::string(ws.reason().reason.data(), ws.reason().reason.size()));
    owner.cv_.notify_all();
  }

  // The message in `buffer` is whole: it goes to the inbox.
  void deliver() {
    std::lock_guard lock(owner.mu_);
    const auto data = buffer.cdata();
    auto env = protocol::Decode(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Done after decoding, which views these bytes, and before the next read, which would
    // otherwise append to this message. A message that does not decode is dropped.
    buffer.consume(buffer.size());
    if (env) owner.inbox_.push_back(std::move(*env));
    owner.cv_.notify_all();
  }

  // A WebSocket stream allows one write at a time, so frames wait in `out` and each completion
  // starts the next. An error discards whatever is still queued.
  void write() {
    if (writing || out.empty()) return;
    writing = true;
    ws.async_write_some(out.front().second, net::buffer(out.front().first),
                        [this](beast::error_code ec, std::size_t) {
                          writing = false;
                          out.pop_front();
                          if (ec) out.clear();
                          write();
                        });
  }
};

TestAgent::TestAgent(std::uint16_t port, int receiveBuffer) : io_(std::make_unique<Io>(*this)) {
  beast::error_code ec;
  if (receiveBuffer > 0) {
    // The buffer size has to be set before connecting to limit the window the server sees from the
    // start, and the option needs an open socket.
    io_->ws.next_layer().open(tcp::v4(), ec);
    io_->ws.next_layer().set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
  }
  io_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) io_->ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/agent", ec);
  opened_ = !ec;
  io_->ws.text(true);
  // 0 lifts Beast's limit on message size.
  io_->ws.read_message_max(0);
  // Beast calls this only from within a read, so at rate 0 no pong is noticed.
  io_->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(mu_);
    pongs_.emplace_back(payload);
    cv_.notify_all();
  });
  // The first read starts before the thread exists, so it cannot race with it. The thread runs
  // even when opening failed, which lets posted work and the destructor proceed as usual.
  if (opened_) io_->read();
  io_->thread = std::thread([this] { io_->ioc.run(); });
}

TestAgent::~TestAgent() {
  // Closing on the I/O thread makes pending operations fail, and without the guard run() then
  // returns. The join must come before the members go, because handlers still use the mutex and
  // the queues.
  net::post(io_->ioc, [this] {
    beast::error_code ignored;
    io_->ws.next_layer().close(ignored);
    io_->guard.reset();
  });
  io_->thread.join();
}

void TestAgent::sendText(std::string text) { sendFragment(std::move(text), true); }

// Returns before anything is written; frames go out in the order of the calls. After a fragment
// with `last` false, the next text sent continues the same message, whichever method sends it.
void TestAgent::sendFragment(std::string text, bool last) {
  net::post(io_->ioc, [this, text = std::move(text), last]() mutable {
    io_->out.emplace_back(std::move(text), last);
    io_->write();
  });
}

void TestAgent::send(const protocol::Envelope& env) { sendText(protocol::Encode(env)); }

void TestAgent::hello(const std::string& machine, const std::string& token, std::vector<std::string> hosts) {
  protocol::Envelope env;
  env.Type = protocol::type::AgentHello;
  env.AgentHello = protocol::AgentHello{machine, token, std::move(hosts)};
  send(env);
}

void TestAgent::respond(const std::string& requestId, std::int64_t status, protocol::HeaderMap headers,
                        std::string body) {
  protocol::Envelope env;
  env.Type = protocol::type::HTTPResponse;
  env.HTTPResponse = protocol::HTTPResponse{requestId, status, std::move(headers), std::move(body)};
  send(env);
}

void TestAgent::tunnelAdd(const std::string& host) {
  protocol::Envelope env;
  env.Type = protocol::type::TunnelAdd;
  env.TunnelAdd = protocol::TunnelUpdate{host, "http://127.0.0.1:1"};
  send(env);
}

void TestAgent::readAtMost(std::size_t bytesPerSecond) {
  net::post(io_->ioc, [this, bytesPerSecond] {
    io_->rate = bytesPerSecond;
    // A new paced rate thus starts with a full tick's wait. If the old rate was 0 nothing is
    // pending, and the read() below restarts the chain.
    io_->left = 0;
    // A read under way ends at its own pace; the next one goes at the new.
    io_->read();
  });
}

void TestAgent::drop() {
  // The read under way then fails without a close frame, so waitClosed reports code 0. The thread
  // stays up until destruction.
  net::post(io_->ioc, [this] {
    beast::error_code ignored;
    io_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    io_->ws.next_layer().close(ignored);
  });
}

void TestAgent::ping(std::string payload) {
  net::post(io_->ioc, [this, payload = std::move(payload)] {
    // A control frame holds at most 125 bytes, and c_str() ends the payload at its first NUL.
    // Pings are not queued, so one must have gone out before the next is sent.
    io_->ws.async_ping(websocket::ping_data(payload.c_str()), [](beast::error_code) {});
  });
}

bool TestAgent::waitPong(const std::string& payload, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Pongs are kept, so one that came before the call counts too; use a new payload for each ping
  // to tell them apart.
  return cv_.wait_for(lock, limit, [&] { return std::ranges::find(pongs_, payload) != pongs_.end(); });
}

void TestAgent::close(int code, std::string reason) {
  net::post(io_->ioc, [this, code, reason = std::move(reason)] {
    // The code takes two of the frame's 125 bytes, leaving 123 for the reason.
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason = reason.c_str();
    io_->ws.async_close(cr, [](beast::error_code) {});
  });
}

std::optional<protocol::Envelope> TestAgent::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return !inbox_.empty() || closed_; });
  // The inbox decides, not the wait's result: messages that came before the connection ended are
  // still handed out afterwards.
  if (inbox_.empty()) return std::nullopt;
  auto env = std::move(inbox_.front());
  inbox_.pop_front();
  return env;
}

std::optional<protocol::Envelope> TestAgent::nextNonPing(std::chrono::milliseconds limit) {
  // Fixed once, so pings do not extend the wait: with a limit of 10 s and a ping after 9 s, 1 s is
  // left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto env = next(left);
    if (!env || env->Type != protocol::type::Ping) return env;
  }
}

std::optional<std::pair<int, std::string>> TestAgent::waitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return closed_.has_value(); });
  // Nothing is consumed: later calls get the same answer, and unread messages stay in the inbox.
  return closed_;
}

}  // namespace ravesk::devserver::test
