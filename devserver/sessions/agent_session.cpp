#include "devserver/sessions/agent_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/text.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The most read from the socket at a time while a large message streams: many of an agent's frames
// (4 KiB each) at once. Otherwise reads are small: an idle connection, or one without a token,
// costs the service little. The buffer grows when a read fills it, and shrinks back once the
// message that made it grow has been taken.
constexpr std::size_t kReadAhead = 256 << 10;
constexpr std::size_t kSmallReadAhead = 16 << 10;

// How long the agent has to answer a close frame before its connection is cut.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Room in an agent's message beyond the base64 body: the envelope, the status and the headers.
constexpr std::uint64_t kMessageOverhead = 4 << 20;

// The largest message an agent may send, not counting an answer's body that streams to its
// visitor: room for a body collected whole (when the message puts it before the head).
std::uint64_t readLimit(const Options& opts) { return (opts.maxBody + 2) / 3 * 4 + kMessageOverhead; }

// The largest message before a hello has been accepted: plenty for a hello with many hosts, and
// all that someone without a token can make the service hold in memory.
constexpr std::uint64_t kHelloLimit = 64 << 10;

// Whether what the service sent on `fd` has waited at least `span` for the agent's system to
// acknowledge it, retransmitted meanwhile: the agent's machine is gone, or its path carries no
// packets. An agent that only reads nothing (busy, or its window closed) is still acknowledged.
bool unacknowledgedFor(int fd, std::chrono::milliseconds span) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_unacked > 0 && info.tcpi_retransmits > 0 &&
         std::chrono::milliseconds(info.tcpi_last_ack_recv) >= span;
}

}  // namespace

AgentSession::AgentSession(Hub& hub, net::ip::tcp::socket&& socket)
    : hub_(hub),
      id_(hub.agentOpened()),
      ws_(std::move(socket)),
      in_(std::make_unique<char[]>(kSmallReadAhead)),
      inSize_(kSmallReadAhead),
      helloTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()),
      idleTimer_(ws_.get_executor()),
      closeTimer_(ws_.get_executor()),
      writer_(
          ws_, [this](bool failed) { onCloseSent(failed); },
          [this](const std::string& why) {
            detach(why);
            closeSocket();
          }) {}

AgentSession::~AgentSession() { hub_.agentClosed(); }

// `s` cut to `max` bytes, with everything but printable ASCII shown as "?", for log lines.
std::string AgentSession::asciiOnly(std::string_view s, std::size_t max) {
  std::string out;
  for (const unsigned char c : s.substr(0, max))
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

std::string AgentSession::name() const {
  return "agent " + std::to_string(id_) + (machine_.empty() ? "" : " of machine " + machine_);
}

void AgentSession::start(http::request<http::empty_body> upgrade, std::string client) {
  client_ = std::move(client);
  writer_.keep(weak_from_this());
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();  // liveness is the ping messages' job
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "ravesk-dorl-devserver"); }));
  ws_.auto_fragment(false);
  ws_.text(true);
  hub_.event(name() + " connecting from " + client_);
  ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void AgentSession::onAccept(beast::error_code ec) {
  if (ec) {
    hub_.event(name() + ": WebSocket opening failed: " + ec.message());
    return;
  }
  helloTimer_.expires_after(hub_.options().helloTimeout);
  helloTimer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (e || self->ready_ || self->detached_) return;
    self->close(websocket::close_code::policy_error,
                "no agent_hello within " + formatDuration(self->hub_.options().helloTimeout));
  });
  read();
}

