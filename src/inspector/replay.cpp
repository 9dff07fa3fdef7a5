#include "inspector/replay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange_json.hpp"
#include "inspector/exchange_view.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"

namespace ravesk::inspector {

namespace {

using ascii::iequals;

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

// A value that notes whether the edit gave it.
template <class Inner>
class Given final : public json::Target {
 public:
  Given(std::string& out, bool& given) : inner_(out), given_(given) {}
  Result<void> begin(json::Kind kind) override {
    given_ = true;
    return inner_.begin(kind);
  }
  Result<void> stringPart(std::string_view s) override { return inner_.stringPart(s); }
  Result<void> stringEnd() override { return inner_.stringEnd(); }
  void textBound(std::size_t bytes) override { inner_.textBound(bytes); }

 private:
  Inner inner_;
  bool& given_;
};

struct Edit {
  std::string method;
  std::string target;  // path and query
  protocol::HeaderMap headers;
  std::string body;
  bool bodyGiven = false;
  std::string head{};  // the request line and header lines as text, replacing the three above
  bool headGiven = false;
  std::string bodyText{};  // the body as text, taken as it is
  bool textGiven = false;
};

// "body" is base64 (any bytes, such as a file's); "bodyText" is text sent as it is.
constexpr std::array<std::string_view, 6> kEditKeys = {"method", "path", "headers",
                                                       "body",   "head", "bodyText"};
struct EditTarget final : json::FieldsTarget {
  explicit EditTarget(Edit& e)
      : FieldsTarget("an edited request", kEditKeys,
                     json::fields(std::make_unique<json::StringTarget>(e.method),
                                  std::make_unique<json::StringTarget>(e.target),
                                  std::make_unique<ReplacedHeaders>(e.headers),
                                  std::make_unique<Given<json::BytesTarget>>(e.body, e.bodyGiven),
                                  std::make_unique<Given<json::StringTarget>>(e.head, e.headGiven),
                                  std::make_unique<Given<json::StringTarget>>(e.bodyText, e.textGiven))) {}
};

bool isToken(std::string_view s) {
  return !s.empty() && s.find_first_of(" \t\r\n:()<>@,;\\\"/[]?={}") == std::string_view::npos &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The request line ("PUT /path?q HTTP/1.1", the version optional) and header lines of `head`, one
// per line (CRLF or LF), in place of the edit's method, target and headers.
Result<void> readHead(std::string_view head, Edit& edit) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= head.size();) {
    auto end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return fail("head: want a request line such as \"GET /path HTTP/1.1\"");
  const auto first = lines.front();
  const auto sp = first.find(' ');
  if (sp == std::string_view::npos || !isToken(first.substr(0, sp)))
    return fail("head: want a request line such as \"GET /path HTTP/1.1\", not " + text::quote(first));
  auto target = first.substr(sp + 1);
  if (const auto version = target.rfind(" HTTP/"); version != std::string_view::npos)
    target = target.substr(0, version);
  edit.method = std::string(first.substr(0, sp));
  edit.target = std::string(target);
  edit.headers.clear();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    const auto name = colon == std::string_view::npos ? std::string_view() : lines[i].substr(0, colon);
    if (!isToken(name))
      return fail("head line " + std::to_string(i + 1) + ": want \"Name: value\", not " +
                  text::quote(lines[i]));
    auto value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    edit.headers[std::string(name)].emplace_back(value);
  }
  return {};
}

// `target` with every byte that may not stand in a request-target as it is (a space, a control
// character, a byte past ASCII, and such as '"', '<' or '#') percent-encoded; escapes already there
// stay as they are. Apps answer 400, without a word, to a raw one.
std::string escapedRequestTarget(std::string_view target) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?%[]";
  std::string out;
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kAllowed.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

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

// The request that replays `original` as `edit` gives it, framed for its (whole) body.
protocol::HTTPRequest replayedRequest(const Exchange& original, Edit&& edit) {
  protocol::HTTPRequest req;
  req.RequestID = "replay-" + std::to_string(original.seq);
  req.Host = original.host;
  req.Method = std::move(edit.method);
  // Relayed paths are decoded; forwarding escapes them again.
  edit.target = escapedRequestTarget(edit.target);
  const auto q = edit.target.find('?');
  req.Path = text::percentDecodeLenient(std::string_view(edit.target).substr(0, q));
  if (q != std::string::npos) req.Query = edit.target.substr(q + 1);
  req.Headers = std::move(edit.headers);
  restoreHidden(req.Headers, original.requestHeaders);
  frameFor(req.Headers, edit.body.size());
  req.Body = std::move(edit.body);
  return req;
}

// Sends `req` to `target` and makes the record of the exchange, a replay of `original`.
Exchange forwardReplay(const ReplayPath& path, const std::string& target, const Exchange& original,
                       const protocol::HTTPRequest& req) {
  Exchange x;
  x.replayOf = original.seq;
  x.arrived = std::chrono::system_clock::now();
  x.host = req.Host;
  x.method = req.Method;
  x.path = req.Path;
  x.query = req.Query;
  x.requestHeaders = req.Headers;
  const auto ring = path.recorder.ring();
  x.requestBody = keepBody(std::string_view(req.Body), ring);
  const auto started = std::chrono::steady_clock::now();
  auto answer = path.forward(target, req);
  completeRecord(
      x, std::move(answer.response), std::move(answer.outcome),
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started),
      ring);
  x.sentToApp = std::move(answer.sent);
  return x;
}

}  // namespace

ApiResponse replay(const ReplayPath& path, const Exchange& original, std::string_view body, bool reveal) {
  // The edit starts as the original: what it leaves out stays as it was. Its path is in the escaped
  // form the app received, so that an escaped "?" or "/" stays part of the path.
  Edit edit{original.method, escapedTarget(original), original.requestHeaders, {}, false};
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    EditTarget binder(edit);
    if (auto st = json::read(body, binder, json::Mode::WholeDocument); !st)
      return textResponse(400, "invalid edited request: " + st.error().message());
    if (edit.headGiven) {
      if (auto st = readHead(edit.head, edit); !st)
        return textResponse(400, "invalid edited request: " + st.error().message());
    }
    if (edit.textGiven) {
      if (edit.bodyGiven) return textResponse(400, "invalid edited request: give body or bodyText, not both");
      edit.body = std::move(edit.bodyText);
      edit.bodyGiven = true;
    }
  }
  if (!edit.bodyGiven) {
    // The body as it came, read back from disk when it was kept there; never only its first bytes.
    auto whole = wholeBody(original.requestBody);
    if (!whole) {
      return textResponse(409, "exchange " + std::to_string(original.seq) + " cannot be replayed: " +
                                   whole.error().message() + "; give a body to replay it edited");
    }
    edit.body = std::move(*whole);
  }
  if (edit.method.empty() || edit.target.empty() || edit.target.front() != '/')
    return textResponse(400, "invalid edited request: want a method and a path that starts with /");
  const auto target = path.targetOf(original.host);
  if (!target) {
    return textResponse(409, "exchange " + std::to_string(original.seq) + " cannot be replayed: " +
                                 text::quote(original.host) + " is no longer exposed");
  }
  if (!path.forward) return textResponse(501, "replay is not available");

  const auto req = replayedRequest(original, std::move(edit));
  const auto x = forwardReplay(path, *target, original, req);
  // While recording is paused or off the replay is answered without a number.
  const auto seq = path.recorder.record(x);
  const auto stored = seq == 0 ? nullptr : path.recorder.find(seq);
  return jsonAnswer(exchangeJson(stored ? *stored : x, path.serverScheme, reveal));
}

}  // namespace ravesk::inspector
