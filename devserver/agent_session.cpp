#include "devserver/agent_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/base64.hpp"
#include "devserver/http_session.hpp"
#include "devserver/relay.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The most read from the socket at a time: many of an agent's frames (4 KiB each) at once.
constexpr std::size_t kReadAhead = 256 << 10;

// How long the agent has to answer a close frame before its connection is cut.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Body bytes of a relayed request per frame (a multiple of 3, so that each frame's base64 ends
// whole and the frames together spell the body's base64 form).
constexpr std::size_t kFrameBody = 48 << 10;

// Room in an agent's message beyond the base64 body: the envelope, the status and the headers.
constexpr std::uint64_t kMessageOverhead = 4 << 20;

// The largest message an agent may send, not counting an answer's body that streams to its
// visitor: room for a body collected whole (when the message puts it before the head).
std::uint64_t readLimit(const Options& opts) { return (opts.maxBody + 2) / 3 * 4 + kMessageOverhead; }

// The largest message before a hello has been accepted: plenty for a hello with many hosts, and
// all that someone without a token can make the service hold in memory.
constexpr std::uint64_t kHelloLimit = 64 << 10;

// A control frame from the server (never masked) carrying `payload` of at most 125 bytes.
std::string controlFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(payload.size()));
  out += payload;
  return out;
}

// `s` cut to `max` bytes, with everything but printable ASCII shown as "?", for log lines.
std::string asciiOnly(std::string_view s, std::size_t max) {
  std::string out;
  for (const unsigned char c : s.substr(0, max))
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

AgentSession::AgentSession(Hub& hub, net::ip::tcp::socket&& socket)
    : hub_(hub),
      id_(hub.agentOpened()),
      ws_(std::move(socket)),
      in_(std::make_unique<char[]>(kReadAhead)),
      helloTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()),
      idleTimer_(ws_.get_executor()),
      closeTimer_(ws_.get_executor()) {}

AgentSession::~AgentSession() { hub_.agentClosed(); }

std::string AgentSession::name() const {
  return "agent " + std::to_string(id_) + (machine_.empty() ? "" : " of machine " + machine_);
}

void AgentSession::start(http::request<http::string_body> upgrade) {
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
  beast::error_code ec;
  const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  hub_.event(name() + " connecting from " + (ec ? "?" : peer.address().to_string()));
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
  std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
  inEnd_ -= inStart_;
  inStart_ = 0;
  beast::get_lowest_layer(ws_).socket().async_read_some(
      net::buffer(in_.get() + inEnd_, kReadAhead - inEnd_),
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
        if (!closeWith_) onData(e.bytes, e.first);
        break;
      case Kind::End:
        if (!closeWith_) onMessageEnd();
        break;
      case Kind::Ping:
        if (closeWith_) break;
        if (out_.size() > 1 && out_.back().control) {
          // Only the latest ping is answered: an agent that sends pings without reading the pongs
          // makes the queue no longer.
          out_.back().text = controlFrame(0xA, e.bytes);
        } else {
          Outgoing pong;
          pong.text = controlFrame(0xA, e.bytes);
          pong.control = true;
          out_.push_back(std::move(pong));
          if (out_.size() == 1) write();
        }
        break;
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
    if (closeSent_ && closeFrame_.empty()) closeSocket();
    return;
  }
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
  if (closeWith_) return;
  detach("closed with " + std::to_string(code) + (reason.empty() ? "" : ": " + asciiOnly(reason, 123)));
  closeWith_.emplace(static_cast<websocket::close_code>(code));
  if (!out_.empty()) {
    out_.resize(1);
    return;
  }
  write();
}

