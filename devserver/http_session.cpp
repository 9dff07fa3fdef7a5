#include "devserver/http_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "devserver/agent_session.hpp"
#include "devserver/control_plane.hpp"
#include "devserver/relay.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kControlBodyLimit = 1 << 20;
constexpr auto kTransferTimeout = std::chrono::minutes(10);
constexpr std::size_t kBodyReadBlock = 64 * 1024;
// What a visitor has not taken yet of its answer stays in memory up to this, then goes to a file.
constexpr std::size_t kSpoolMemory = 8 << 20;
// Bytes of an answer that are written to the visitor at once; less waits for `flush`.
constexpr std::size_t kFlushAt = 64 << 10;
// The most written to a visitor at a time.
constexpr std::size_t kWriteBlock = 256 << 10;

std::string hex(std::uint64_t n) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

}  // namespace

HttpSession::HttpSession(Hub& hub, tcp::socket&& socket)
    : hub_(hub), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

void HttpSession::readHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The parser checks a declared length against this limit while it reads the header; the limit
  // that applies is chosen once the Host is known.
  parser_->body_limit(std::max(hub_.options().maxBody, kControlBodyLimit));
  ingress_ = false;
  host_.clear();
  method_.clear();
  path_.clear();
  // A connection that has not sent a whole request head within this time (a new one, or a
  // kept-alive one between requests) is cut: idle connections must not hold the descriptors that
  // everyone else needs.
  stream_.expires_after(hub_.options().helloTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (ec) {
    // A request we cannot parse still gets an answer; a connection that just ended does not.
    if (ec == http::error::header_limit) return respondText(431, "request header too large", true);
    if (ec == http::error::body_limit) {
      return respondText(413, "request body larger than " + std::to_string(hub_.options().maxBody) + " bytes",
                         true);
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return respondText(400, "malformed request: " + ec.message(), true);
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  const auto& req = parser_->get();
  // Two Host lines make the request's target ambiguous: which one a tunnel is routed by must not
  // depend on the order.
  if (req.count(http::field::host) > 1) return respondText(400, "more than one Host header", true);
  host_ = std::string(req[http::field::host]);
  method_ = std::string(req.method_string());
  const auto target = req.target();
  path_ = std::string(target.substr(0, target.find('?')));
  started_ = Clock::now();
  requestBytes_ = 0;
  relayed_ = false;
  ingress_ = hub_.registry().isIngressHost(host_);
  limit_ = ingress_ ? hub_.options().maxBody : kControlBodyLimit;
  if (const auto length = parser_->content_length(); length && *length > limit_) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  parser_->body_limit(limit_);
  if (const auto length = parser_->content_length(); length && *length > 0) {
    // The body gets its room before it is read: a declared length beyond the memory there is costs
    // this visitor a 503, never the service.
    try {
      parser_->get().body().reserve(static_cast<std::size_t>(*length));
    } catch (const std::exception&) {
      return respondText(503, "no memory for the request body", true);
    }
  }
  if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    // Clients that wait for this before sending a large body would otherwise stall for a second.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
    return http::async_write(stream_, *cont,
                             [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                               if (e) return;
                               self->readBody();
                             });
  }
  readBody();
}

void HttpSession::readBody() {
  stream_.expires_after(kTransferTimeout);
  // Each read takes at most what fits in the buffer's room: a large body comes in 64 KiB reads
  // rather than in reads of the few bytes left after the head. The room is given back afterwards.
  const auto length = parser_->content_length();
  if (parser_->chunked() || (length && *length > kBodyReadBlock)) buffer_.reserve(kBodyReadBlock);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void HttpSession::onBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  if (ec) return;
  stream_.expires_never();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  dispatch();
}

void HttpSession::dispatch() {
  if (ingress_) return ingress();
  auto& req = parser_->get();
  const auto target = req.target();
  if (target.substr(0, target.find('?')) == "/v1/agent") {
    if (!websocket::is_upgrade(req)) return respondText(426, "this is a WebSocket endpoint for agents");
    auto agent = std::make_shared<AgentSession>(hub_, stream_.release_socket());
    agent->start(parser_->release());
    return;
  }
  controlPlane();
}

void HttpSession::controlPlane() {
  auto& req = parser_->get();
  ApiRequest api{method_, std::string(req.target()), std::string(req[http::field::authorization]),
                 std::move(req.body())};
  auto out = handleApi(hub_.registry(), api);
  if (out.removed) {
    hub_.event("tunnel " + out.removed->id + " (" + out.removed->host + ") deleted");
    hub_.broadcastRemove(out.removed->machineId, out.removed->host);
  } else if (out.status == 201) {
    hub_.event("tunnel created: " + out.body);
  }
  res_ = {};
  res_.version(req.version());
  res_.result(static_cast<unsigned>(out.status));
  if (!out.allow.empty()) res_.set(http::field::allow, out.allow);
  if (out.status != 204) {
    res_.set(http::field::content_type, "application/json");
    res_.body() = std::move(out.body);
    res_.content_length(res_.body().size());
  }
  respond(false);
}

void HttpSession::ingress() {
  auto& req = parser_->get();
  const auto* tunnel = hub_.registry().byHost(host_);
  if (tunnel == nullptr) return respondText(404, "no tunnel is registered for " + host_);
  auto split = splitTarget(req.target());
  if (!split) return respondText(400, "malformed request path");
  const auto agent = hub_.agentServing(*tunnel);
  if (!agent) return respondText(502, "no agent is serving " + tunnel->host);

  std::vector<HeaderLine> lines;
  for (const auto& field : req) lines.emplace_back(field.name_string(), field.value());
  protocol::Envelope env;
  env.Type = protocol::type::HTTPRequest;
  auto& r = env.HTTPRequest.emplace();
  r.RequestID = hub_.nextRequestId();
  r.Host = tunnel->host;
  r.Method = method_;
  r.Path = std::move(split->first);
  r.Query = std::move(split->second);
  r.Headers = requestHeaders(lines);
  r.Body = std::move(req.body());

  const auto bodyBytes = r.Body.size();
  requestBytes_ = bodyBytes;  // metrics
  const auto pending =
      std::make_shared<Pending>(Pending{r.RequestID, weak_from_this(), std::move(env), bodyBytes});
  pending_ = pending;
  agent_ = agent;
  if (!agent->relay(pending)) {
    pending_.reset();
    return respondText(
        503, "too many requests are waiting for the agent serving " + tunnel->host + "; try again later");
  }
  relayed_ = true;                  // metrics: the request reached its agent's queue
  if (pending_ != pending) return;  // answered already
  // The timer's handler keeps this session alive while the request waits for its answer.
  timer_.expires_after(hub_.options().requestTimeout);
  timer_.async_wait([self = shared_from_this(), pending](beast::error_code ec) {
    // A wait that had already finished when the answer came must not time out a later request.
    if (!ec && self->pending_ == pending) self->onTimeout();
  });
  watch();
}

// Watches the connection of a visitor whose request waits: one who leaves takes the request back,
// so that a request nobody waits for any more never reaches the local app.
void HttpSession::watch() {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (ec || !self->pending_) return;
    char c;
    const auto n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      // The next request came early (pipelining): it waits in the socket, and the watch ends.
      if (n <= 0) self->watch();
      return;
    }
    if (auto agent = self->agent_.lock()) agent->withdraw(self->pending_);
    self->pending_.reset();
    self->timer_.cancel();
    beast::error_code ignored;
    self->stream_.socket().close(ignored);
  });
}

