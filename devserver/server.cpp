#include "devserver/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "devserver/control_plane.hpp"
#include "devserver/registry.hpp"
#include "devserver/relay.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kControlBodyLimit = 1 << 20;
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr auto kTransferTimeout = std::chrono::minutes(10);
// Room in an agent's message beyond the base64 body: the envelope, the status and the headers.
constexpr std::uint64_t kMessageOverhead = 4 << 20;

class HttpSession;
class AgentSession;

// A visitor request that an agent has been sent and not yet answered.
struct Pending {
  std::string id;
  std::weak_ptr<HttpSession> visitor;  // reset once the visitor got an answer of ours (504)
};

// What the sessions share: options, the registry, the agents past their hello.
struct Hub {
  Options opts;
  LogSinks logs;
  Registry registry;
  std::map<AgentId, std::shared_ptr<AgentSession>> agents;
  AgentId nextAgent = 1;
  std::uint64_t nextRequest = 1;
  std::size_t liveAgentSessions = 0;
  bool stopping = false;

  Hub(const Options& o, LogSinks l, std::uint16_t publicPort)
      : opts(o), logs(std::move(l)), registry(o.machines, o.domain, publicPort) {}

  void event(const std::string& text) const {
    if (logs.event) logs.event(text);
  }
  void access(const std::string& line) const {
    if (logs.access && !opts.quiet) logs.access(line);
  }
  [[nodiscard]] std::uint64_t readLimit() const { return (opts.maxBody + 2) / 3 * 4 + kMessageOverhead; }
  /// Tells every connected agent of `machineId` that `host` is gone.
  void broadcastRemove(const std::string& machineId, const std::string& host);
};

// "10s" or "250ms", for messages.
std::string formatDuration(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

std::string asciiOnly(std::string_view s, std::size_t max) {
  std::string out;
  for (const unsigned char c : s.substr(0, max))
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

// ---------------------------------------------------------------------------------------------
// One visitor or control-plane connection: read a request, answer it, repeat while kept alive.

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Hub& hub, tcp::socket&& socket)
      : hub_(hub), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

  void start() { readHeader(); }

  /// The agent answered the relayed request.
  void complete(protocol::HTTPResponse&& res);
  /// The agent could not answer: 502 with `why`.
  void agentFailed(const std::string& why);

 private:
  void readHeader();
  void onHeader(beast::error_code ec);
  void readBody();
  void onBody(beast::error_code ec);
  void dispatch();
  void controlPlane();
  void ingress();
  void onTimeout();
  void respondText(int status, const std::string& text, bool close = false);
  void respond(bool close);
  void onWritten(bool close, beast::error_code ec);
  void drainAndClose();

  Hub& hub_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  net::steady_timer timer_;
  std::shared_ptr<Pending> pending_;
  // The request being served, for the access log.
  bool ingress_ = false;
  std::uint64_t limit_ = 0;
  std::string host_, method_, path_;
  Clock::time_point started_;
};

// ---------------------------------------------------------------------------------------------
// One agent's WebSocket connection.

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(Hub& hub, tcp::socket&& socket)
      : hub_(hub),
        id_(hub.nextAgent++),
        ws_(std::move(socket)),
        helloTimer_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        idleTimer_(ws_.get_executor()) {
    ++hub_.liveAgentSessions;
  }
  ~AgentSession() { --hub_.liveAgentSessions; }

  void start(http::request<http::string_body> req);
  /// Sends `req` to the agent and queues `pending` for its answer.
  void relay(std::shared_ptr<Pending> pending, protocol::Envelope req);
  /// Sends a close frame after the messages already being written, and forgets the agent.
  void close(websocket::close_code code, const std::string& reason);
  void send(const protocol::Envelope& env);
  [[nodiscard]] const std::string& machineId() const { return machine_; }

 private:
  void onAccept(beast::error_code ec);
  void read();
  void onRead(beast::error_code ec);
  void handle(protocol::Envelope env);
  void onHello(const protocol::AgentHello& hello);
  void armPing();
  void armIdle(Clock::time_point at);
  void write();
  void detach(const std::string& why);
  [[nodiscard]] std::string name() const {
    return "agent " + std::to_string(id_) + (machine_.empty() ? "" : " of machine " + machine_);
  }

  Hub& hub_;
  const AgentId id_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer helloTimer_, pingTimer_, idleTimer_;
  bool ready_ = false;     // a valid hello arrived
  bool detached_ = false;  // forgotten by the hub; nothing more is routed here
  std::string machine_;
  std::deque<std::shared_ptr<Pending>> outstanding_;  // in the order the agent will answer
  Clock::time_point lastHeard_ = Clock::now();
  std::deque<std::string> out_;  // front is being written when `writing_`
  bool writing_ = false;
  std::optional<websocket::close_reason> closeWith_;
  bool closeSent_ = false;
};

