/*
 * Translates between a visitor's HTTP messages and the envelopes exchanged with an agent, and
 * formats the access line. On the way in, the target is split, the header lines become a map
 * without hop-by-hop fields, and the forwarding headers are stamped onto that map; the envelope is
 * then encoded as the text before and after its body. On the way back, the agent's answer is
 * checked and reduced to what may be sent to the visitor. The functions share no state, but the
 * stamp has to go on the finished map to replace what the visitor sent.
 */
#include "devserver/relay/relay.hpp"

#include <charconv>
#include <ctime>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"

namespace ravesk::devserver {

namespace {

// A value may not carry line breaks or other control characters (tab aside): writing one would
// split the header block.
bool isFieldValue(std::string_view s) {
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would count as control
  // characters and UTF-8 values would be refused.
  for (const unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

using ascii::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The values of every header named `name` in `map`, whatever the letter case of the key.
std::vector<std::string> valuesOf(const protocol::HeaderMap& map, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, values] : map) {
    if (iequals(key, name)) out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace

void stampForwarding(protocol::HeaderMap& headers, const ForwardingStamp& stamp) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(stamp.arrived.time_since_epoch()).count();
  const std::pair<std::string_view, std::string> set[] = {
      {"X-Forwarded-For", stamp.client},
      {"X-Forwarded-Host", stamp.host},
      {"X-Forwarded-Proto", stamp.proto},
      {"X-Request-Start", "t=" + std::to_string(micros)},
  };
  for (const auto& [name, value] : set) {
    // Erased in any letter case, and before the new value is looked at: when that is empty or
    // unfit, the header is missing rather than the visitor's own.
    std::erase_if(headers, [&](const auto& entry) { return iequals(entry.first, name); });
    if (!value.empty() && isFieldValue(value)) headers[std::string(name)] = {value};
  }
}

std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    const auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  // Decoded only after the split, so an escaped question mark (%3F) stays part of the path.
  auto path = text::percentDecode(target);
  if (!path) return std::nullopt;
  if (path->empty()) *path = "/";
  return std::pair{std::move(*path), std::string(query)};
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& connection) {
  // The proxy credentials and challenges are meant for the hop they arrive on (a proxy in front of
  // the service, or one on the agent's side), never for the far end.
  for (const std::string_view h : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                   "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (iequals(name, h)) return true;
  }
  for (std::string_view value : connection) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      // Connection lists further headers meant for this hop: with "close, X-Foo", X-Foo is dropped
      // as well.
      if (iequals(trim(value.substr(0, comma)), name)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

protocol::HeaderMap requestHeaders(const std::vector<HeaderLine>& lines) {
  // Collected in a pass of its own, since a Connection line may come after the headers it names.
  std::vector<std::string> connection;
  for (const auto& [name, value] : lines) {
    if (iequals(name, "Connection")) connection.push_back(value);
  }
  protocol::HeaderMap out;
  for (const auto& [name, value] : lines) {
    if (isHopByHop(name, connection)) continue;
    // One spelling for each name, so lines that differ only in case share an entry, with their
    // values in order of arrival.
    out[http::canonicalHeaderName(name)].push_back(value);
  }
  return out;
}

std::optional<VisitorResponse> responseFor(std::string_view method, const protocol::HTTPResponse& res) {
  // A 1xx status is no final answer, so it is refused along with numbers out of range.
  if (res.Status < 200 || res.Status > 999) return std::nullopt;
  VisitorResponse out;
  out.status = static_cast<int>(res.Status);
  const bool head = method == "HEAD";
  // Says only whether body bytes follow. For HEAD and 304 the length is still passed on, as it
  // describes the body a GET would have had.
  out.hasBody = !head && out.status != 204 && out.status != 304;
  const auto connection = valuesOf(res.Headers, "Connection");
  bool lengthValid = true;
  for (const auto& [name, values] : res.Headers) {
    if (!http::isToken(name) || isHopByHop(name, connection)) continue;
    if (iequals(name, "Content-Length")) {
      for (const auto& value : values) {
        const auto v = trim(value);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a number that fits 64 bits. Repeats are fine when equal: 5 and 5
        // give 5, while 5 and 6 void the length, and no later value restores it.
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || v.front() == '+' ||
            (out.contentLength && *out.contentLength != n)) {
          lengthValid = false;
        } else {
          out.contentLength = n;
        }
      }
      continue;
    }
    for (const auto& v : values) {
      // An unfit value is dropped alone; the other values of its header still go out.
      if (isFieldValue(v)) out.headers.emplace_back(name, v);
    }
  }
  if (!lengthValid || out.status == 204) out.contentLength.reset();
  return out;
}

AroundBody encodeAroundBody(const protocol::Envelope& env) {
  return encodeAroundBody(env, env.HTTPRequest && !env.HTTPRequest->Body.empty());
}

// With `withBody` the caller sends the first text, the body in base64, then the second, so the
// body need not be in the envelope. Otherwise the first text is the whole message and the second
// is empty.
AroundBody encodeAroundBody(const protocol::Envelope& env, bool withBody) {
  if (!env.HTTPRequest || !withBody) return {protocol::Encode(env), ""};
  // The body is the last field written: encode a stand-in of three zero bytes ("AAAA") and cut the
  // text around it.
  const auto& req = *env.HTTPRequest;
  protocol::Envelope probe;
  probe.Type = env.Type;
  // Filled by position, so the order must match the fields of HTTPRequest. The real body is left
  // out and never encoded here.
  probe.HTTPRequest = protocol::HTTPRequest{req.RequestID, req.Host,    req.Method,          req.Path,
                                            req.Query,     req.Headers, std::string(3, '\0')};
  const auto text = protocol::Encode(probe);
  // Searched from the end, because a path or header may contain "AAAA" too.
  const auto at = text.rfind("AAAA");
  return {text.substr(0, at), text.substr(at + 4)};
}

std::string accessLogLine(std::chrono::system_clock::time_point when, std::string_view client,
                          std::string_view host, std::string_view method, std::string_view path, int status,
                          std::uint64_t bytes, std::chrono::milliseconds elapsed) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = stamp;
  // What the visitor sent is written escaped: a control character never starts a line of its own.
  const auto orDash = [](std::string_view s) { return s.empty() ? std::string_view("-") : s; };
  for (const auto part : {orDash(client), orDash(host), method, path}) {
    out += ' ';
    out += text::escapeForLog(part);
  }
  out += ' ' + std::to_string(status) + ' ' + std::to_string(bytes) + ' ' + std::to_string(elapsed.count()) +
         "ms";
  return out;
}

}  // namespace ravesk::devserver