void HttpSession::stopWatch() {
  if (!watching_) return;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

void HttpSession::onTimeout() {
  if (!pending_) return;
  if (auto agent = agent_.lock()) agent->withdraw(pending_);
  pending_->visitor.reset();  // the agent's late answer is dropped when it comes
  pending_.reset();
  stopWatch();
  respondText(504, "the agent did not answer within " + formatDuration(hub_.options().requestTimeout));
}

void HttpSession::failed(int status, const std::string& why) {
  if (!pending_) return;
  pending_.reset();
  timer_.cancel();
  stopWatch();
  respondText(status, why);
}

void HttpSession::answerStart(const protocol::HTTPResponse& head) {
  if (!pending_) return;
  pending_.reset();
  timer_.cancel();
  stopWatch();
  auto out = responseFor(method_, head);
  if (!out) return respondText(502, "the agent answered with status " + std::to_string(head.Status));
  const auto max = hub_.options().maxAnswer;
  if (out->hasBody && out->contentLength && *out->contentLength > max) {
    return respondText(502, "the answer is larger than " + std::to_string(max) + " bytes");
  }
  const auto& req = parser_->get();
  const auto version = req.version();
  keepAlive_ = req.keep_alive();
  if (!out->hasBody) {
    framing_ = Framing::None;
  } else if (out->contentLength) {
    framing_ = Framing::Length;
    length_ = *out->contentLength;
  } else if (version >= 11) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::Close;  // an HTTP/1.0 visitor knows the body ended when the connection does
    keepAlive_ = false;
  }
  auto reason = http::obsolete_reason(static_cast<http::status>(out->status));
  if (reason == "<unknown-status>") reason = "Unknown";
  std::string text = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(out->status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : out->headers) text += name + ": " + value + "\r\n";
  if (out->contentLength) text += "Content-Length: " + std::to_string(*out->contentLength) + "\r\n";
  if (framing_ == Framing::Chunked) text += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keepAlive_) text += "Connection: close\r\n";
  if (version < 11 && keepAlive_) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  answering_ = true;
  logged_ = false;
  status_ = out->status;
  received_ = 0;
  ended_ = cut_ = false;
  spool_.emplace(kSpoolMemory);
  add(text);
  urgent_ = true;  // the head goes out at once
  pump();
}