void Hub::broadcastRemove(const std::string& machineId, const std::string& host) {
  protocol::Envelope env;
  env.Type = protocol::type::TunnelRemove;
  env.TunnelRemove = protocol::TunnelUpdate{host, ""};
  for (const auto& [id, agent] : agents) {
    if (agent->machineId() == machineId) agent->send(env);
  }
}

// --- HttpSession -----------------------------------------------------------------------------

void HttpSession::readHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The parser checks a declared length against this limit while it reads the header; the limit
  // that applies is chosen once the Host is known.
  parser_->body_limit(std::max(hub_.opts.maxBody, kControlBodyLimit));
  ingress_ = false;
  host_.clear();
  method_.clear();
  path_.clear();
  stream_.expires_after(kReadTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (ec) {
    // A request we cannot parse still gets an answer; a connection that just ended does not.
    if (ec == http::error::header_limit) return respondText(431, "request header too large", true);
    if (ec == http::error::body_limit) {
      return respondText(413, "request body larger than " + std::to_string(hub_.opts.maxBody) + " bytes",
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
  host_ = std::string(req[http::field::host]);
  method_ = std::string(req.method_string());
  const auto target = req.target();
  path_ = std::string(target.substr(0, target.find('?')));
  started_ = Clock::now();
  ingress_ = hub_.registry.isIngressHost(host_);
  limit_ = ingress_ ? hub_.opts.maxBody : kControlBodyLimit;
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
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void HttpSession::onBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  if (ec) return;
  stream_.expires_never();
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
  auto out = HandleApi(hub_.registry, api);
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
  const auto* tunnel = hub_.registry.byHost(host_);
  if (tunnel == nullptr) return respondText(404, "no tunnel is registered for " + host_);
  auto split = SplitTarget(req.target());
  if (!split) return respondText(400, "malformed request path");
  const auto agent = hub_.agents.find(tunnel->agent);
  if (agent == hub_.agents.end()) return respondText(502, "no agent is serving " + tunnel->host);

  std::vector<HeaderLine> lines;
  for (const auto& field : req) lines.emplace_back(field.name_string(), field.value());
  protocol::Envelope env;
  env.Type = protocol::type::HTTPRequest;
  auto& r = env.HTTPRequest.emplace();
  r.RequestID = "req_" + std::to_string(hub_.nextRequest++);
  r.Host = tunnel->host;
  r.Method = method_;
  r.Path = std::move(split->first);
  r.Query = std::move(split->second);
  r.Headers = RequestHeaders(lines);
  r.Body = std::move(req.body());

  pending_ = std::make_shared<Pending>(Pending{r.RequestID, weak_from_this()});
  agent->second->relay(pending_, std::move(env));
  // The timer's handler keeps this session alive while the agent works on the request.
  timer_.expires_after(hub_.opts.requestTimeout);
  timer_.async_wait([self = shared_from_this(), pending = pending_](beast::error_code ec) {
    // A wait that had already finished when the answer came must not time out a later request.
    if (!ec && self->pending_ == pending) self->onTimeout();
  });
}

void HttpSession::onTimeout() {
  if (!pending_) return;
  pending_->visitor.reset();  // the agent's late answer is dropped when it comes
  pending_.reset();
  respondText(504, "the agent did not answer within " + formatDuration(hub_.opts.requestTimeout));
}

void HttpSession::complete(protocol::HTTPResponse&& res) {
  if (!pending_) return;
  pending_.reset();
  timer_.cancel();
  auto out = ResponseFor(method_, res);
  if (!out) return respondText(502, "the agent answered with status " + std::to_string(res.Status));
  res_ = {};
  res_.version(parser_->get().version());
  res_.result(static_cast<unsigned>(out->status));
  if (http::obsolete_reason(res_.result()) == "<unknown-status>") res_.reason("Unknown");
  for (const auto& [name, value] : out->headers) res_.insert(name, value);
  if (out->contentLength) res_.set(http::field::content_length, *out->contentLength);
  if (out->hasBody) res_.body() = std::move(res.Body);
  respond(false);
}

void HttpSession::agentFailed(const std::string& why) {
  if (!pending_) return;
  pending_.reset();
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
    hub_.access(AccessLogLine(std::chrono::system_clock::now(), host_, method_, path_, res_.result_int(),
                              res_.body().size(),
                              std::chrono::duration_cast<milliseconds>(Clock::now() - started_)));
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

// --- AgentSession ----------------------------------------------------------------------------

void AgentSession::start(http::request<http::string_body> req) {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();  // liveness is the ping messages' job
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "ravesk-dorl-devserver"); }));
  ws_.read_message_max(hub_.readLimit());
  ws_.auto_fragment(false);
  ws_.text(true);
  beast::error_code ec;
  const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  hub_.event(name() + " connecting from " + (ec ? "?" : peer.address().to_string()));
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void AgentSession::onAccept(beast::error_code ec) {
  if (ec) {
    hub_.event(name() + ": WebSocket opening failed: " + ec.message());
    return;
  }
  helloTimer_.expires_after(hub_.opts.helloTimeout);
  helloTimer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (e || self->ready_ || self->detached_) return;
    self->close(websocket::close_code::policy_error,
                "no agent_hello within " + formatDuration(self->hub_.opts.helloTimeout));
  });
  read();
}

