/*
 * Percent-escapes text for the parts of a URL, and vets ports and whole URLs before use. The three
 * escapers share one loop and differ only in a compile-time table of bytes to keep and in how a
 * blank is written. The two checks report bad input through their return value, as an empty
 * optional or an error quoting the text.
 */
#include "net/url.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace ravesk::net {

namespace {

using Table = std::array<bool, 256>;

constexpr Table unreservedPlus(std::string_view extra) {
  Table t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-_.~")) t[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// No table keeps "%", so text that is already escaped gets escaped again: "%20" becomes "%2520".
constexpr Table kQuery = unreservedPlus("");
constexpr Table kSegment = unreservedPlus("$&+:=@");
constexpr Table kPath = unreservedPlus("$&+:=@/,;");

std::string escape(std::string_view s, const Table& keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be a negative index into the table without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (keep[c]) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string escapeQueryValue(std::string_view s) { return escape(s, kQuery, true); }
std::string escapePathSegment(std::string_view s) { return escape(s, kSegment, false); }
std::string escapePath(std::string_view s) { return escape(s, kPath, false); }

// The result views the caller's memory, and a string of slashes alone comes back empty.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before any digit count can overflow
  }
  // Catches "0" and "000", which pass the digit loop.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<void> checkRequestURL(std::string_view text) {
  // Runs before the parser so that control characters get a message of their own.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return fail("parse " + text::quote(text) + ": invalid control character in URL");
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail("parse " + text::quote(text) + ": " + parsed.error().message());
  return {};
}

}  // namespace ravesk::net
