#include "devserver/sessions/http_session.hpp"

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
#include <vector>

#include "base/text.hpp"
#include "devserver/relay/relay.hpp"
#include "devserver/sessions/agent_session.hpp"
#include "devserver/sessions/control_plane.hpp"
#include "devserver/state/error_json.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kControlBodyLimit = 1 << 20;
constexpr auto kTransferTimeout = std::chrono::minutes(10);
// A request body stays in memory up to this (and while the budget has room), then goes to a file.
constexpr std::size_t kBodyMemory = 8 << 20;
// What a request that comes while the service stops is told: a restart is usually this quick.
constexpr std::chrono::seconds kRetryAfterStop{5};
constexpr const char* kStopping = "the service is shutting down; try again in a few seconds";

}  // namespace

HttpSession::HttpSession(Hub& hub, tcp::socket&& socket)
    : hub_(hub), stream_(std::move(socket)), timer_(stream_.get_executor()) {
  beast::error_code ec;
  const auto peer = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = peer.address().to_string();
}

// The client the request being served stands for: the peer, or whom a trusted proxy names.
std::string HttpSession::client() const {
  std::vector<std::string_view> forwardedFor;
  const auto& req = parser_->get();
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it)
    forwardedFor.push_back(it->value());
  return hub_.clientOf(peer_, forwardedFor);
}

