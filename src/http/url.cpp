/*
 * Splits URL text into a Url, writes one back as a request target or as text, and resolves a
 * reference against a base. parse checks the escapes in user information and path but stores the
 * path as written; other bytes are escaped only when requestTarget or text writes it out. The
 * query goes through unescaped in both directions. resolve works on parsed values and relies on
 * hasAuthority and hasQuery to tell an absent part from an empty one.
 */
#include "http/url.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace ravesk::http {

namespace {

using ascii::hexValue;
using ascii::isAlpha;
using ascii::isDigit;
using ascii::lower;

// Checks every "%" of `s` for two hex digits.
Result<void> checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that neither index runs past the end: "%4" has size 2, and 0
    // + 2 >= 2 fails it before s[2] is read.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
  }
  return {};
}

// Bytes that may stand in a request target as they are: RFC 3986's unreserved, sub-delims, ":",
// "@", "/", "?" and "%" (escapes are kept as written).
bool targetSafe(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%': return true;
    default: return false;
  }
}

// Writes the bytes that targetSafe refuses as escapes: a space becomes "%20", while a "%20"
// already there does not turn into "%2520".
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so that a byte above 0x7F cannot give a negative index into kHex: 0xC3 gives 12
    // and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (targetSafe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Each pass shortens `in` or moves its first segment to `out`. For "/a/b/../c", `out` grows to
  // "/a/b", the ".." cuts it back to "/a", and "/c" follows to give "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Only two of the three bytes go: the second slash must stay to begin the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Removes the last segment together with its slash. With `out` empty there is nothing to
      // remove, so "/../a" ends as "/a" and cannot climb above the root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to step over a leading slash, so a segment carries the slash before
      // it and every pass takes at least one byte.
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  // `host` keeps the brackets of an IPv6 literal because hostPort needs them before a port; the
  // bare name is "::1" for "[::1]".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return lower(h);
}

std::string Url::hostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::requestTarget() const {
  std::string out;
  out.reserve(path.size() + query.size() + 2);
  if (path.empty()) {
    out.push_back('/');
  } else {
    appendEscaped(out, path);
  }
  if (hasQuery) out.append("?").append(query);
  return out;
}

std::string Url::text(bool withUserinfo, bool maskPassword) const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (hasAuthority) {
    out.append("//");
    if (withUserinfo && hasUser) {
      if (hasPassword && maskPassword) {
        // parse sets hasPassword when it finds a colon here, so "user:pw" is written "user:***".
        const auto colon = rawUserinfo.find(':');
        out.append(rawUserinfo.substr(0, colon)).append(":***");
      } else {
        out.append(rawUserinfo);
      }
      out.append("@");
    }
    out.append(hostPort());
  }
  appendEscaped(out, path);
  if (hasQuery) out.append("?").append(query);
  return out;
}

Result<Url> parse(std::string_view text) {
  // Control bytes such as CR and LF have to be refused up front, since the query is later written
  // into the request target as it stands.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  Url u;
  // The fragment goes before any splitting, so a "?" or ":" inside it is not taken for a
  // delimiter.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  if (!text.empty() && isAlpha(text.front())) {
    std::size_t i = 1;
    while (i < text.size() &&
           (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    // Without a colon right after the run, as in "a/b", the text stays whole as a relative
    // reference. "localhost:8080" does match: scheme "localhost", path "8080".
    if (i < text.size() && text[i] == ':') {
      u.scheme = lower(text.substr(0, i));
      text.remove_prefix(i + 1);
    }
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds a colon would read as a scheme.
    const auto colon = text.find(':');
    // npos exceeds any index, so "1a:b" fails too; "./1a:b" passes because its slash comes before
    // the colon.
    if (colon != std::string_view::npos && text.find_first_of("/?") > colon) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (text.starts_with("//")) {
    text.remove_prefix(2);
    u.hasAuthority = true;
    const auto end = text.find_first_of("/?");
    std::string_view authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    // The last "@" divides: "a@b@host" has the user information "a@b".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (auto st = checkEscapes(userinfo); !st) return fail(st.error());
      u.hasUser = true;
      u.rawUserinfo = std::string(userinfo);
      // The first colon divides, so a password may hold more of them: "a:b:c" gives the password
      // "b:c".
      const auto colon = userinfo.find(':');
      u.user = ravesk::text::percentDecodeLenient(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) {
        u.hasPassword = true;
        u.password = ravesk::text::percentDecodeLenient(userinfo.substr(colon + 1));
      }
    }
    std::string_view port;
    // Brackets are handled first, as the colons inside an IPv6 literal would otherwise be taken
    // for the start of a port.
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      u.host = std::string(authority.substr(0, close + 1));
      const auto rest = authority.substr(close + 1);
      if (!rest.empty() && rest.front() != ':')
        return fail("invalid port \"" + std::string(rest) + "\" after host");
      port = rest;
    } else {
      const auto colon = authority.rfind(':');
      u.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) port = authority.substr(colon);
    }
    // `port` still begins with its colon here. "host:" therefore passes with no digits and leaves
    // u.port empty, just as if no port were given; on an empty view, substr(1) would throw.
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!isDigit(c)) return fail("invalid port \"" + std::string(port) + "\" after host");
      }
      u.port = std::string(port.substr(1));
    }
    for (char c : u.host) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}' || c == '/' || c == '@') {
        return fail("invalid character \"" + std::string(1, c) + "\" in host name");
      }
    }
  }

  const auto q = text.find('?');
  const auto path = text.substr(0, q);
  if (auto st = checkEscapes(path); !st) return fail(st.error());
  u.path = std::string(path);
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(text.substr(q + 1));
  }
  return u;
}

Url resolve(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t = ref;
    // The assignment above overwrote the scheme with the empty one of `ref`, so it is set again.
    t.scheme = base.scheme;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.hasAuthority = base.hasAuthority;
  t.hasUser = base.hasUser;
  t.user = base.user;
  t.hasPassword = base.hasPassword;
  t.password = base.password;
  t.rawUserinfo = base.rawUserinfo;
  t.host = base.host;
  t.port = base.port;
  if (ref.path.empty()) {
    t.path = base.path;
    // Only a reference with an empty path can inherit the base's query, and a bare "?" replaces it
    // with an empty one.
    t.hasQuery = ref.hasQuery ? true : base.hasQuery;
    t.query = ref.hasQuery ? ref.query : base.query;
    return t;
  }
  if (ref.path.starts_with("/")) {
    t.path = removeDotSegments(ref.path);
  } else if (base.hasAuthority && base.path.empty()) {
    t.path = removeDotSegments("/" + ref.path);
  } else {
    // What follows the base's last slash gives way to the reference: "/a/b" and "c" merge into
    // "/a/c".
    const auto slash = base.path.rfind('/');
    const std::string merged =
        (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    t.path = removeDotSegments(merged);
  }
  t.hasQuery = ref.hasQuery;
  t.query = ref.query;
  return t;
}

}  // namespace ravesk::http