void AgentSession::read() {
  ws_.async_read(buffer_,
                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void AgentSession::onRead(beast::error_code ec) {
  if (ec) {
    std::string why = ec.message();
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      why = "closed with " + std::to_string(reason.code) +
            (reason.reason.empty()
                 ? ""
                 : ": " + asciiOnly(std::string_view(reason.reason.data(), reason.reason.size()), 123));
    }
    detach(why);
    if (!closeWith_) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
    return;
  }
  lastHeard_ = Clock::now();
  const auto data = buffer_.cdata();
  auto env = protocol::Decode(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer_.consume(buffer_.size());
  if (!env) {
    return close(websocket::close_code::bad_payload,
                 "undecodable message: " + asciiOnly(env.error().message(), 90));
  }
  handle(std::move(*env));
  if (!closeWith_) read();
}

void AgentSession::handle(protocol::Envelope env) {
  if (detached_) return;
  if (!ready_) {
    if (env.Type != protocol::type::AgentHello || !env.AgentHello) {
      return close(websocket::close_code::policy_error, "the first message must be agent_hello");
    }
    return onHello(*env.AgentHello);
  }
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
    if (visitor) visitor->complete(std::move(*env.HTTPResponse));
  } else if (env.Type == protocol::type::Error) {
    // An error names no request: it answers the oldest one still outstanding.
    const auto message = env.Error ? env.Error->Message : std::string();
    if (outstanding_.empty()) {
      hub_.event(name() + " sent an error with no request outstanding: " + message);
      return;
    }
    const auto visitor = outstanding_.front()->visitor.lock();
    outstanding_.pop_front();
    if (visitor) visitor->agentFailed("the agent could not serve the request: " + message);
  } else if (env.Type == protocol::type::TunnelAdd && env.TunnelAdd) {
    if (hub_.registry.announce(id_, machine_, env.TunnelAdd->Host)) {
      hub_.event(name() + " serves " + env.TunnelAdd->Host);
    } else {
      hub_.event(name() + " announced \"" + env.TunnelAdd->Host + "\", not a tunnel of its machine; ignored");
    }
  } else if (env.Type == protocol::type::TunnelRemove && env.TunnelRemove) {
    hub_.registry.withdraw(id_, env.TunnelRemove->Host);
    hub_.event(name() + " no longer serves " + env.TunnelRemove->Host);
  }
  // pong and anything else: the message itself shows the agent is alive, which is all it means.
}

void AgentSession::onHello(const protocol::AgentHello& hello) {
  if (!hub_.registry.authenticate(hello.MachineID, hello.Token)) {
    hub_.event(name() + ": rejected hello for machine \"" + asciiOnly(hello.MachineID, 64) +
               "\": invalid machine ID or token");
    return close(websocket::close_code::policy_error, "invalid machine ID or token");
  }
  ready_ = true;
  helloTimer_.cancel();
  machine_ = hello.MachineID;
  hub_.agents[id_] = shared_from_this();
  std::string served;
  for (const auto& host : hello.Hosts) {
    if (hub_.registry.announce(id_, machine_, host)) {
      served += " " + host;
    } else {
      hub_.event(name() + " announced \"" + host + "\", not a tunnel of its machine; ignored");
    }
  }
  // A restarted agent knows nothing of the machine's tunnels: hand it those nobody serves.
  for (const auto* t : hub_.registry.adoptUnserved(id_, machine_)) {
    protocol::Envelope env;
    env.Type = protocol::type::TunnelAdd;
    env.TunnelAdd = protocol::TunnelUpdate{t->host, t->target()};
    send(env);
    served += " " + t->host;
  }
  hub_.event(name() + " connected; serves" + (served.empty() ? " nothing yet" : served));
  armPing();
  armIdle(lastHeard_ + hub_.opts.idleTimeout);
}

void AgentSession::armPing() {
  pingTimer_.expires_after(hub_.opts.pingInterval);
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
    const auto now = Clock::now();
    const auto deadline = self->lastHeard_ + self->hub_.opts.idleTimeout;
    // An agent forwarding a request reads nothing until it is done: busy, not dead.
    if (!self->outstanding_.empty())
      return self->armIdle(std::max(deadline, now + self->hub_.opts.idleTimeout));
    if (deadline > now) return self->armIdle(deadline);
    self->close(websocket::close_code::policy_error,
                "no message for " + formatDuration(self->hub_.opts.idleTimeout));
  });
}