// Reads what the socket has, up to a large block, and takes every frame in it: each message is
// decoded as its parts come (a body's base64 form straight into the body), so a large answer is
// never held as text beside its body.
void AgentSession::read() {
  // What is left is a frame header or a control frame cut off at the end of the last read: small.
  // A read that filled the buffer shows more waiting: a large message, read in large blocks. Once
  // no message is under way the buffer is small again.
  std::size_t want = inSize_;
  if (ready_ && inEnd_ == inSize_) want = kReadAhead;
  if (inSize_ > kSmallReadAhead && !decoder_ && inEnd_ - inStart_ <= kSmallReadAhead / 2)
    want = kSmallReadAhead;
  if (want != inSize_) {
    auto resized = std::make_unique<char[]>(want);
    std::memcpy(resized.get(), in_.get() + inStart_, inEnd_ - inStart_);
    in_ = std::move(resized);
    inSize_ = want;
  } else {
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
  }
  inEnd_ -= inStart_;
  inStart_ = 0;
  beast::get_lowest_layer(ws_).socket().async_read_some(
      net::buffer(in_.get() + inEnd_, inSize_ - inEnd_),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void AgentSession::onRead(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    detach(ec.message());
    return closeSocket();
  }
  lastHeard_ = Clock::now();
  inEnd_ += bytes;
  char* at = in_.get() + inStart_;
  std::size_t size = inEnd_ - inStart_;
  using Kind = FrameReader::Event::Kind;
  while (!readDone_) {
    auto e = frames_.next(at, size);
    if (e.kind == Kind::More) break;
    switch (e.kind) {
      case Kind::Data:
        // After a close was asked for, what still comes is read and dropped.
        if (!writer_.closing()) onData(e.bytes, e.first);
        break;
      case Kind::End:
        if (!writer_.closing()) onMessageEnd();
        break;
      case Kind::Ping: writer_.pong(e.bytes); break;
      case Kind::Pong: break;  // the frame itself shows the agent is alive
      case Kind::Close: onClose(e.code, e.bytes); break;
      case Kind::Failure:
        readDone_ = true;
        decoder_.reset();
        close(static_cast<websocket::close_code>(e.code), e.why);
        break;
      case Kind::More: break;
    }
  }
  inStart_ = static_cast<std::size_t>(at - in_.get());
  // Nothing more is at hand: the visitor gets what has come of its answer.
  if (streamTo_) streamTo_->flush();
  if (readDone_) {
    if (writer_.closeDone()) closeSocket();
    return;
  }
  // The answer's visitor is far behind: the agent waits (its writes block once the socket's buffers
  // are full) until the visitor has caught up, rather than the service holding the answer.
  if (streamTo_ && streamTo_->holdsAgent() && !detached_) {
    paused_ = true;
    streamTo_->holdAgent([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->resume(); });
    });
    return;
  }
  read();
}

// Reads again after a pause. The agent sent nothing meanwhile because it was not read: the time
// does not count towards its idle time.
void AgentSession::resume() {
  if (!paused_) return;
  paused_ = false;
  lastHeard_ = Clock::now();
  read();
}

// The next part of a message.
void AgentSession::onData(std::string_view part, bool first) {
  if (first || !decoder_) {
    decoder_.emplace();
    if (ready_) decoder_->streamBody(*this);
    messageBytes_ = 0;
  }
  messageBytes_ += part.size();
  if (!ready_ && messageBytes_ > kHelloLimit) {
    decoder_.reset();
    detach("The WebSocket message exceeded the locally configured limit");
    return close(websocket::close_code::too_big, "");
  }
  // Running out of memory while decoding costs this agent its connection, nobody else anything.
  Result<void> fed;
  try {
    fed = decoder_->feed(part);
  } catch (const std::bad_alloc&) {
    decoder_.reset();
    return close(websocket::close_code::too_big, "out of memory for a message");
  }
  if (!fed) return undecodable(fed.error());
  if (messageBytes_ - decoder_->streamedText() > readLimit(hub_.options()) && ready_) {
    decoder_.reset();
    return close(websocket::close_code::too_big, "message too big");
  }
}

// A message has come whole.
void AgentSession::onMessageEnd() {
  if (!decoder_) return;
  Result<protocol::Envelope> env;
  try {
    env = decoder_->finish();
  } catch (const std::bad_alloc&) {
    decoder_.reset();
    return close(websocket::close_code::too_big, "out of memory for a message");
  }
  decoder_.reset();
  if (!env) return undecodable(env.error());
  if (streamed_) {
    answered(*env);
  } else {
    handle(std::move(*env));
  }
}

