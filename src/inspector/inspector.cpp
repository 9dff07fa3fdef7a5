#include "embeddedagent/inspector.hpp"

#include <array>
#include <charconv>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "embeddedagent/body_decoding.hpp"
#include "embeddedagent/curl_command.hpp"
#include "embeddedagent/exchange_view.hpp"
#include "embeddedagent/har.hpp"
#include "embeddedagent/local_api.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

namespace {

using ascii::iequals;

// Answers that show recorded requests, which may hold secrets: never cached, never framed.
ApiResponse privateAnswer(std::string contentType, std::string body) {
  ApiResponse r;
  r.headers = {{"Content-Type", std::move(contentType)},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"}};
  r.body = std::move(body);
  return r;
}

ApiResponse jsonAnswer(std::string body) {
  body.push_back('\n');
  return privateAnswer("application/json", std::move(body));
}

// The value of parameter `name` in `query` (with its "?", or empty), or nullopt.
std::optional<std::string_view> queryParam(std::string_view query, std::string_view name) {
  for (auto rest = query.empty() ? query : query.substr(1); !rest.empty();) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (param.size() > name.size() && param.starts_with(name) && param[name.size()] == '=')
      return param.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Credentials are hidden unless the query asks for them with "credentials=shown".
bool revealed(std::string_view query) { return queryParam(query, "credentials") == "shown"; }

std::optional<std::uint64_t> parseSeq(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

void writeHeaders(json::Writer& w, const protocol::HeaderMap& headers) {
  w.beginObject();
  for (const auto& [name, values] : headers) {
    w.key(name);
    w.beginArray();
    for (const auto& v : values) w.string(v);
    w.endArray();
  }
  w.endObject();
}

void writeOutcome(json::Writer& w, const ExchangeOutcome& o) {
  w.beginObject();
  w.key("kind");
  switch (o.kind) {
    case ExchangeOutcome::Kind::Relayed: w.string("relayed"); break;
    case ExchangeOutcome::Kind::AgentError:
      w.string("agentError");
      w.key("status");
      w.integer(o.status);
      w.key("cause");
      w.string(o.cause);
      break;
    case ExchangeOutcome::Kind::StreamPiece: w.string("streamPiece"); break;
  }
  w.endObject();
}

// What the list shows of an exchange.
void writeSummary(json::Writer& w, const Exchange& x) {
  w.key("seq");
  w.integer(static_cast<std::int64_t>(x.seq));
  if (x.replayOf) {
    w.key("replayOf");
    w.integer(static_cast<std::int64_t>(*x.replayOf));
  }
  w.key("time");
  w.string(formatTime(x.arrived));
  w.key("waitedUs");
  w.integer(x.waited.count());
  w.key("durationUs");
  w.integer(x.duration.count());
  w.key("host");
  w.string(x.host);
  w.key("method");
  w.string(x.method);
  w.key("path");
  w.string(x.path);
  w.key("query");
  w.string(x.query);
  w.key("target");
  w.string(escapedTarget(x));
  w.key("status");
  w.integer(x.status);
  w.key("requestSize");
  w.integer(static_cast<std::int64_t>(x.requestBody.size));
  w.key("responseSize");
  w.integer(static_cast<std::int64_t>(x.responseBody.size));
  w.key("contentType");
  const auto* type = firstHeader(x.responseHeaders, "Content-Type");
  w.string(type ? *type : "");
  w.key("outcome");
  writeOutcome(w, x.outcome);
}

// A message's headers as shown and its body as kept; a body under a content encoding also comes
// decoded, or with the reason it could not be.
void writeMessage(json::Writer& w, const protocol::HeaderMap& headers, const KeptBody& body, bool reveal) {
  w.beginObject();
  w.key("headers");
  writeHeaders(w, shownHeaders(headers, reveal));
  w.key("body");
  w.base64(body.bytes);
  w.key("bodySize");
  w.integer(static_cast<std::int64_t>(body.size));
  w.key("bodyCut");
  w.boolean(body.cut());
  if (auto d = decodeBody(body, headers); !d.encoding.empty()) {
    w.key("decoded");
    w.beginObject();
    w.key("encoding");
    w.string(d.encoding);
    if (d.error.empty()) {
      w.key("body");
      w.base64(d.bytes);
      w.key("cut");
      w.boolean(d.cut);
    } else {
      w.key("error");
      w.string(d.error);
    }
    w.endObject();
  }
  w.endObject();
}

std::string exchangeJson(const Exchange& x, std::string_view serverScheme, bool reveal) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeSummary(w, x);
  const auto url = publicUrl(x, serverScheme);
  w.key("publicURL");
  w.string(url.url);
  w.key("schemeSource");
  w.string(url.schemeSource);
  w.key("credentials");
  w.string(reveal ? "shown" : "hidden");
  w.key("curl");
  w.string(curlCommand(x, shownHeaders(x.requestHeaders, reveal), url.url));
  w.key("request");
  writeMessage(w, x.requestHeaders, x.requestBody, reveal);
  w.key("response");
  writeMessage(w, x.responseHeaders, x.responseBody, reveal);
  w.endObject();
  return out;
}

ApiResponse list(const Recorder& rec, std::string_view query) {
  std::uint64_t after = 0;
  // The query's parameters: "after" a number, and a "filter" (see `matchesFilter`).
  if (const auto a = queryParam(query, "after")) {
    const auto n = parseSeq(*a);
    if (!n) return textResponse(400, "after: want a sequence number, such as after=12");
    after = *n;
  }
  std::string filter;
  if (const auto f = queryParam(query, "filter")) {
    filter = std::string(*f);
    for (auto& c : filter) c = c == '+' ? ' ' : c;
    filter = text::percentDecodeLenient(filter);
  }
  auto records = rec.list(after);
  if (!filter.empty()) std::erase_if(records, [&](const auto& x) { return !matchesFilter(*x, filter); });
  const auto all = after == 0 && filter.empty() ? records : rec.list(0);
  std::string out;
  json::Writer w(out);
  w.beginObject();
  // The newest number, also when nothing is new: a page that remembers a larger one (from before
  // the agent restarted) knows to start over.
  w.key("latest");
  w.integer(all.empty() ? 0 : static_cast<std::int64_t>(all.front()->seq));
  w.key("recording");
  switch (rec.recording()) {
    case Recording::On: w.string("on"); break;
    case Recording::Paused: w.string("paused"); break;
    case Recording::Off: w.string("off"); break;
  }
  // The requests being forwarded, oldest first, with the time they have taken so far.
  w.key("inFlight");
  w.beginArray();
  const auto now = std::chrono::system_clock::now();
  for (const auto& f : rec.inFlight()) {
    Exchange shown;
    shown.path = f.path;
    shown.query = f.query;
    w.beginObject();
    w.key("ticket");
    w.integer(static_cast<std::int64_t>(f.ticket));
    w.key("time");
    w.string(formatTime(f.arrived));
    w.key("elapsedUs");
    w.integer(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(now - f.arrived).count()));
    w.key("host");
    w.string(f.host);
    w.key("method");
    w.string(f.method);
    w.key("target");
    w.string(escapedTarget(shown));
    w.endObject();
  }
  w.endArray();
  w.key("requests");
  w.beginArray();
  for (const auto& x : records) {
    w.beginObject();
    writeSummary(w, *x);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return jsonAnswer(std::move(out));
}

// ---- replay ----

// A header map that the edit replaces as a whole when it gives one.
class ReplacedHeaders final : public json::Target {
 public:
  explicit ReplacedHeaders(protocol::HeaderMap& out) : out_(out), inner_(out) {}
  Result<void> begin(json::Kind kind) override {
    if (kind == json::Kind::Object) out_.clear();
    return inner_.begin(kind);
  }
  Target* member(std::string_view key) override { return inner_.member(key); }
  Result<void> end() override { return inner_.end(); }

 private:
  protocol::HeaderMap& out_;
  json::StringListMapTarget inner_;
};

// A body that notes whether the edit gave one.
class GivenBody final : public json::Target {
 public:
  GivenBody(std::string& out, bool& given) : inner_(out), given_(given) {}
  Result<void> begin(json::Kind kind) override {
    given_ = true;
    return inner_.begin(kind);
  }
  Result<void> stringPart(std::string_view s) override { return inner_.stringPart(s); }
  Result<void> stringEnd() override { return inner_.stringEnd(); }
  void textBound(std::size_t bytes) override { inner_.textBound(bytes); }

 private:
  json::BytesTarget inner_;
  bool& given_;
};

struct Edit {
  std::string method;
  std::string target;  // path and query
  protocol::HeaderMap headers;
  std::string body;
  bool bodyGiven = false;
};

constexpr std::array<std::string_view, 4> kEditKeys = {"method", "path", "headers", "body"};
struct EditTarget final : json::FieldsTarget {
  explicit EditTarget(Edit& e)
      : FieldsTarget("an edited request", kEditKeys,
                     json::fields(std::make_unique<json::StringTarget>(e.method),
                                  std::make_unique<json::StringTarget>(e.target),
                                  std::make_unique<ReplacedHeaders>(e.headers),
                                  std::make_unique<GivenBody>(e.body, e.bodyGiven))) {}
};

// A credential that the edit left as the page showed it (hidden) stands for the recorded value.
void restoreHidden(protocol::HeaderMap& edited, const protocol::HeaderMap& recorded) {
  for (auto& [name, values] : edited) {
    if (!isCredentialHeader(name)) continue;
    for (auto& v : values) {
      for (const auto& [oname, ovalues] : recorded) {
        if (!iequals(oname, name)) continue;
        for (const auto& ov : ovalues) {
          if (v != ov && v == redactedValue(name, ov)) v = ov;
        }
      }
    }
  }
}

// The framing headers of a request as forwarding sends `body`: its length, never a chunked
// coding (the body is whole).
void frameFor(protocol::HeaderMap& headers, std::size_t bodySize) {
  bool hadLength = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->first, "Content-Length") || iequals(it->first, "Transfer-Encoding")) {
      hadLength = hadLength || iequals(it->first, "Content-Length");
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  if (bodySize > 0 || hadLength) headers["Content-Length"] = {std::to_string(bodySize)};
}

ApiResponse replay(const InspectorSettings& settings, const targets& table, const Exchange& original,
                   std::string_view body, bool reveal) {
  // The edit starts as the original: what it leaves out stays as it was. Its path is in the escaped
  // form the app received, so that an escaped "?" or "/" stays part of the path.
  Edit edit{original.method, escapedTarget(original), original.requestHeaders, original.requestBody.bytes,
            false};
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    EditTarget binder(edit);
    if (auto st = json::read(body, binder, json::Mode::WholeDocument); !st)
      return textResponse(400, "invalid edited request: " + st.error().message());
  }
  if (original.requestBody.cut() && !edit.bodyGiven) {
    return textResponse(409, "exchange " + std::to_string(original.seq) + " cannot be replayed: only " +
                                 std::to_string(original.requestBody.bytes.size()) + " of its " +
                                 std::to_string(original.requestBody.size) +
                                 " body bytes were kept; give a body to replay it edited");
  }
  if (edit.method.empty() || edit.target.empty() || edit.target.front() != '/')
    return textResponse(400, "invalid edited request: want a method and a path that starts with /");
  const auto target = table.get(original.host);
  if (!target) {
    return textResponse(409, "exchange " + std::to_string(original.seq) + " cannot be replayed: " +
                                 text::quote(original.host) + " is no longer exposed");
  }
  if (!settings.forward) return textResponse(501, "replay is not available");

  protocol::HTTPRequest req;
  req.RequestID = "replay-" + std::to_string(original.seq);
  req.Host = original.host;
  req.Method = std::move(edit.method);
  // Relayed paths are decoded; forwarding escapes them again.
  const auto q = edit.target.find('?');
  req.Path = text::percentDecodeLenient(std::string_view(edit.target).substr(0, q));
  if (q != std::string::npos) req.Query = edit.target.substr(q + 1);
  req.Headers = std::move(edit.headers);
  restoreHidden(req.Headers, original.requestHeaders);
  frameFor(req.Headers, edit.body.size());
  req.Body = std::move(edit.body);

  Exchange x;
  x.replayOf = original.seq;
  x.arrived = std::chrono::system_clock::now();
  x.host = req.Host;
  x.method = req.Method;
  x.path = req.Path;
  x.query = req.Query;
  x.requestHeaders = req.Headers;
  x.requestBody = keepBody(std::string_view(req.Body));
  const auto started = std::chrono::steady_clock::now();
  auto answer = settings.forward(*target, req);
  completeRecord(
      x, std::move(answer.response), std::move(answer.outcome),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
  // While recording is paused or off the replay is answered without a number.
  const auto seq = settings.recorder->record(x);
  const auto stored = seq == 0 ? nullptr : settings.recorder->find(seq);
  return jsonAnswer(exchangeJson(stored ? *stored : x, settings.serverScheme, reveal));
}

}  // namespace

ExchangeOutcome outcomeOf(const Forwarded& f) {
  switch (f.outcome) {
    case Outcome::Relayed: return {};
    case Outcome::EventStreamPiece: return {ExchangeOutcome::Kind::StreamPiece, 0, {}};
    case Outcome::Unreachable:
    case Outcome::AnswerTooLarge:
    case Outcome::TimedOut:
    case Outcome::RequestTooLarge:
    case Outcome::UpgradeNotCarried: break;
  }
  return {ExchangeOutcome::Kind::AgentError, static_cast<int>(f.response.Status), f.cause};
}

PublicUrl publicUrl(const Exchange& x, std::string_view serverScheme) {
  PublicUrl out;
  std::string scheme;
  if (const auto* proto = firstHeader(x.requestHeaders, "X-Forwarded-Proto")) {
    // A chain of proxies lists the first one's scheme first.
    auto first = std::string_view(*proto).substr(0, proto->find(','));
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    if (iequals(first, "http") || iequals(first, "https")) {
      scheme = ascii::lower(first);
      out.schemeSource = "the request's X-Forwarded-Proto header";
    }
  }
  if (scheme.empty()) {
    scheme = std::string(serverScheme);
    out.schemeSource =
        std::string("the agent server's scheme (") + (serverScheme == "https" ? "wss" : "ws") + ")";
  }
  // The Host header keeps the port the visitor used; the tunnel's host name is the fallback.
  const auto* host = firstHeader(x.requestHeaders, "Host");
  out.url = scheme + "://" + (host ? *host : x.host) + net::escapePath(x.path);
  if (!x.query.empty()) out.url += "?" + x.query;
  return out;
}

std::optional<ApiResponse> handleInspector(const InspectorSettings& settings, const targets& table,
                                           const ApiRequest& req, const std::vector<std::string>& segments,
                                           std::string_view query) {
  const auto& s = segments;
  if (s.size() == 1 && s[0].empty()) {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    ApiResponse r = privateAnswer("text/html; charset=utf-8", std::string(inspectorPage()));
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                           "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'");
    return r;
  }
  if (s.size() < 2 || s[0] != "local" || (s[1] != "requests" && s[1] != "requests.har")) return std::nullopt;
  if (s[1] == "requests.har" && s.size() != 2) return std::nullopt;
  // Everything here shows what went through the tunnel: only to the page itself or a local program.
  if (!fromInspectorPage(req.headers, settings.port)) return textResponse(403, "forbidden");
  const auto& rec = *settings.recorder;