void HttpSession::answerPart(std::string_view bytes) {
  if (!answering_ || cut_ || bytes.empty() || framing_ == Framing::None) return;
  bool overrun = false;
  if (framing_ == Framing::Length && bytes.size() > length_ - received_) {
    // The body runs past its length: what fits goes out, then the connection ends.
    bytes = bytes.substr(0, length_ - received_);
    overrun = true;
  } else if (framing_ != Framing::Length && received_ + bytes.size() > hub_.options().maxAnswer) {
    cut_ = true;
    return pump();
  }
  received_ += bytes.size();
  if (framing_ == Framing::Chunked) {
    add(hex(bytes.size()) + "\r\n");
    add(bytes);
    add("\r\n");
  } else {
    add(bytes);
  }
  if (overrun) cut_ = true;
  // Small parts wait for more (or for `flush`), so that the visitor gets large writes.
  if (cut_ || spool_->size() >= kFlushAt) pump();
}

void HttpSession::answerEnd() {
  if (!answering_ || cut_) return;
  ended_ = true;
  if (framing_ == Framing::Length && received_ < length_) {
    cut_ = true;  // the body ended short of its length
  } else if (framing_ == Framing::Chunked) {
    add("0\r\n\r\n");
  }
  if (!cut_) answered();  // all of it is on its way
  pump();
}

void HttpSession::answerBroken() {
  if (!answering_) return;
  cut_ = true;
  pump();
}

// Takes `bytes` into the spool; a spool that cannot take them ends the answer for this visitor only.
void HttpSession::add(std::string_view bytes) {
  if (cut_) return;
  Result<void> st;
  try {
    st = spool_->append(bytes);
  } catch (const std::bad_alloc&) {
    st = fail("out of memory");
  }
  if (!st) {
    hub_.event("answer to " + host_ + " " + method_ + " " + path_ + " cut: " + st.error().message());
    cut_ = true;
  }
}