// The agent's close frame: it is answered with one of the same code, unless the service closed
// first, and the connection then ends.
void AgentSession::onClose(int code, std::string_view reason) {
  readDone_ = true;
  if (writer_.closing()) return;
  detach("closed with " + std::to_string(code) + (reason.empty() ? "" : ": " + asciiOnly(reason, 123)));
  writer_.close(websocket::close_reason(static_cast<websocket::close_code>(code)));
}

// The close frame went out: once the agent's close frame has come too (or nothing more can), the
// connection ends; the agent gets a moment to send it.
void AgentSession::onCloseSent(bool failed) {
  if (failed || readDone_) return closeSocket();
  closeTimer_.expires_after(kCloseWait);
  closeTimer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->closeSocket();
  });
}

void AgentSession::closeSocket() {
  closeTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void AgentSession::undecodable(const Error& why) {
  decoder_.reset();
  close(websocket::close_code::bad_payload, "undecodable message: " + asciiOnly(why.message(), 90));
}

void AgentSession::armPing() {
  pingTimer_.expires_after(hub_.options().pingInterval);
  pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->detached_) return;
    protocol::Envelope ping;
    ping.Type = protocol::type::Ping;
    ping.Ping.emplace();
    self->send(ping);
    self->armPing();
  });
}

void AgentSession::armIdle(Clock::time_point at) {
  idleTimer_.expires_at(at);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->detached_) return;
    const auto& opts = self->hub_.options();
    const auto idle = opts.idleTimeout;
    const auto now = Clock::now();
    const auto deadline = self->lastHeard_ + idle;
    if (deadline > now) return self->armIdle(deadline);
    if (self->requests_.busy() || self->streamed_) {
      // An agent forwarding a request reads nothing until it is done, pings included, however long
      // its local service takes: busy, not dead, as long as its system acknowledges the pings.
      // Pings unacknowledged for the idle time mean a dead agent, whose visitors should not wait.
      const int fd = beast::get_lowest_layer(self->ws_).socket().native_handle();
      if (!unacknowledgedFor(fd, idle)) {
        const auto check = std::max(std::min(opts.pingInterval, idle) / 2, std::chrono::milliseconds(10));
        return self->armIdle(now + check);
      }
      // A close frame would wait behind what was never acknowledged.
      self->detach("no message for " + formatDuration(idle) + " and no ping acknowledged");
      return self->closeSocket();
    }
    self->close(websocket::close_code::policy_error, "no message for " + formatDuration(idle));
  });
}

void AgentSession::send(const protocol::Envelope& env) { writer_.message(protocol::Encode(env)); }

void AgentSession::close(CloseCode code, const std::string& reason) {
  close(static_cast<websocket::close_code>(code), reason);
}

void AgentSession::close(websocket::close_code code, const std::string& reason) {
  if (writer_.closing()) return;
  writer_.close(websocket::close_reason(code, reason));
  detach("closed by the server (" + std::to_string(static_cast<int>(code)) + "): " + reason,
         code == websocket::close_code::going_away);
}

// Forgets the agent: its hosts are unserved and its visitors get 502, or 503 when the service
// itself is going away (the agent did nothing wrong, and a retry soon may well work). Runs once.
void AgentSession::detach(const std::string& why, bool serviceStopping) {
  if (detached_) return;
  detached_ = true;
  helloTimer_.cancel();
  pingTimer_.cancel();
  idleTimer_.cancel();
  if (ready_) hub_.leave(id_);
  hub_.event(name() + " disconnected: " + why);
  for (const auto& p : requests_.takeAll()) {
    auto visitor = p->visitor.lock();
    if (!visitor) continue;
    if (serviceStopping) {
      visitor->failed(p, 503, "the service stopped before the agent answered");
    } else {
      visitor->agentFailed(p, "the agent disconnected before answering");
    }
  }
  if (auto answer = std::move(streamTo_)) answer->broken();
  // A paused connection is read again: the agent's close frame, or the end of the connection.
  resume();
}

}  // namespace ravesk::devserver
