/*
 * Checks the URL helpers of the net namespace with tables of input and expected output. One table
 * runs each text through three escaping functions, whose results differ by where in a URL the text
 * will stand; the other feeds port texts to a strict decimal parser.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"

namespace ravesk::net {
namespace {

TEST(Url, Escaping) {
  struct Case {
    std::string in, query, segment, path;
  };
  // A space is "+" in a query value but %20 in a path, and only a whole path keeps "/", "," and
  // ";". Bytes outside ASCII are escaped one by one.
  const Case cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b&c", "a+b%26c", "a%20b&c", "a%20b&c"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@", "$&+:=@"},
      {"/,;", "%2F%2C%3B", "%2F%2C%3B", "/,;"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::escapeQueryValue(c.in), c.query) << c.in;
    EXPECT_EQ(net::escapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(net::escapePath(c.in), c.path) << c.in;
  }
  EXPECT_EQ(net::trimTrailingSlashes("http://x///"), "http://x");
  EXPECT_EQ(net::trimTrailingSlashes("///"), "");
}

TEST(Url, PortNumbers) {
  // 18446744073709551696 is 2^64 + 80, so a 64-bit sum that wrapped would also give 80. Leading
  // zeros add no value, however long the text.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},
      {"80", 80},
      {"00080", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"131152", std::nullopt},  // 65536 * 2 + 80: no wrapping to 80
      {"18446744073709551696", std::nullopt},
      {"000000000000000000000000443", 443},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(net::parsePort(text), want) << text;
}

}  // namespace
}  // namespace ravesk::net
