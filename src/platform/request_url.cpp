#include "platform/request_url.hpp"

#include <boost/url/parse.hpp>

namespace ravesk::url {

namespace {

// `text` in double quotes, control characters shown as \xNN so that the message stays one line.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Status checkRequestURL(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("parse " + quoted(text) + ": invalid control character in URL");
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail("parse " + quoted(text) + ": " + parsed.error().message());
  return {};
}

}  // namespace ravesk::url