void AgentSession::relay(std::shared_ptr<Pending> pending, protocol::Envelope req) {
  outstanding_.push_back(std::move(pending));
  send(req);
}

void AgentSession::send(const protocol::Envelope& env) {
  if (closeWith_) return;
  out_.push_back(protocol::Encode(env));
  write();
}

void AgentSession::close(websocket::close_code code, const std::string& reason) {
  if (closeWith_) return;
  closeWith_.emplace(code, reason);
  detach("closed by the server (" + std::to_string(static_cast<int>(code)) + "): " + reason);
  // Messages not yet started are dropped; the one being written finishes first.
  while (out_.size() > (writing_ ? 1 : 0)) out_.pop_back();
  write();
}

void AgentSession::write() {
  if (writing_) return;
  if (!out_.empty()) {
    writing_ = true;
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->out_.pop_front();
                      if (ec) {
                        self->out_.clear();
                        return;  // the read fails as well and cleans up
                      }
                      self->write();
                    });
    return;
  }
  if (closeWith_ && !closeSent_) {
    closeSent_ = true;
    ws_.async_close(*closeWith_, [self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }
}

// Forgets the agent: its hosts are unserved and its visitors get 502. Runs once.
void AgentSession::detach(const std::string& why) {
  if (detached_) return;
  detached_ = true;
  helloTimer_.cancel();
  pingTimer_.cancel();
  idleTimer_.cancel();
  if (ready_) {
    hub_.agents.erase(id_);
    hub_.registry.agentGone(id_);
  }
  hub_.event(name() + " disconnected: " + why);
  auto waiting = std::move(outstanding_);
  for (const auto& p : waiting) {
    if (auto visitor = p->visitor.lock()) visitor->agentFailed("the agent disconnected before answering");
  }
}

}  // namespace

// --- Server ----------------------------------------------------------------------------------

struct Server::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer stopTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  std::unique_ptr<Hub> hub;
  std::string listenHost;
  std::uint16_t port = 0;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (hub->stopping) return;
      if (!ec) {
        std::make_shared<HttpSession>(*hub, std::move(socket))->start();
        return accept();
      }
      // Out of descriptors, say: retrying at once would only spin.
      hub->event("accept: " + ec.message());
      acceptRetry.expires_after(milliseconds(100));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
    });
  }

  void beginStop() {
    if (hub->stopping) return;
    hub->stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    signals.cancel(ignored);
    auto agents = hub->agents;  // closing edits the map
    for (const auto& [id, agent] : agents)
      agent->close(websocket::close_code::going_away, "server shutting down");
    waitForAgents(100);
  }

  // Gives the agents' close handshakes a moment (at most a second), then ends the loop.
  void waitForAgents(int rounds) {
    if (hub->liveAgentSessions == 0 || rounds == 0) return ioc.stop();
    stopTimer.expires_after(milliseconds(10));
    stopTimer.async_wait([this, rounds](beast::error_code) { waitForAgents(rounds - 1); });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Sessions still registered hold sockets of the io_context: let them go first.
  if (impl_ && impl_->hub) impl_->hub->agents.clear();
}

Result<std::unique_ptr<Server>> Server::Start(const Options& opts, LogSinks logs) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  const auto address = net::ip::make_address(opts.listenHost, ec);
  if (ec) return fail("listen address " + opts.listenHost + ": " + ec.message());
  const tcp::endpoint endpoint(address, opts.listenPort);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen on " + opts.listenHost + ":" + std::to_string(opts.listenPort) + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->listenHost = opts.listenHost;
  impl->hub = std::make_unique<Hub>(opts, std::move(logs), impl->port);
  impl->accept();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }

std::string Server::ListenAddress() const {
  const auto& h = impl_->listenHost;
  const bool v6 = h.find(':') != std::string::npos;
  return (v6 ? "[" + h + "]" : h) + ":" + std::to_string(impl_->port);
}

std::string Server::ControlPlaneURL() const {
  auto host = impl_->listenHost;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}

std::string Server::AgentServerURL() const { return "ws" + ControlPlaneURL().substr(4) + "/v1/agent"; }

void Server::StopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) impl_->beginStop();
  });
}

void Server::Run() { impl_->ioc.run(); }

void Server::Stop() {
  net::post(impl_->ioc, [this] { impl_->beginStop(); });
}

}  // namespace ravesk::devserver
