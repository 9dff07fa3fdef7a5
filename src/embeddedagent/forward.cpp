#include "embeddedagent/forward.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/ascii.hpp"
#include "base/spool.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "embeddedagent/event_stream.hpp"
#include "embeddedagent/targets.hpp"
#include "embeddedagent/upload.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

namespace {

using Clock = std::chrono::steady_clock;

std::string requestUrl(const http::Url& base, const protocol::HTTPRequest& req);
Error forwardError(Error err);
protocol::HTTPResponse upgradeNotCarried(const std::string& requestId);
Forwarded madeUp(const std::string& requestId, Outcome outcome, int status, std::string_view text,
                 std::string cause);

// How an exchange ended, beyond its answer.
struct Ending {
  bool endedEarly = false;  // the answer is what came before `endEarly` ended it
  bool switched = false;    // the answer is the agent's own for a 101
};

Forwarded answered(protocol::HTTPResponse resp, Outcome outcome, std::string cause = {}) {
  Forwarded f;
  f.response = std::move(resp);
  f.outcome = outcome;
  f.cause = std::move(cause);
  return f;
}

// An answer's headers as the visitor should see them: a `Location` on the local origin made
// scheme-relative on the public host.
void publicHeaders(protocol::HeaderMap& headers, const std::string& target, const std::string& publicHost) {
  if (auto loc = headers.find("Location"); loc != headers.end()) {
    for (auto& value : loc->second) value = publicLocation(value, target, publicHost);
  }
}

// The header lines that `options` sends, by the client's own rule, once it can be sent at all.
std::optional<inspector::HeaderLines> headersSent(const http::Request& options) {
  auto url = http::parse(options.url);
  if (!url || !http::isToken(options.method) || !http::checkHeaders(options.headers)) return std::nullopt;
  std::optional<std::uint64_t> sourced;
  if (options.source != nullptr) sourced = options.source->length;
  auto head = http::requestHead({.method = options.method,
                                 .url = *url,
                                 .headers = options.headers,
                                 .body = options.body,
                                 .dropSensitive = false,
                                 .referer = {},
                                 .sourcedLength = sourced});
  inspector::HeaderLines lines;
  lines.reserve(head.lines.size() + 1);
  for (auto& [name, value] : head.lines) lines.emplace_back(std::move(name), std::move(value));
  if (head.contentLength) lines.emplace_back("Content-Length", std::to_string(*head.contentLength));
  return lines;
}

// One exchange with the local service; `options` brings the bounds, if any. `sent`, when given,
// gets the header lines the request went out with.
Result<protocol::HTTPResponse> exchange(const Context& ctx, const std::string& target,
                                        const protocol::HTTPRequest& req, http::Request options,
                                        Ending* ending = nullptr,
                                        std::optional<inspector::HeaderLines>* sent = nullptr) {
  auto base = http::parse(target);
  if (!base) return fail("parse target", Error::wrap("parse " + text::quote(target), base.error()));

  options.method = req.Method.empty() ? std::string("GET") : req.Method;
  options.url = requestUrl(*base, req);
  if (options.headers == nullptr) options.headers = &req.Headers;
  options.body = req.Body;
  options.followRedirects = false;
  if (sent != nullptr) *sent = headersSent(options);
  auto resp = http::Client::Default().Do(ctx, options);
  if (!resp) return fail(forwardError(std::move(resp.error())));
  if (ending != nullptr) *ending = Ending{.endedEarly = resp->endedEarly, .switched = resp->status == 101};
  if (resp->status == 101) return upgradeNotCarried(req.RequestID);

  protocol::HTTPResponse out;
  out.RequestID = req.RequestID;
  out.Status = resp->status;
  out.Headers = std::move(resp->headers);  // the client's map is ours alone: no copy needed
  publicHeaders(out.Headers, target, req.Host);
  out.Body = std::move(resp->body);
  return out;
}

}  // namespace

Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                              const protocol::HTTPRequest& req) {
  return exchange(ctx, target, req, http::Request{});
}

