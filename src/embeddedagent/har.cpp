/*
 * Writes recorded exchanges as one HAR 1.2 JSON document, returned as a string. A single writer is
 * passed down from the log object to each entry and on to the helpers for headers, query and
 * bodies. Each helper adds its piece at the writer's current position, so the order of calls is
 * the order of the output, and every begin needs its matching end. The helpers keep no state of
 * their own.
 */
#include "embeddedagent/har.hpp"

#include <boost/beast/http/status.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "embeddedagent/inspector.hpp"
#include "json/writer.hpp"

namespace ravesk::embeddedagent {

namespace {

// Writes one object per value, not per name: a header held with two values, such as two
// `Set-Cookie` lines, gives two entries with the same name.
void nameValues(json::Writer& w, const protocol::HeaderMap& headers) {
  w.beginArray();
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      w.beginObject();
      w.key("name");
      w.string(name);
      w.key("value");
      w.string(v);
      w.endObject();
    }
  }
  w.endArray();
}

// Splits at '&' first and decodes each piece afterwards, so an escaped '&' or '=' stays inside its
// name or value. For "a=1&&b&c=x%2By+z" the entries are a="1", b="" and c="x+y z"; the empty piece
// is skipped.
void queryString(json::Writer& w, std::string_view query) {
  w.beginArray();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    const auto decode = [](std::string_view s) {
      std::string plus(s);
      // Plus signs become spaces before the percent-decoding; the other way round, a "%2B" would
      // end up as a space too.
      for (auto& c : plus) c = c == '+' ? ' ' : c;
      return text::percentDecodeLenient(plus);
    };
    w.beginObject();
    w.key("name");
    w.string(decode(param.substr(0, eq)));
    w.key("value");
    w.string(eq == std::string_view::npos ? std::string() : decode(param.substr(eq + 1)));
    w.endObject();
  }
  w.endArray();
}

std::string cutComment(const KeptBody& body) {
  if (!body.cut()) return "";
  return "body cut: the first " + std::to_string(body.bytes.size()) + " of " + std::to_string(body.size) +
         " bytes were kept";
}

// A body as HAR's "text": as it is when it is UTF-8, else in base64 with `encodingKey` saying so;
// a cut body is marked in a comment.
void bodyText(json::Writer& w, const KeptBody& body, std::string_view encodingKey) {
  w.key("text");
  // A text body cut in the middle of a multi-byte character is no longer valid UTF-8 and so goes
  // out as base64.
  if (utf8::isValid(body.bytes)) {
    w.string(body.bytes);
  } else {
    w.base64(body.bytes);
    w.key(encodingKey);
    w.string("base64");
  }
  if (body.cut()) {
    w.key("comment");
    w.string(cutComment(body));
  }
}

void harEntry(json::Writer& w, const Exchange& x, std::string_view serverScheme) {
  const auto mime = [](const protocol::HeaderMap& h) {
    const auto* v = firstHeader(h, "Content-Type");
    return v ? *v : std::string();
  };
  // Integer division drops the remainder: a count of 1999 gives 1, and anything under 1000 gives
  // 0.
  const auto ms = x.duration.count() / 1000;
  w.beginObject();
  w.key("startedDateTime");
  w.string(formatTime(x.arrived));
  w.key("time");
  w.integer(ms);

  w.key("request");
  w.beginObject();
  w.key("method");
  w.string(x.method);
  w.key("url");
  w.string(publicUrl(x, serverScheme).url);
  w.key("httpVersion");
  w.string("HTTP/1.1");
  // Left empty here and in the response; cookie lines that were recorded appear under "headers".
  w.key("cookies");
  w.beginArray();
  w.endArray();
  w.key("headers");
  nameValues(w, x.requestHeaders);
  w.key("queryString");
  queryString(w, x.query);
  if (x.requestBody.size > 0) {
    w.key("postData");
    w.beginObject();
    w.key("mimeType");
    w.string(mime(x.requestHeaders));
    w.key("params");
    w.beginArray();
    w.endArray();
    // The format has no encoding for request bodies: bytes that are not text go as base64, said so
    // in a custom field.
    bodyText(w, x.requestBody, "_encoding");
    w.endObject();
  }
  w.key("headersSize");
  // In HAR, -1 means that the size is not available.
  w.integer(-1);
  w.key("bodySize");
  // The body's full size, which for a cut body is more than the bytes written as its text.
  w.integer(static_cast<std::int64_t>(x.requestBody.size));
  w.endObject();

  w.key("response");
  w.beginObject();
  w.key("status");
  w.integer(x.status);
  w.key("statusText");
  // A status that Beast does not know yields "<unknown-status>", which is written as an empty text
  // instead.
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(x.status));
  w.string(reason == "<unknown-status>" ? std::string_view()
                                        : std::string_view(reason.data(), reason.size()));
  w.key("httpVersion");
  w.string("HTTP/1.1");
  w.key("cookies");
  w.beginArray();
  w.endArray();
  w.key("headers");
  nameValues(w, x.responseHeaders);
  w.key("content");
  w.beginObject();
  w.key("size");
  w.integer(static_cast<std::int64_t>(x.responseBody.size));
  w.key("mimeType");
  w.string(mime(x.responseHeaders));
  bodyText(w, x.responseBody, "encoding");
  w.endObject();
  w.key("redirectURL");
  const auto* location = firstHeader(x.responseHeaders, "Location");
  w.string(location ? *location : "");
  w.key("headersSize");
  w.integer(-1);
  w.key("bodySize");
  w.integer(static_cast<std::int64_t>(x.responseBody.size));
  w.endObject();

  w.key("cache");
  w.beginObject();
  w.endObject();
  w.key("timings");
  w.beginObject();
  w.key("send");
  // The whole duration is put under "wait", so that the three timings add up to the entry's
  // "time".
  w.integer(0);
  w.key("wait");
  w.integer(ms);
  w.key("receive");
  w.integer(0);
  w.endObject();
  if (x.replayOf) {
    w.key("comment");
    w.string("replay of exchange " + std::to_string(*x.replayOf));
  }
  w.endObject();
}

}  // namespace

// Expects `records` newest first, since it walks them backwards, and without null pointers, since
// each is dereferenced unchecked. No records give an empty "entries" array.
std::string harLog(const std::vector<std::shared_ptr<const Exchange>>& records,
                   std::string_view serverScheme) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("log");
  w.beginObject();
  w.key("version");
  w.string("1.2");
  w.key("creator");
  w.beginObject();
  w.key("name");
  w.string("ravesk-dorl");
  w.key("version");
  w.string(RAVESK_VERSION);
  w.endObject();
  w.key("entries");
  w.beginArray();
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    harEntry(w, **it, serverScheme);  // oldest first
  w.endArray();
  w.endObject();
  w.endObject();
  return out;
}

}  // namespace ravesk::embeddedagent