// Writes what the spool holds, one block at a time; at the end of the answer, goes on with the
// next request or closes the connection.
void HttpSession::pump() {
  if (!answering_ || writing_) return;
  if (!spool_->empty()) {
    // A few bytes wait for more unless they were flushed or are the last: while the agent's message
    // keeps coming, the visitor gets large writes, not one per piece that was decoded meanwhile.
    if (!urgent_ && !ended_ && !cut_ && spool_->size() < kFlushAt) return;
    const auto held = spool_->size();
    auto block = spool_->front(kWriteBlock);
    if (!block) {
      hub_.event("answer to " + host_ + " " + method_ + " " + path_ + " cut: " + block.error().message());
      return cut();
    }
    if (block->size() == held) urgent_ = false;  // what was flushed is all on its way
    writing_ = true;
    stream_.expires_after(kTransferTimeout);
    net::async_write(stream_, net::buffer(*block),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (!self->answering_) return;
                       if (ec) {
                         // The visitor left: the rest of the answer is dropped as it comes.
                         self->answering_ = false;
                         self->spool_.reset();
                         self->answered();
                         return;
                       }
                       self->spool_->pop();
                       self->pump();
                     });
    return;
  }
  if (cut_) return cut();
  if (ended_) answerDone();
}

// Ends an answer that could not be passed on whole: the visitor sees its connection end early.
void HttpSession::cut() {
  answering_ = false;
  spool_.reset();
  answered();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// The relay of a request that got an answer from its agent ends here, once: whole, cut, or left by
// its visitor; `received_` body bytes were passed on.
void HttpSession::answered() {
  if (logged_) return;
  logged_ = true;
  hub_.access(accessLogLine(std::chrono::system_clock::now(), host_, method_, path_, status_, received_,
                            std::chrono::duration_cast<milliseconds>(Clock::now() - started_)));
  // metrics: the relay ends
  hub_.metrics().requestAnswered(AnsweredBy::Agent, status_, requestBytes_, received_, true,
                                 Clock::now() - started_);
  hub_.registry().countRequest(host_, requestBytes_, received_);
}

// The answer went out whole.
void HttpSession::answerDone() {
  answering_ = false;
  spool_.reset();
  answered();
  if (keepAlive_ && framing_ != Framing::Close) return readHeader();
  drainAndClose();
}

void HttpSession::respondText(int status, const std::string& text, bool close) {
  res_ = {};
  res_.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
  res_.result(static_cast<unsigned>(status));
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.body() = std::to_string(status) + " " + std::string(res_.reason()) + ": " + text + "\n";
  res_.content_length(res_.body().size());
  if (method_ == "HEAD") res_.body().clear();
  respond(close);
}

void HttpSession::respond(bool close) {
  const bool keepAlive = !close && parser_ && parser_->is_header_done() && parser_->get().keep_alive();
  res_.keep_alive(keepAlive);
  if (ingress_) {
    hub_.access(accessLogLine(std::chrono::system_clock::now(), host_, method_, path_, res_.result_int(),
                              res_.body().size(),
                              std::chrono::duration_cast<milliseconds>(Clock::now() - started_)));
    // metrics: the service answered itself
    hub_.metrics().requestAnswered(AnsweredBy::Service, res_.result_int(), requestBytes_, res_.body().size(),
                                   relayed_, Clock::now() - started_);
    hub_.registry().countRequest(host_, requestBytes_, res_.body().size());
  }
  stream_.expires_after(kTransferTimeout);
  http::async_write(stream_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
    self->onWritten(!keepAlive, ec);
  });
}

void HttpSession::onWritten(bool close, beast::error_code ec) {
  if (ec) return;
  if (close) return drainAndClose();
  readHeader();
}

// Closing a socket that still holds unread request bytes resets the connection, and the client may
// then lose the answer it was sent; read and discard for a moment first.
void HttpSession::drainAndClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(2));
  auto scratch = std::make_shared<std::array<char, 16384>>();
  struct Drain {
    std::shared_ptr<HttpSession> self;
    std::shared_ptr<std::array<char, 16384>> buf;
    void operator()(beast::error_code ec, std::size_t) {
      if (ec) return;
      self->stream_.async_read_some(net::buffer(*buf), std::move(*this));
    }
  };
  stream_.async_read_some(net::buffer(*scratch), Drain{shared_from_this(), scratch});
}

}  // namespace ravesk::devserver