Result<Limits> limitsFromEnvironment() {
  Limits limits;
  const auto value = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  const auto bad = [](const char* name, std::string_view v, const Error& err) {
    return fail(std::string(name) + " " + text::quote(v) + ": " + err.message());
  };
  if (const auto v = value(kTimeoutVariable); !v.empty()) {
    auto d = units::parseDuration(v);
    if (!d) return bad(kTimeoutVariable, v, d.error());
    limits.timeout = *d;
  }
  if (const auto v = value(kMaxBodyVariable); !v.empty()) {
    auto n = units::parseSize(v);
    if (!n) return bad(kMaxBodyVariable, v, n.error());
    limits.maxBody = *n;
  }
  return limits;
}

namespace {

// An answer without a length is held in memory up to this, then in a temporary file.
constexpr std::size_t kHeldInMemory = 8 << 20;

// Passes an answer with a declared length to the caller's stream as the local service sends it,
// keeping its head for the caller's record and the stream's first failure. An answer without a
// length is held until it ended (its length is only known then, and a failure before that is still
// the agent's own answer), then passed on from where it was held.
struct Passing {
  AnswerStream& stream;
  const std::string& target;
  const protocol::HTTPRequest& req;
  std::uint64_t maxHeld = 0;
  bool eventStreamAsked = false;
  std::optional<protocol::HTTPResponse> head;    // set once the answer started streaming
  std::chrono::steady_clock::time_point headAt;  // when it did
  std::optional<Spool> held;                     // the body of an answer without a length
  bool tooLarge = false;                         // that body went past `maxHeld`
  std::optional<Error> failed;

  bool start(int status, const http::HeaderMap& headers) {
    if (!accepts(status, headers)) return false;
    takeHead(status, headers);
    if (auto st = stream.start(*head); !st) failed = std::move(st.error());
    return true;  // even after a failure: the body is then refused at once, not held
  }
  bool hold(int status, const http::HeaderMap& headers) {
    if (!accepts(status, headers)) return false;
    takeHead(status, headers);
    held.emplace(kHeldInMemory);
    return true;
  }
  bool part(std::string_view bytes) {
    if (failed) return false;
    if (held && held->size() + bytes.size() > maxHeld) {
      tooLarge = true;
      return false;
    }
    if (auto st = held ? held->append(bytes) : stream.part(bytes); !st) {
      failed = std::move(st.error());
      return false;
    }
    return true;
  }

  // How the exchange ended, once the answer streamed.
  Forwarded ended(Result<protocol::HTTPResponse>& resp) {
    Forwarded f = answered(std::move(*head), Outcome::Relayed);
    f.streamed = true;
    f.headAt = headAt;
    if (failed) {
      f.streamError = std::move(failed);
    } else if (!resp) {
      f.cut = true;
      f.cause = resp.error().message();
    }
    return f;
  }

  // Passes on a held answer that ended whole.
  Forwarded passHeld() {
    Forwarded f = answered(*head, Outcome::Relayed);
    f.streamed = true;
    f.headAt = headAt;
    auto st = stream.start(*head);
    while (st && !held->empty()) {
      auto block = held->front(kPassBlock);
      if (!block) {
        st = fail(std::move(block.error()));
        break;
      }
      st = stream.part(*block);
      held->pop();
    }
    held.reset();
    if (!st) f.streamError = std::move(st.error());
    return f;
  }

 private:
  static constexpr std::size_t kPassBlock = 256 << 10;

