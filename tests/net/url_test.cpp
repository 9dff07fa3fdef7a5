#include <gtest/gtest.h>

#include "net/url.hpp"

namespace ravesk::net {
namespace {

TEST(Url, Escaping) {
  struct Case {
    std::string in, query, segment, path;
  };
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

}  // namespace
}  // namespace ravesk::net