void AgentSession::closeSocket() {
  closeTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// The body of an answer begins: its visitor gets the head now and the body as it decodes.
void AgentSession::bodyStart(const protocol::HTTPResponse& head) {
  if (streamed_) {
    // A second body in one message: what its visitor got cannot be put right.
    if (auto visitor = std::move(streamTo_)) visitor->answerBroken();
    return;
  }
  streamed_ = head;
  const auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                               [&](const auto& p) { return p->id == head.RequestID; });
  if (it == outstanding_.end()) {
    hub_.event(name() + " answered unknown request \"" + asciiOnly(head.RequestID, 64) + "\"; dropped");
    return;
  }
  streamTo_ = (*it)->visitor.lock();
  outstanding_.erase(it);
  sendQueued();
  if (streamTo_) streamTo_->answerStart(head);
}

void AgentSession::bodyPart(std::string_view bytes) {
  if (streamTo_) streamTo_->answerPart(bytes);
}

void AgentSession::bodyEnd() {}

// The message whose body streamed has ended: the answer is complete when nothing after the body
// changed what its visitor was already sent.
void AgentSession::answered(const protocol::Envelope& env) {
  auto visitor = std::move(streamTo_);
  const auto head = std::move(*streamed_);
  streamed_.reset();
  if (!visitor || detached_) return;
  const auto& res = env.HTTPResponse;
  const bool same = env.Type == protocol::type::HTTPResponse && res && res->RequestID == head.RequestID &&
                    res->Status == head.Status && res->Headers == head.Headers && res->Body.empty();
  if (same) {
    visitor->answerEnd();
  } else {
    visitor->answerBroken();
  }
}

void AgentSession::undecodable(const Error& why) {
  decoder_.reset();
  close(websocket::close_code::bad_payload, "undecodable message: " + asciiOnly(why.message(), 90));
}

void AgentSession::handle(protocol::Envelope env) {
  if (detached_) return;
  if (!ready_) {
    if (env.Type != protocol::type::AgentHello || !env.AgentHello) {
      return close(websocket::close_code::policy_error, "the first message must be agent_hello");
    }
    return onHello(*env.AgentHello);
  }
  auto& registry = hub_.registry();
  if (env.Type == protocol::type::HTTPResponse && env.HTTPResponse) {
    const auto& id = env.HTTPResponse->RequestID;
    const auto it =
        std::find_if(outstanding_.begin(), outstanding_.end(), [&](const auto& p) { return p->id == id; });
    if (it == outstanding_.end()) {
      hub_.event(name() + " answered unknown request \"" + asciiOnly(id, 64) + "\"; dropped");
      return;
    }
    const auto visitor = (*it)->visitor.lock();
    outstanding_.erase(it);
    sendQueued();
    if (visitor) {
      visitor->answerStart(*env.HTTPResponse);
      visitor->answerPart(env.HTTPResponse->Body);
      visitor->answerEnd();
    }
  } else if (env.Type == protocol::type::Error) {
    // An error names no request: it answers the oldest one still outstanding.
    const auto message = env.Error ? env.Error->Message : std::string();
    if (outstanding_.empty()) {
      hub_.event(name() + " sent an error with no request outstanding: " + message);
      return;
    }
    const auto visitor = outstanding_.front()->visitor.lock();
    outstanding_.pop_front();
    sendQueued();
    if (visitor) visitor->agentFailed("the agent could not serve the request: " + message);
  } else if (env.Type == protocol::type::TunnelAdd && env.TunnelAdd) {
    if (registry.announce(id_, machine_, env.TunnelAdd->Host)) {
      hub_.event(name() + " serves " + env.TunnelAdd->Host);
    } else {
      hub_.event(name() + " announced \"" + env.TunnelAdd->Host + "\", not a tunnel of its machine; ignored");
    }
  } else if (env.Type == protocol::type::TunnelRemove && env.TunnelRemove) {
    registry.withdraw(id_, env.TunnelRemove->Host);
    hub_.event(name() + " no longer serves " + env.TunnelRemove->Host);
  }
  // pong and anything else: the message itself shows the agent is alive, which is all it means.
}