  bool accepts(int status, const http::HeaderMap& headers) const {
    return status != 101 && !(eventStreamAsked && isEventStream(status, headers));
  }
  void takeHead(int status, const http::HeaderMap& headers) {
    headAt = std::chrono::steady_clock::now();
    head.emplace();
    head->RequestID = req.RequestID;
    head->Status = status;
    head->Headers = headers;
    publicHeaders(head->Headers, target, req.Host);
  }
};

// The agent's own answer for an exchange with the local service that failed with `err`.
Forwarded failedExchange(const Context& ctx, const std::string& requestId, const Error& err) {
  if (err.is(ErrorKind::Timeout) && !ctx.done()) {
    return madeUp(requestId, Outcome::TimedOut, 504,
                  "504 Gateway Timeout: the local service did not answer in time\n", err.message());
  }
  if (err.is(ErrorKind::TooLarge)) {
    return madeUp(requestId, Outcome::AnswerTooLarge, 502,
                  "502 Bad Gateway: the local service's answer is larger than this tunnel carries\n",
                  err.message());
  }
  return madeUp(requestId, Outcome::Unreachable, 502,
                "502 Bad Gateway: the local service could not be reached\n", err.message());
}

// How a bounded forwarding ended, from the exchange's result and what the answer's stream saw.
Forwarded ended(const Context& ctx, const protocol::HTTPRequest& req, const Limits& limits,
                Result<protocol::HTTPResponse>& resp, std::optional<Passing>& passing, const Ending& ending,
                const EventPiece& piece) {
  if (passing && passing->held) {
    if (resp && !passing->failed) return passing->passHeld();
    passing->held.reset();
    if (passing->tooLarge) {
      return madeUp(req.RequestID, Outcome::AnswerTooLarge, 502,
                    "502 Bad Gateway: the local service's answer is larger than this tunnel carries\n",
                    "answer body larger than " + std::to_string(limits.maxBody) + " bytes");
    }
    if (passing->failed) resp = fail(std::move(*passing->failed));  // the file could not be written
  } else if (passing && passing->head) {
    return passing->ended(resp);
  }
  if (!resp) return failedExchange(ctx, req.RequestID, resp.error());
  if (ending.switched) {
    return answered(std::move(*resp), Outcome::UpgradeNotCarried, "the local service switched protocols");
  }
  if (!ending.endedEarly) return answered(std::move(*resp), Outcome::Relayed);
  resp->Body.resize(piece.boundary());
  if (auto cl = resp->Headers.find("Content-Length"); cl != resp->Headers.end()) {
    cl->second = {std::to_string(resp->Body.size())};
  }
  return answered(std::move(*resp), Outcome::EventStreamPiece);
}

}  // namespace

Forwarded forwardBounded(const Context& ctx, const std::string& target, const protocol::HTTPRequest& req,
                         const Limits& limits, bool requestBodyOverLimit, AnswerStream* stream,
                         Upload* upload) {
  if (upload == nullptr && (requestBodyOverLimit || req.Body.size() > limits.maxBody)) {
    return madeUp(req.RequestID, Outcome::RequestTooLarge, 413,
                  "413 Content Too Large: the request body is larger than this tunnel accepts\n",
                  "request body larger than " + std::to_string(limits.maxBody) + " bytes");
  }
  http::Request options;
  const auto start = Clock::now();
  http::BodySource source;
  if (upload != nullptr) {
    // An upload may take longer than the time limit: the limit bounds each pause in it instead.
    source.length = upload->length();
    source.read = [upload](char* data, std::size_t size) { return upload->take(data, size); };
    source.pauseLimit = limits.timeout;
    options.source = &source;
  } else if (limits.timeout.count() > 0) {
    options.deadline = start + limits.timeout;
  }
  options.maxBody = limits.maxBody;
  EventPiece piece;
  http::HeaderMap identityHeaders;
  if (asksForEventStream(req)) {
    identityHeaders = withIdentityEncoding(req.Headers);
    options.headers = &identityHeaders;
    options.endEarly = [&](int status, const http::HeaderMap& headers, std::string_view body) {
      return piece.ends(status, headers, body);
    };
  }
  std::optional<Passing> passing;
  http::StreamedBody streamed;
  if (stream != nullptr) {
    passing.emplace(*stream, target, req, limits.maxBody, asksForEventStream(req));
    streamed.start = [&](int status, const http::HeaderMap& headers) {
      return passing->start(status, headers);
    };
    streamed.hold = [&](int status, const http::HeaderMap& headers) {
      return passing->hold(status, headers);
    };
    streamed.part = [&](std::string_view bytes) { return passing->part(bytes); };
    streamed.pauseLimit = limits.timeout;
    options.stream = &streamed;
  }
  Ending ending;
  std::optional<inspector::HeaderLines> sent;
  auto resp = exchange(ctx, target, req, std::move(options), &ending, &sent);
  auto f = ended(ctx, req, limits, resp, passing, ending, piece);
  f.sentHeaders = std::move(sent);
  return f;
}