  if (s[1] == "requests.har") {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    auto r = jsonAnswer(harLog(rec.list(), settings.serverScheme, revealed(query)));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"requests.har\"");
    return r;
  }
  if (s.size() == 2) {
    if (req.method == "DELETE") {
      settings.recorder->clear();
      return list(rec, "");
    }
    if (req.method != "GET") return textResponse(405, "method not allowed");
    return list(rec, query);
  }
  // Pausing and resuming: the list as it then stands is the answer.
  if (s.size() == 3 && (s[2] == "pause" || s[2] == "resume")) {
    if (req.method != "POST") return textResponse(405, "method not allowed");
    if (rec.recording() == Recording::Off)
      return textResponse(409, std::string("recording is off for this run (") + kRecordingVariable + "=off)");
    settings.recorder->setPaused(s[2] == "pause");
    return list(rec, "");
  }
  const auto seq = parseSeq(s[2]);
  if (!seq || s.size() > 4 || (s.size() == 4 && s[3] != "replay"))
    return textResponse(404, "404 page not found");
  const auto x = rec.find(*seq);
  if (!x) return textResponse(404, "no exchange " + s[2] + ": it was never recorded or has been dropped");
  if (s.size() == 3) {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    return jsonAnswer(exchangeJson(*x, settings.serverScheme, revealed(query)));
  }
  if (req.method != "POST") return textResponse(405, "method not allowed");
  return replay(settings, table, *x, req.body, revealed(query));
}

}  // namespace ravesk::embeddedagent
