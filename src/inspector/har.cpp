#include "inspector/har.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "inspector/body_decoding.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange_view.hpp"
#include "inspector/form.hpp"
#include "json/writer.hpp"

namespace ravesk::inspector {

namespace {

void nameValues(json::Writer& w, const protocol::HeaderMap& headers, bool reveal) {
  w.beginArray();
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      w.beginObject();
      w.key("name");
      w.string(name);
      w.key("value");
      w.string(reveal ? v : redactedValue(name, v));
      w.endObject();
    }
  }
  w.endArray();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One cookie: "name=value" and, from a Set-Cookie, the attributes HAR names.
void cookie(json::Writer& w, std::string_view text, bool setCookie, bool reveal) {
  const auto semi = text.find(';');
  const auto pair = trim(text.substr(0, semi));
  const auto eq = pair.find('=');
  w.beginObject();
  w.key("name");
  w.string(trim(pair.substr(0, eq)));
  w.key("value");
  w.string(!reveal                        ? kRedacted
           : eq == std::string_view::npos ? std::string_view()
                                          : trim(pair.substr(eq + 1)));
  for (auto rest = setCookie && semi != std::string_view::npos ? text.substr(semi + 1) : std::string_view();
       !rest.empty();) {
    const auto next = rest.find(';');
    const auto attr = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto aeq = attr.find('=');
    const auto key = ascii::lower(trim(attr.substr(0, aeq)));
    const auto value = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
    // (Expires is left out: HAR wants an ISO 8601 time there, the header has an HTTP date.)
    if (key == "path" || key == "domain") {
      w.key(key);
      w.string(value);
    } else if (key == "httponly") {
      w.key("httpOnly");
      w.boolean(true);
    } else if (key == "secure") {
      w.key("secure");
      w.boolean(true);
    }
  }
  w.endObject();
}

// The cookies of a request's Cookie headers or an answer's Set-Cookie headers.
void cookies(json::Writer& w, const protocol::HeaderMap& headers, bool answer, bool reveal) {
  w.beginArray();
  for (const auto& [name, values] : headers) {
    if (!ascii::iequals(name, answer ? "Set-Cookie" : "Cookie")) continue;
    for (const auto& v : values) {
      if (answer) {
        if (!trim(v).empty()) cookie(w, v, true, reveal);
        continue;
      }
      for (std::string_view rest = v; !rest.empty();) {
        const auto semi = rest.find(';');
        if (!trim(rest.substr(0, semi)).empty()) cookie(w, rest.substr(0, semi), false, reveal);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      }
    }
  }
  w.endArray();
}

// Name and value pairs of a query or a form body, each decoded ("+" as a blank).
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

// The bytes of bodies that one export reads back from disk at most: past them, bodies go as their
// first bytes, so that an export never holds the whole ring in memory.
constexpr std::uint64_t kExportFromDisk = 64u << 20;

// A body as HAR's "text": as it is when it is UTF-8, else in base64 with `encodingKey` saying so;
// whole when it was kept whole (read back from disk while `fromDisk` allows), else its first bytes
// marked in a comment.
void bodyText(json::Writer& w, const KeptBody& body, std::string_view encodingKey, std::uint64_t& fromDisk) {
  std::string whole;
  std::string_view text = body.bytes;
  std::string comment = cutComment(body);
  if (body.cut() && keptWhole(body)) {
    if (body.size > fromDisk) {
      comment += " (the whole body is kept, but this export reads at most " +
                 std::to_string(kExportFromDisk >> 20) + " MiB of bodies back from disk)";
    } else if (auto read = wholeBody(body)) {
      fromDisk -= body.size;
      whole = std::move(*read);
      text = whole;
      comment.clear();
    }
  }
  w.key("text");
  if (utf8::isValid(text)) {
    w.string(text);
  } else {
    w.base64(text);
    w.key(encodingKey);
    w.string("base64");
  }
  if (!comment.empty()) {
    w.key("comment");
    w.string(comment);
  }
}

std::string mimeType(const protocol::HeaderMap& headers) {
  const auto* v = firstHeader(headers, "Content-Type");
  return v ? *v : std::string();
}

// A request body as HAR's "postData": its type, the parameters of a form that was kept whole, and
// its text.
void postData(json::Writer& w, const Exchange& x, std::uint64_t& fromDisk) {
  w.beginObject();
  w.key("mimeType");
  w.string(mimeType(x.requestHeaders));
  w.key("params");
  w.beginArray();
  if (const auto fields = formFields(x.requestBody, x.requestHeaders)) {
    for (const auto& f : *fields) writeFormField(w, f, false);
  }
  w.endArray();
  // The format has no encoding for request bodies: bytes that are not text go as base64, said so
  // in a custom field.
  bodyText(w, x.requestBody, "_encoding", fromDisk);
  w.endObject();
}

void harRequest(json::Writer& w, const Exchange& x, std::string_view serverScheme, bool reveal,
                std::uint64_t& fromDisk) {
  w.beginObject();
  w.key("method");
  w.string(x.method);
  w.key("url");
  w.string(publicUrl(x, serverScheme).url);
  w.key("httpVersion");
  w.string("HTTP/1.1");
  w.key("cookies");
  cookies(w, x.requestHeaders, false, reveal);
  w.key("headers");
  nameValues(w, x.requestHeaders, reveal);
  w.key("queryString");
  queryString(w, x.query);
  if (x.requestBody.size > 0) {
    w.key("postData");
    postData(w, x, fromDisk);
  }
  w.key("headersSize");
  w.integer(-1);
  w.key("bodySize");
  w.integer(static_cast<std::int64_t>(x.requestBody.size));
  if (x.sentToApp) {
    // The headers as the agent sent them to the local service; `headers` is what the visitor sent.
    w.key("_sentToApp");
    w.beginArray();
    for (const auto& [name, value] : shownLines(*x.sentToApp, reveal)) {
      w.beginObject();
      w.key("name");
      w.string(name);
      w.key("value");
      w.string(value);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// An answer's body as HAR's "content". A compressed answer goes as a browser writes it: the
// decoded text, its size, and the bytes saved.
void harContent(json::Writer& w, const Exchange& x, std::uint64_t& fromDisk) {
  w.beginObject();
  const auto decoded = decodeBody(x.responseBody, x.responseHeaders);
  if (!decoded.encoding.empty() && decoded.error.empty()) {
    w.key("size");
    w.integer(static_cast<std::int64_t>(decoded.bytes.size()));
    if (!decoded.cut && !x.responseBody.cut()) {
      w.key("compression");
      w.integer(static_cast<std::int64_t>(decoded.bytes.size()) -
                static_cast<std::int64_t>(x.responseBody.size));
    }
    w.key("mimeType");
    w.string(mimeType(x.responseHeaders));
    w.key("text");
    if (utf8::isValid(decoded.bytes)) {
      w.string(decoded.bytes);
    } else {
      w.base64(decoded.bytes);
      w.key("encoding");
      w.string("base64");
    }
    if (decoded.cut) {
      w.key("comment");
      w.string("decoded from " + decoded.encoding + "; only the start could be decoded: " +
               (x.responseBody.cut() ? cutComment(x.responseBody) : "the decoded text was cut"));
    }
  } else {
    w.key("size");
    w.integer(static_cast<std::int64_t>(x.responseBody.size));
    w.key("mimeType");
    w.string(mimeType(x.responseHeaders));
    bodyText(w, x.responseBody, "encoding", fromDisk);
    if (!decoded.error.empty()) {
      w.key("_decodeError");
      w.string(decoded.error);
    }
  }
  w.endObject();
}

void harResponse(json::Writer& w, const Exchange& x, bool reveal, std::uint64_t& fromDisk) {
  w.beginObject();
  w.key("status");
  w.integer(x.status);
  w.key("statusText");
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(x.status));
  w.string(reason == "<unknown-status>" ? std::string_view()
                                        : std::string_view(reason.data(), reason.size()));
  w.key("httpVersion");
  w.string("HTTP/1.1");
  w.key("cookies");
  cookies(w, x.responseHeaders, true, reveal);
  w.key("headers");
  nameValues(w, x.responseHeaders, reveal);
  w.key("content");
  harContent(w, x, fromDisk);
  w.key("redirectURL");
  const auto* location = firstHeader(x.responseHeaders, "Location");
  w.string(location ? *location : "");
  w.key("headersSize");
  w.integer(-1);
  w.key("bodySize");
  w.integer(static_cast<std::int64_t>(x.responseBody.size));
  w.endObject();
}

void harEntry(json::Writer& w, const Exchange& x, std::string_view serverScheme, bool reveal,
              std::uint64_t& fromDisk) {
  // Whole milliseconds of each part, so that "time" is their sum as the format asks.
  const auto blocked = (x.queued.value_or(std::chrono::microseconds(0)) + x.waited).count() / 1000;
  const auto wait = x.firstByte.count() / 1000;
  const auto receive = std::max<std::int64_t>(0, x.duration.count() / 1000 - wait);
  w.beginObject();
  w.key("startedDateTime");
  w.string(formatTime(x.arrived - x.queued.value_or(std::chrono::microseconds(0))));
  w.key("time");
  w.integer(blocked + wait + receive);
  w.key("request");
  harRequest(w, x, serverScheme, reveal, fromDisk);
  w.key("response");
  harResponse(w, x, reveal, fromDisk);
  w.key("cache");
  w.beginObject();
  w.endObject();
  w.key("timings");
  w.beginObject();
  // Queued at the service and waiting in the agent behind the requests before it, then the app's
  // time to its answer's head, then the answer's transfer.
  w.key("blocked");
  w.integer(blocked);
  w.key("send");
  w.integer(0);
  w.key("wait");
  w.integer(wait);
  w.key("receive");
  w.integer(receive);
  w.endObject();
  if (x.replayOf) {
    w.key("comment");
    w.string("replay of exchange " + std::to_string(*x.replayOf));
  }
  w.endObject();
}

}  // namespace

std::string harLog(const std::vector<std::shared_ptr<const Exchange>>& records, std::string_view serverScheme,
                   bool reveal) {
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
  std::uint64_t fromDisk = kExportFromDisk;
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    harEntry(w, **it, serverScheme, reveal, fromDisk);  // oldest first
  w.endArray();
  w.endObject();
  w.endObject();
  return out;
}

}  // namespace ravesk::inspector