inspector::ExchangeOutcome outcomeOf(const Forwarded& f) {
  using Kind = inspector::ExchangeOutcome::Kind;
  switch (f.outcome) {
    case Outcome::Relayed: return {};
    case Outcome::EventStreamPiece: return {Kind::StreamPiece, 0, {}};
    case Outcome::Unreachable:
    case Outcome::AnswerTooLarge:
    case Outcome::TimedOut:
    case Outcome::RequestTooLarge:
    case Outcome::UpgradeNotCarried: break;
  }
  return {Kind::AgentError, static_cast<int>(f.response.Status), f.cause};
}

std::string publicLocation(std::string_view location, std::string_view target, std::string_view publicHost) {
  auto base = http::parse(target);
  if (publicHost.empty() || !base || base->scheme.empty()) return std::string(location);
  const auto defaultPort = [](std::string_view scheme) { return scheme == "https" ? "443" : "80"; };
  const std::string& scheme = base->scheme;
  std::string_view rest = location;
  if (rest.size() < scheme.size() + 3 || !ascii::iequals(rest.substr(0, scheme.size()), scheme) ||
      rest.substr(scheme.size(), 3) != "://") {
    return std::string(location);
  }
  rest.remove_prefix(scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return std::string(location);  // user information
  std::string_view host = authority;
  std::string_view port;
  const auto close = authority.rfind(']');
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const std::string_view targetPort = base->port.empty() ? defaultPort(scheme) : std::string_view(base->port);
  if ((port.empty() ? defaultPort(scheme) : port) != targetPort) return std::string(location);
  if (!isLoopbackHost(host)) return std::string(location);
  std::string out = "//";
  out.append(publicHost).append(rest);
  return out;
}

namespace {

// The target's scheme, user information, host and port; the relayed path and query.
std::string requestUrl(const http::Url& base, const protocol::HTTPRequest& req) {
  std::string out;
  out.reserve(base.host.size() + base.rawUserinfo.size() + req.Path.size() + req.Query.size() + 16);
  if (!base.scheme.empty()) out.append(base.scheme).append(":");
  if (base.hasAuthority) {
    out.append("//");
    if (base.hasUser) out.append(base.rawUserinfo).append("@");
    out.append(base.hostPort());
  }
  if (base.hasAuthority && !req.Path.starts_with("/")) out.push_back('/');
  out.append(net::escapePath(req.Path));
  if (!req.Query.empty()) out.append("?").append(req.Query);
  return out;
}

// The client's error under the step that failed: the request could not be formed, the answer's
// body could not be read, or the exchange failed.
Error forwardError(Error err) {
  if (const Error* built = http::findKind(err, ErrorKind::BuildRequest)) {
    return Error::wrap("build request", *built);
  }
  if (const Error* body = http::findKind(err, ErrorKind::ResponseBody)) {
    return Error::wrap("read response body", *body);
  }
  return Error::wrap("forward request", std::move(err));
}

Forwarded madeUp(const std::string& requestId, Outcome outcome, int status, std::string_view text,
                 std::string cause) {
  Forwarded f;
  f.response.RequestID = requestId;
  f.response.Status = status;
  f.response.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
  f.response.Body = std::string(text);
  f.outcome = outcome;
  f.cause = std::move(cause);
  return f;
}

protocol::HTTPResponse upgradeNotCarried(const std::string& requestId) {
  protocol::HTTPResponse resp;
  resp.RequestID = requestId;
  resp.Status = kUpgradeNotCarriedStatus;
  resp.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
  resp.Body = "protocol upgrades are not carried through this tunnel\n";
  return resp;
}

}  // namespace

}  // namespace ravesk::embeddedagent
