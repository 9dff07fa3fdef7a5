#include "devserver/http_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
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
  requestBytes_ = 0;
  relayed_ = answeredByAgent_ = false;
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
  ingress_ = hub_.registry().isIngressHost(host_);
  limit_ = ingress_ ? hub_.options().maxBody : kControlBodyLimit;
  if (const auto length = parser_->content_length(); length && *length > limit_) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  parser_->body_limit(limit_);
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
  requestBytes_ = req.body().size();  // metrics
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

  pending_ = std::make_shared<Pending>(Pending{r.RequestID, weak_from_this()});
  agent->relay(pending_, std::move(env));
  relayed_ = true;
  hub_.metrics().requestQueued();  // metrics: the request waits for its agent
  // The timer's handler keeps this session alive while the agent works on the request.
  timer_.expires_after(hub_.options().requestTimeout);
  timer_.async_wait([self = shared_from_this(), pending = pending_](beast::error_code ec) {
    // A wait that had already finished when the answer came must not time out a later request.
    if (!ec && self->pending_ == pending) self->onTimeout();
  });
}

void HttpSession::onTimeout() {
  if (!pending_) return;
  pending_->visitor.reset();  // the agent's late answer is dropped when it comes
  pending_.reset();
  hub_.metrics().requestDequeued();  // metrics: given up on
  respondText(504, "the agent did not answer within " + formatDuration(hub_.options().requestTimeout));
}

void HttpSession::complete(protocol::HTTPResponse&& res) {
  if (!pending_) return;
  pending_.reset();
  hub_.metrics().requestDequeued();  // metrics: answered
  timer_.cancel();
  auto out = responseFor(method_, res);
  if (!out) return respondText(502, "the agent answered with status " + std::to_string(res.Status));
  res_ = {};
  res_.version(parser_->get().version());
  res_.result(static_cast<unsigned>(out->status));
  if (http::obsolete_reason(res_.result()) == "<unknown-status>") res_.reason("Unknown");
  for (const auto& [name, value] : out->headers) res_.insert(name, value);
  if (out->contentLength) res_.set(http::field::content_length, *out->contentLength);
  if (out->hasBody) res_.body() = std::move(res.Body);
  answeredByAgent_ = true;
  respond(false);
}

void HttpSession::agentFailed(const std::string& why) {
  if (!pending_) return;
  pending_.reset();
  hub_.metrics().requestDequeued();  // metrics: the agent failed
  timer_.cancel();
  respondText(502, why);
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
    // metrics: the relay ends
    hub_.metrics().requestAnswered(answeredByAgent_ ? AnsweredBy::Agent : AnsweredBy::Service,
                                   res_.result_int(), requestBytes_, res_.body().size(), relayed_,
                                   Clock::now() - started_);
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