void HttpSession::readHeader() {
  serving_.reset();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The parser checks a declared length against this limit while it reads the header; the limit
  // that applies is chosen once the Host is known.
  parser_->body_limit(std::max(hub_.options().maxBody, kControlBodyLimit));
  ingress_ = false;
  body_.reset();
  share_.reset();
  late_.clear();
  controlBody_.clear();
  exchange_ = {};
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
  serving_ = hub_.serving();
  const auto& req = parser_->get();
  if (hub_.draining()) {
    // Requests that came before the stop are still answered; a new one is told to come back.
    if (hub_.registry().isIngressHost(req[http::field::host]))
      return respondText(503, kStopping, true, kRetryAfterStop);
    ApiResponse out;
    out.status = 503;
    out.body = errorJSON(kStopping);
    out.retryAfter = kRetryAfterStop;
    return respondApi(std::move(out), true);
  }
  // Two Host lines make the request's target ambiguous: which one a tunnel is routed by must not
  // depend on the order.
  if (req.count(http::field::host) > 1) return respondText(400, "more than one Host header", true);
  exchange_.host = std::string(req[http::field::host]);
  exchange_.method = std::string(req.method_string());
  const auto target = req.target();
  exchange_.path = std::string(target.substr(0, target.find('?')));
  exchange_.started = Clock::now();
  exchange_.client = client();
  exchange_.arrived = std::chrono::system_clock::now();
  ingress_ = hub_.registry().isIngressHost(exchange_.host);
  limit_ = ingress_ ? hub_.options().maxBody : kControlBodyLimit;
  // Whether a body follows the head: a request answered before it is read ends its connection.
  const bool announced = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (ingress_) {
    // A request that nobody can serve is answered from its head: its body is never taken.
    const auto* tunnel = hub_.registry().byHost(exchange_.host);
    if (tunnel == nullptr)
      return respondText(404, "no tunnel is registered for " + exchange_.host, announced);
    if (!hub_.agentServing(*tunnel))
      return respondText(502, "no agent is serving " + tunnel->host, announced);
  }
  if (const auto length = parser_->content_length(); length && *length > limit_) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  parser_->body_limit(limit_);
  if (ingress_) {
    // A client that holds its share of the room already waits for what it holds to be taken.
    share_ = hub_.budget().shareOf(client());
    if (share_->full()) {
      hub_.metrics().bufferRefused();
      return respondText(503, "this client holds all the service keeps for one client; try again later",
                         announced);
    }
    // A declared length beyond the room that visitors' bytes have left costs this visitor a 503,
    // never the service.
    if (const auto length = parser_->content_length(); length && *length > hub_.budget().room()) {
      hub_.metrics().bufferRefused();
      return respondText(503, "no room for the request body; try again later", true);
    }
    // The spool keeps the client's share alive as long as it holds its bytes.
    body_ = std::shared_ptr<Spool>(new Spool(kBodyMemory, share_.get()),
                                   [share = share_](Spool* s) { delete s; });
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

void HttpSession::dispatch() {
  if (ingress_) return ingress();
  auto& req = parser_->get();
  const auto target = req.target();
  if (target.substr(0, target.find('?')) == "/v1/agent") {
    if (!websocket::is_upgrade(req)) return respondText(426, "this is a WebSocket endpoint for agents");
    auto from = client();
    if (const auto wait = hub_.loginRefusedFor(from); wait.count() > 0) {
      hub_.loginRefused(LoginKind::Agent);
      return respondApi(tooManyFailedLogins(wait));
    }
    serving_.reset();  // a connected agent is no request in flight
    auto agent = std::make_shared<AgentSession>(hub_, stream_.release_socket());
    agent->start(http::request<http::empty_body>(std::move(parser_->release().base())), std::move(from));
    return;
  }
  controlPlane();
}

void HttpSession::controlPlane() {
  auto& req = parser_->get();
  ApiRequest api{exchange_.method, std::string(req.target()), std::string(req[http::field::authorization]),
                 std::move(controlBody_)};
  const auto from = client();
  if (const auto wait = hub_.loginRefusedFor(from); wait.count() > 0) {
    hub_.loginRefused(LoginKind::ControlPlane);
    return respondApi(tooManyFailedLogins(wait));
  }
  auto out = handleApi(hub_.registry(), api, {hub_.options().maxTunnelsPerMachine});
  if (out.failedLogin)
    hub_.loginFailed(LoginKind::ControlPlane, from, "invalid token", {}, api.authorization);
  if (out.loggedIn) hub_.loginSucceeded(from);
  if (out.removed) {
    hub_.event("tunnel " + out.removed->id + " (" + out.removed->host + ") deleted");
    hub_.broadcastRemove(out.removed->machineId, out.removed->host);
  } else if (out.status == 201) {
    hub_.event("tunnel created: " + out.body);
  }
  respondApi(std::move(out));
}

void HttpSession::respondApi(ApiResponse out, bool close) {
  res_ = {};
  res_.version(parser_->get().version());
  res_.result(static_cast<unsigned>(out.status));
  if (!out.allow.empty()) res_.set(http::field::allow, out.allow);
  if (out.retryAfter.count() > 0) res_.set(http::field::retry_after, std::to_string(out.retryAfter.count()));
  if (out.status != 204) {
    res_.set(http::field::content_type, "application/json");
    res_.body() = std::move(out.body);
    res_.content_length(res_.body().size());
  }
  respond(close);
}

void HttpSession::ingress() {
  auto& req = parser_->get();
  const auto* tunnel = hub_.registry().byHost(exchange_.host);
  if (tunnel == nullptr) return respondText(404, "no tunnel is registered for " + exchange_.host);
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
  r.Method = exchange_.method;
  r.Path = std::move(split->first);
  r.Query = std::move(split->second);
  r.Headers = requestHeaders(lines);
  stampForwarding(r.Headers, {client(), exchange_.host, tunnel->url.starts_with("https:") ? "https" : "http",
                              exchange_.arrived});

  const auto bodyBytes = body_->size();
  exchange_.requestBytes = bodyBytes;
  // A body that came chunked is whole by now: its length goes with it, so that the agent can pass
  // it on as it arrives, as it does any body with a length.
  if (bodyBytes > 0 && !r.Headers.contains("Content-Length")) {
    r.Headers["Content-Length"] = {std::to_string(bodyBytes)};
  }
  const auto pending = std::make_shared<Pending>(Pending{
      r.RequestID, weak_from_this(), std::move(env), bodyBytes, bodyBytes > 0 ? std::move(body_) : nullptr});
  body_.reset();
  pending_ = pending;
  agent_ = agent;
  if (!agent->relay(pending)) {
    pending_.reset();
    return respondText(
        503, "too many requests are waiting for the agent serving " + tunnel->host + "; try again later");
  }
  exchange_.relayed = true;
  if (pending_ != pending) return;  // answered already
  waitFor(pending->progress + hub_.options().requestTimeout);
  watch();
}

// Times the wait for the agent: the request timeout runs from when the request was queued, and
// again from each piece of its body that the agent took, the last one included. A large body that
// the agent passes on to a slow app as it comes is not cut while its bytes keep moving. The
// timer's handler keeps this session alive while the request waits for its answer.
void HttpSession::waitFor(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), pending = pending_](beast::error_code ec) {
    // A wait that had already finished when the answer came must not time out a later request.
    if (ec || self->pending_ != pending) return;
    const auto next = pending->progress + self->hub_.options().requestTimeout;
    if (next > Clock::now()) return self->waitFor(next);
    self->onTimeout();
  });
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
  // A request whose body the agent stopped taking stays on its way: the rest of the body is written
  // as the agent takes it, so that its connection carries whole messages, and its late answer is
  // dropped when it comes, as any answer nobody waits for.
  pending_->visitor.reset();
  const auto timeout = formatDuration(hub_.options().requestTimeout);
  const bool stuck = pending_->bodyWritten > 0 && pending_->bodyWritten < pending_->bodyBytes;
  pending_.reset();
  stopWatch();
  respondText(504, stuck ? "the agent took nothing more of the request body for " + timeout
                         : "the agent did not answer within " + timeout);
}

