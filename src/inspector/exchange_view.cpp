/*
 * Prepares a recorded exchange for display and decides whether the list's filter matches it.
 * Header maps and header lines are copied first and then pass through the same redaction, so the
 * record itself keeps its credentials. The filter searches header values in that redacted form
 * too, whatever the page is allowed to reveal. The URL functions combine the escaped path with the
 * raw query, and the path filter uses the same target that the page displays.
 */
#include "inspector/exchange_view.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "net/url.hpp"

namespace ravesk::inspector {

namespace {

using ascii::iequals;

// Strips spaces and tabs only; the result is a view into `s`, so it lives no longer than the text
// behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "name=value" with the value hidden; a part without "=" is hidden whole.
void redactPair(std::string& out, std::string_view pair) {
  pair = trim(pair);
  // The first "=" splits the pair, so a value that holds more of them is hidden whole: "sid=a=b"
  // gives "sid=[redacted]".
  const auto eq = pair.find('=');
  if (eq != std::string_view::npos) out.append(trim(pair.substr(0, eq))).append("=");
  out.append(kRedacted);
}

}  // namespace

// Each name listed here needs its own branch in `redactedValue`, whose last branch returns the
// value unchanged: a name added only here would still be shown in clear.
bool isCredentialHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie") ||
         iequals(name, "Set-Cookie");
}

std::string redactedValue(std::string_view name, std::string_view value) {
  std::string out;
  if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
    const auto v = trim(value);
    // Only the word before the first space is kept as the scheme. A value without a space may be
    // the bare secret, so nothing of it is kept.
    const auto sp = v.find(' ');
    if (sp != std::string_view::npos) out.append(v.substr(0, sp)).append(" ");
    out.append(kRedacted);
  } else if (iequals(name, "Cookie")) {
    // Handles one pair per turn: "a=1; b=2" becomes "a=[redacted]; b=[redacted]". With no ";"
    // left, `semi` is npos, `substr` takes all that remains and the loop ends.
    for (std::string_view rest = value; !rest.empty();) {
      const auto semi = rest.find(';');
      if (!out.empty()) out.append("; ");
      redactPair(out, rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
  } else if (iequals(name, "Set-Cookie")) {
    // The first pair is the cookie; the attributes after it say nothing secret.
    const auto semi = value.find(';');
    redactPair(out, value.substr(0, semi));
    if (semi != std::string_view::npos) out.append(value.substr(semi));
  } else {
    out.assign(value);
  }
  return out;
}

protocol::HeaderMap shownHeaders(const protocol::HeaderMap& headers, bool reveal) {
  if (reveal) return headers;
  protocol::HeaderMap out = headers;
  for (auto& [name, values] : out) {
    if (!isCredentialHeader(name)) continue;
    for (auto& v : values) v = redactedValue(name, v);
  }
  return out;
}

HeaderLines shownLines(const HeaderLines& lines, bool reveal) {
  HeaderLines out = lines;
  if (reveal) return out;
  for (auto& [name, value] : out) {
    if (isCredentialHeader(name)) value = redactedValue(name, value);
  }
  return out;
}

// Reads only `path` and `query`: `writeInFlightSummary` passes an otherwise empty Exchange for a
// request in progress.
std::string escapedTarget(const Exchange& x) {
  auto out = net::escapePath(x.path);
  if (!x.query.empty()) out.append("?").append(x.query);
  return out;
}

namespace {

// Folds only the haystack's ASCII letters, so the needle must already be in lower case;
// `matchesFilter` sees to that. An empty needle is found in any text but an empty one.
bool contains(std::string_view haystack, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
                     [](char a, char b) {
                       return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                     }) != haystack.end();
}

bool headersContain(const protocol::HeaderMap& headers, std::string_view term) {
  for (const auto& [name, values] : headers) {
    if (contains(name, term)) return true;
    for (const auto& v : values) {
      // Matching the redacted form keeps a search from confirming a guessed secret that the page
      // hides.
      if (contains(isCredentialHeader(name) ? redactedValue(name, v) : v, term)) return true;
    }
  }
  return false;
}

// Covers only the bytes held in memory; the rest of a long body in the ring is not read for a
// search.
bool bodyContains(const KeptBody& body, const std::string& decoded, std::string_view term) {
  return contains(body.bytes, term) || contains(decoded, term);
}

// "5xx" or "404" against `status`.
bool statusMatches(int status, std::string_view term) {
  // For "4xx" and status 404, 404 / 100 and '4' - '0' are both 4. Anything else must equal the
  // whole number, so "40" does not match 404.
  if (term.size() == 3 && term[0] >= '1' && term[0] <= '5' && term.substr(1) == "xx")
    return status / 100 == term[0] - '0';
  return term == std::to_string(status);
}

// `term` in lower case, without a leading "-".
bool matchesTerm(const Exchange& x, std::string_view term) {
  // A prefixed term is settled by its own part and never falls through to the text search below.
  // Status and method must match in full, while host and path may match in part.
  if (term.starts_with("status:")) return statusMatches(x.status, term.substr(7));
  if (term.starts_with("method:")) return ascii::iequals(term.substr(7), x.method);
  if (term.starts_with("host:")) return contains(x.host, term.substr(5));
  if (term.starts_with("path:"))
    return contains(escapedTarget(x), term.substr(5)) || contains(x.path, term.substr(5));
  if (ascii::iequals(term, x.method) || statusMatches(x.status, term)) return true;
  return contains(x.host, term) || contains(escapedTarget(x), term) || contains(x.path, term) ||
         headersContain(x.requestHeaders, term) || headersContain(x.responseHeaders, term) ||
         bodyContains(x.requestBody, x.requestDecoded, term) ||
         bodyContains(x.responseBody, x.responseDecoded, term);
}

}  // namespace

bool matchesFilter(const Exchange& x, std::string_view filter) {
  // Takes one term per turn and stops at the first that fails, so the terms are joined by "and".
  for (std::string_view rest = filter; !rest.empty();) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const auto term = ascii::lower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A lone "-" is searched for as plain text, since there is nothing after it to negate.
    const bool negated = term.size() > 1 && term[0] == '-';
    // A term fails when its match equals its negation: "-status:404" on a 404 gives true == true
    // and rejects the exchange, on a 500 false == true and goes on.
    if (matchesTerm(x, negated ? std::string_view(term).substr(1) : std::string_view(term)) == negated)
      return false;
  }
  return true;
}

// Reads only `host`, `path`, `query` and `requestHeaders`, the fields that `inFlightJson` fills in
// for a request still in progress.
PublicUrl publicUrl(const Exchange& x, std::string_view serverScheme) {
  PublicUrl out;
  std::string scheme;
  if (const auto* proto = firstHeader(x.requestHeaders, "X-Forwarded-Proto")) {
    // A chain of proxies lists the first one's scheme first.
    auto first = std::string_view(*proto).substr(0, proto->find(','));
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    // Any other value leaves `scheme` empty, which selects the fallback below.
    if (ascii::iequals(first, "http") || ascii::iequals(first, "https")) {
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

}  // namespace ravesk::inspector
