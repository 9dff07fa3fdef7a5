/*
 * Decides which header lines a request carries and tests names and values, without any I/O.
 * requestHead builds the lines in a fixed order from the URL, the caller's map and the redirect
 * state, leaning on the name tests to skip or replace entries. It does not validate, so
 * checkHeaders has to have passed before its lines are sent.
 */
#include "http/headers.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace ravesk::http {

namespace {

using ascii::iequals;

bool isTokenChar(char c) {
  if (ascii::isAlpha(c) || ascii::isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first value of the caller's User-Agent entry, trimmed; productToken() without an entry.
std::string_view userAgent(const HeaderMap* headers) {
  std::string_view ua = productToken();
  if (headers != nullptr) {
    if (auto it = headers->find("User-Agent"); it != headers->end()) {
      // An entry without values gives an empty view, which suppresses the line instead of falling
      // back to the product token.
      ua = it->second.empty() ? std::string_view() : std::string_view(it->second.front());
    }
  }
  return trimBlanks(ua);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  // Set at the start and after each hyphen, so "content-TYPE" becomes "Content-Type".
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::toUpper(c) : ascii::toLower(c);
    upper = c == '-';
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the cast
    // lets UTF-8 text through.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool hasHeader(const HeaderMap* headers, std::string_view name) {
  if (headers == nullptr) return false;
  // The map orders its keys with regard to case, so a find for "Authorization" would miss
  // "authorization"; hence the scan.
  for (const auto& [k, v] : *headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

bool isFramingHeader(std::string_view name) {
  return iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Trailer");
}

bool isSensitiveHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") || iequals(name, "Cookie") ||
         iequals(name, "Cookie2");
}

Result<void> checkHeaders(const HeaderMap* headers) {
  if (headers == nullptr) return {};
  for (const auto& [name, values] : *headers) {
    if (!isToken(name)) return fail("invalid header field name " + text::quote(name));
    for (const auto& v : values) {
      // Values are tested before requestHead trims them, so a trailing line break is refused, not
      // removed. The message names the header but leaves the value out.
      if (!isValidHeaderValue(v)) return fail("invalid header field value for " + text::quote(name));
    }
  }
  return {};
}

RequestHead requestHead(const OutgoingRequest& req) {
  RequestHead head;
  auto& lines = head.lines;
  lines.emplace_back("Host", req.url.hostPort());
  if (const auto ua = userAgent(req.headers); !ua.empty()) lines.emplace_back("User-Agent", ua);
  // With dropSensitive the caller's Authorization is skipped in the loop below, so the URL's
  // credentials can go out without a second Authorization line.
  if (req.url.hasUser && (!hasHeader(req.headers, "Authorization") || req.dropSensitive)) {
    std::string credentials = "Basic ";
    base64::append(credentials, req.url.user + ":" + req.url.password);
    lines.emplace_back("Authorization", std::move(credentials));
  }
  if (req.headers != nullptr) {
    for (const auto& [name, values] : *req.headers) {
      // The exact-case User-Agent entry was taken above; another spelling goes out as written.
      if (isFramingHeader(name) || name == "User-Agent") continue;
      if (req.dropSensitive && isSensitiveHeader(name)) continue;
      for (const auto& value : values) lines.emplace_back(name, trimBlanks(value));
    }
  }
  if (!req.referer.empty()) lines.emplace_back("Referer", req.referer);
  const bool isHead = req.method == "HEAD";
  if (!hasHeader(req.headers, "Accept-Encoding") && !hasHeader(req.headers, "Range") && !isHead) {
    lines.emplace_back("Accept-Encoding", "gzip");
    // Set only when the line is ours: a caller that sends its own Accept-Encoding gets the body
    // still encoded.
    head.askedGzip = true;
  }
  // A body is framed by its length; an empty one is announced only where a body is expected.
  if (req.sourcedLength) {
    // A sourced length is announced even when it is 0 and whatever the method, and `body` is not
    // looked at.
    head.contentLength = static_cast<std::size_t>(*req.sourcedLength);
  } else if (!isHead &&
             (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    head.contentLength = req.body.size();
  }
  return head;
}

}  // namespace ravesk::http