void AgentSession::onHello(const protocol::AgentHello& hello) {
  auto& registry = hub_.registry();
  if (!registry.authenticate(hello.MachineID, hello.Token)) {
    // The offered ID is named only when it is a configured machine's: one that is not may be a
    // token given in its place.
    beast::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    const auto from = ec ? std::string("?") : peer.address().to_string();
    const auto who = registry.configured(hello.MachineID)
                         ? "machine \"" + asciiOnly(hello.MachineID, 64) + "\""
                         : "an unknown machine";
    hub_.event(name() + " from " + from + ": rejected hello for " + who + ": invalid machine ID or token");
    hub_.loginFailed(hello.MachineID, from);
    return close(websocket::close_code::policy_error, "invalid machine ID or token");
  }
  ready_ = true;
  helloTimer_.cancel();
  // An answer's body may be as long as the agent likes (what its visitor does not take is dropped):
  // the session bounds the rest of each message itself.
  machine_ = hello.MachineID;
  hub_.join(id_, shared_from_this());
  std::string served;
  for (const auto& host : hello.Hosts) {
    if (registry.announce(id_, machine_, host)) {
      served += " " + host;
    } else {
      hub_.event(name() + " announced \"" + host + "\", not a tunnel of its machine; ignored");
    }
  }
  // A restarted agent knows nothing of the machine's tunnels: hand it those nobody serves.
  for (const auto* t : registry.adoptUnserved(id_, machine_)) {
    protocol::Envelope env;
    env.Type = protocol::type::TunnelAdd;
    env.TunnelAdd = protocol::TunnelUpdate{t->host, t->target()};
    send(env);
    served += " " + t->host;
  }
  hub_.event(name() + " connected; serves" + (served.empty() ? " nothing yet" : served));
  armPing();
  armIdle(lastHeard_ + hub_.options().idleTimeout);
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
    const auto idle = self->hub_.options().idleTimeout;
    const auto now = Clock::now();
    const auto deadline = self->lastHeard_ + idle;
    // An agent forwarding a request reads nothing until it is done: busy, not dead.
    if (!self->outstanding_.empty() || self->streamed_) return self->armIdle(std::max(deadline, now + idle));
    if (deadline > now) return self->armIdle(deadline);
    self->close(websocket::close_code::policy_error, "no message for " + formatDuration(idle));
  });
}

bool AgentSession::relay(std::shared_ptr<Pending> pending) {
  if (closeWith_) {
    if (auto visitor = pending->visitor.lock())
      visitor->agentFailed("the agent disconnected before answering");
    return true;
  }
  if (queued_.size() >= kQueueRequests || queuedBytes_ + pending->bodyBytes > kQueueBodyBytes) {
    if (!queued_.empty()) return false;  // a single body larger than the bound still goes when it is first
  }
  // A request is queued here.
  queuedBytes_ += pending->bodyBytes;
  queued_.push_back(std::move(pending));
  sendQueued();
  return true;
}

void AgentSession::withdraw(const std::shared_ptr<Pending>& pending) {
  pending->visitor.reset();
  const auto it = std::find(queued_.begin(), queued_.end(), pending);
  if (it == queued_.end()) return;
  // A queued request leaves the queue unsent.
  queuedBytes_ -= pending->bodyBytes;
  queued_.erase(it);
}

// Sends queued requests while fewer than two are outstanding: the agent reads one while it forwards
// the other, and the rest wait here, where a visitor who gives up can still take its request back.
void AgentSession::sendQueued() {
  while (outstanding_.size() < 2 && !queued_.empty() && !closeWith_) {
    auto pending = std::move(queued_.front());
    queued_.pop_front();
    queuedBytes_ -= pending->bodyBytes;
    if (pending->visitor.expired()) continue;
    Outgoing out;
    try {
      auto parts = encodeAroundBody(pending->request);
      out.text = std::move(parts.head);
      out.tail = std::move(parts.tail);
    } catch (const std::bad_alloc&) {
      if (auto visitor = pending->visitor.lock()) visitor->failed(503, "the service is out of memory");
      continue;
    }
    // The relay of a request starts here.
    if (out.tail.empty()) {
      pending->request = {};
    } else {
      out.request = pending;
    }
    outstanding_.push_back(std::move(pending));
    out_.push_back(std::move(out));
    if (out_.size() == 1) write();
  }
}

