/*
 * Maps requests on the local control API to the inspector's answers by the segments of their path.
 * A path that is not the inspector's yields nullopt; under "/local" the origin check comes before
 * the method is judged or a record is read. The named routes are tried first, and what is left of
 * the path is then read as a sequence number. Answers are built from copies or shared pointers
 * taken from the `Recorder`, so its lock is not held while JSON, a HAR log or a command is
 * written.
 */
#include "inspector/inspector.hpp"

#include <charconv>

#include "base/text.hpp"
#include "inspector/curl_command.hpp"
#include "inspector/exchange_json.hpp"
#include "inspector/exchange_view.hpp"
#include "inspector/har.hpp"

namespace ravesk::inspector {

namespace {

// The value of parameter `name` in `query` (with its "?", or empty), or nullopt.
std::optional<std::string_view> queryParam(std::string_view query, std::string_view name) {
  // The first character is dropped unchecked, so a non-empty query has to come with its "?". When
  // a name occurs twice, the first one with a "=" wins. The value comes back still
  // percent-encoded, as a view into `query`.
  for (auto rest = query.empty() ? query : query.substr(1); !rest.empty();) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The length test keeps the index in range, and the "=" test rejects longer names: for
    // "after", "after=12" gives "12", while "afterwards=1" has a "w" at index 5 and is passed
    // over. A bare "after" counts as absent.
    if (param.size() > name.size() && param.starts_with(name) && param[name.size()] == '=')
      return param.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Credentials are hidden unless the query asks for them with "credentials=shown".
bool revealed(std::string_view query) { return queryParam(query, "credentials") == "shown"; }

// The number has to fill the whole string: "12" passes, while "12a", "-1", the empty string and a
// value too large for 64 bits all give nullopt.
std::optional<std::uint64_t> parseSeq(std::string_view s) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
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
    // Plus signs are turned into blanks before the percent decoding, so that an encoded plus
    // survives: "a+b%2Bc" becomes "a b+c".
    for (auto& c : filter) c = c == '+' ? ' ' : c;
    filter = text::percentDecodeLenient(filter);
  }
  auto records = rec.list(after);
  if (!filter.empty()) std::erase_if(records, [&](const auto& x) { return !matchesFilter(*x, filter); });
  // `latest` describes the whole store, not the selection. With after=12 and nothing newer,
  // `records` is empty and `latest` is still 12, hence the second, unrestricted listing when the
  // first was narrowed.
  const auto all = after == 0 && filter.empty() ? records : rec.list(0);
  ListView view;
  view.latest = all.empty() ? 0 : all.front()->seq;
  view.recording = rec.recording();
  view.inFlight = rec.inFlight();
  view.records = std::move(records);
  return jsonAnswer(listJson(view, std::chrono::system_clock::now()));
}

}  // namespace

std::optional<ApiResponse> handleInspector(const InspectorSettings& settings, const TargetLookup& targetOf,
                                           const ApiRequest& req, const std::vector<std::string>& segments,
                                           std::string_view query) {
  const auto& s = segments;
  if (s.size() == 1 && s[0].empty()) {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    ApiResponse r = privateAnswer("text/html; charset=utf-8", std::string(inspectorPage()));
    // Script and style are allowed inline because the page is a single document; its own requests
    // may go only to the origin that served it, and no other site can frame it.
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
      // The listing that follows is normally empty with a `latest` of 0, although the numbering
      // itself does not start over.
      settings.recorder->clear();
      return list(rec, "");
    }
    if (req.method != "GET") return textResponse(405, "method not allowed");
    return list(rec, query);
  }
  // Pausing and resuming: the list as it then stands is the answer.
  if (s.size() == 3 && (s[2] == "pause" || s[2] == "resume")) {
    if (req.method != "POST") return textResponse(405, "method not allowed");
    // `setPaused` would leave `Off` as it is without saying so, so the case is answered here.
    if (rec.recording() == Recording::Off)
      return textResponse(409, std::string("recording is off for this run (") + kRecordingVariable + "=off)");
    settings.recorder->setPaused(s[2] == "pause");
    return list(rec, "");
  }
  // A request in progress: what has come of it so far.
  if (s.size() == 4 && s[2] == "in-progress") {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    const auto ticket = parseSeq(s[3]);
    // A ticket that is no number is answered like one whose request has finished.
    const auto f = ticket ? rec.inFlight(*ticket) : std::nullopt;
    if (!f) return textResponse(404, "request " + s[3] + " is no longer in progress");
    return jsonAnswer(
        inFlightJson(*f, settings.serverScheme, revealed(query), std::chrono::system_clock::now()));
  }
  // At least three segments are left here, so `s[2]` exists. A path such as "requests/pause/x"
  // also gets this far and fails as a number.
  const auto seq = parseSeq(s[2]);
  if (!seq || s.size() > 4 || (s.size() == 4 && s[3] != "replay" && s[3] != "curl"))
    return textResponse(404, "404 page not found");
  // The shared pointer keeps the exchange alive for the rest of the call, even if it is cleared or
  // pushed out meanwhile.
  const auto x = rec.find(*seq);
  if (!x) return textResponse(404, "no exchange " + s[2] + ": it was never recorded or has been dropped");
  if (s.size() == 3) {
    if (req.method != "GET") return textResponse(405, "method not allowed");
    return jsonAnswer(exchangeJson(*x, settings.serverScheme, revealed(query)));
  }
  if (s[3] == "curl") {
    // The request as a command, its whole body read back from disk when it was kept there.
    if (req.method != "GET") return textResponse(405, "method not allowed");
    const auto reveal = revealed(query);
    auto cmd =
        curlCommand(*x, shownHeaders(x->requestHeaders, reveal), publicUrl(*x, settings.serverScheme).url);
    if (!cmd) return textResponse(409, "exchange " + s[2] + ": " + cmd.error().message());
    return privateAnswer("text/plain; charset=utf-8", std::move(*cmd));
  }
  // Only "replay" can be the fourth segment by now. `req.body` is the body of this API call, not
  // that of the recorded request.
  if (req.method != "POST") return textResponse(405, "method not allowed");
  return replay(ReplayPath{*settings.recorder, settings.forward, targetOf, settings.serverScheme}, *x,
                req.body, revealed(query));
}

}  // namespace ravesk::inspector