void HttpSession::failed(const std::shared_ptr<Pending>& pending, int status, const std::string& why) {
  if (!pending_ || pending_ != pending) return;
  pending_.reset();
  timer_.cancel();
  stopWatch();
  respondText(status, why);
}

std::shared_ptr<Answer> HttpSession::answerStart(const std::shared_ptr<Pending>& pending,
                                                 const protocol::HTTPResponse& head) {
  if (!pending_ || pending_ != pending) return nullptr;
  pending_.reset();
  timer_.cancel();
  stopWatch();
  const auto out = responseFor(exchange_.method, head);
  if (!out) {
    respondText(502, "the agent answered with status " + std::to_string(head.Status));
    return nullptr;
  }
  if (hub_.budget().diskFull()) {
    hub_.metrics().bufferRefused();
    respondText(503, "the service holds too much for its visitors; try again later");
    return nullptr;
  }
  if (share_ && share_->full()) {
    hub_.metrics().bufferRefused();
    respondText(503, "this client holds all the service keeps for one client; try again later");
    return nullptr;
  }
  const auto& req = parser_->get();
  // The answer holds this session until it is over; the answer itself is held by the agent's session
  // while the message streams and by its own writes, never by this session (no cycle).
  const auto answer = std::make_shared<Answer>(
      hub_, stream_, shared_from_this(), share_,
      text::escapeForLog(exchange_.host + " " + exchange_.method + " " + exchange_.path),
      [this](int status, std::uint64_t bodyBytes) { answered(status, bodyBytes); },
      [this](Answer::Next next) { answerOver(next); });
  answer->start(*out, req.version(), req.keep_alive());
  return answer;
}

// The relay of a request that got an answer from its agent ends here, once: whole, cut, or left by
// its visitor; `bodyBytes` body bytes were passed on.
void HttpSession::answered(int status, std::uint64_t bodyBytes) {
  exchange_.record(hub_, AnsweredBy::Agent, status, bodyBytes);
}

// The answer is over: the connection carries the next request, or ends.
void HttpSession::answerOver(Answer::Next next) {
  if (next == Answer::Next::ReadRequest) return readHeader();
  if (next == Answer::Next::Close) drainAndClose();
}

void HttpSession::respondText(int status, const std::string& text, bool close,
                              std::chrono::seconds retryAfter) {
  res_ = {};
  res_.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
  res_.result(static_cast<unsigned>(status));
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.body() = std::to_string(status) + " " + std::string(res_.reason()) + ": " + text + "\n";
  res_.content_length(res_.body().size());
  if (retryAfter.count() > 0) res_.set(http::field::retry_after, std::to_string(retryAfter.count()));
  if (exchange_.method == "HEAD") res_.body().clear();
  respond(close);
}

void HttpSession::respond(bool close) {
  const bool keepAlive = !close && parser_ && parser_->is_header_done() && parser_->get().keep_alive();
  res_.keep_alive(keepAlive);
  if (ingress_) exchange_.record(hub_, AnsweredBy::Service, res_.result_int(), res_.body().size());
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
  serving_.reset();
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