void AgentSession::send(const protocol::Envelope& env) {
  if (closeWith_) return;
  Outgoing out;
  out.text = protocol::Encode(env);
  out_.push_back(std::move(out));
  // With another message queued, a write is in flight and its handler goes on with this one.
  if (out_.size() == 1) write();
}

void AgentSession::close(websocket::close_code code, const std::string& reason) {
  if (closeWith_) return;
  closeWith_.emplace(code, reason);
  detach("closed by the server (" + std::to_string(static_cast<int>(code)) + "): " + reason);
  // Messages not yet started are dropped; the one being written finishes first and its handler
  // then sends the close frame.
  if (!out_.empty()) {
    out_.resize(1);
    return;
  }
  write();
}

// Writes the front message, or with none left after a close was asked for, the close frame. Called
// only when no write is in flight.
void AgentSession::write() {
  if (!out_.empty()) {
    if (out_.front().request) return writePiece();
    if (out_.front().control) {
      net::async_write(
          beast::get_lowest_layer(ws_).socket(), net::buffer(out_.front().text),
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
      return;
    }
    ws_.async_write(net::buffer(out_.front().text),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
    return;
  }
  if (closeWith_ && !closeSent_) {
    closeSent_ = true;
    std::string payload;
    if (closeWith_->code != websocket::close_code::none) {
      const auto code = static_cast<unsigned>(closeWith_->code);
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xff));
      payload.append(std::string_view(closeWith_->reason.data(), closeWith_->reason.size()).substr(0, 123));
    }
    closeFrame_ = controlFrame(0x8, payload);
    net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(closeFrame_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->closeFrame_.clear();
                       // Once the agent's close frame has come too (or nothing more can), the
                       // connection ends; the agent gets a moment to send it.
                       if (ec || self->readDone_) return self->closeSocket();
                       self->closeTimer_.expires_after(kCloseWait);
                       self->closeTimer_.async_wait([self](beast::error_code e) {
                         if (!e) self->closeSocket();
                       });
                     });
  }
}

// Writes the next frame of a request with a body: the text before the body with the body's first
// bytes, then the body's base64 form piece by piece, the last piece with the text after it. The
// message text is never held whole beside the body.
void AgentSession::writePiece() {
  auto& out = out_.front();
  auto& body = out.request->request.HTTPRequest->Body;
  piece_.clear();
  if (!out.started) {
    out.started = true;
    piece_ = std::move(out.text);
  }
  const auto n = std::min(kFrameBody, body.size() - out.offset);
  base64::append(piece_, std::string_view(body).substr(out.offset, n));
  out.offset += n;
  const bool last = out.offset == body.size();
  if (last) {
    piece_ += out.tail;
    out.request->request = {};  // the body has been written: give its memory back
    out.request.reset();
  }
  ws_.async_write_some(last, net::buffer(piece_),
                       [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                         if (!ec && !last) return self->writePiece();
                         self->onWritten(ec);
                       });
}

void AgentSession::onWritten(beast::error_code ec) {
  out_.pop_front();
  if (ec) {
    out_.clear();
    return;  // the read fails as well and cleans up
  }
  write();
}

// Forgets the agent: its hosts are unserved and its visitors get 502. Runs once.
void AgentSession::detach(const std::string& why) {
  if (detached_) return;
  detached_ = true;
  helloTimer_.cancel();
  pingTimer_.cancel();
  idleTimer_.cancel();
  if (ready_) hub_.leave(id_);
  hub_.event(name() + " disconnected: " + why);
  auto waiting = std::move(outstanding_);
  waiting.insert(waiting.end(), queued_.begin(), queued_.end());
  queued_.clear();
  queuedBytes_ = 0;
  for (const auto& p : waiting) {
    if (auto visitor = p->visitor.lock()) visitor->agentFailed("the agent disconnected before answering");
  }
  if (auto visitor = std::move(streamTo_)) visitor->answerBroken();
}

}  // namespace ravesk::devserver
