/*
 * Checks which proxy is chosen for a target when the choice depends on environment variables. Each
 * row of one table gives a proxy environment, a target as scheme, host and port, and the proxy URL
 * expected, where an empty result means a direct connection. The loop puts the row's variables in
 * place through a guard object, asks proxyFor and compares. The rows go from picking the variable,
 * through the loopback addresses that bypass a proxy, to the forms an exclusion list may take.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace ravesk::net {
namespace {

// Rows fill this by position, so the order of the members is the order of the table's columns. An
// optional without a value is a variable that is not given, which differs from one given as an
// empty string. An empty port leaves the scheme's default to apply: with http, the entry
// "example.com:80" matches it.
struct Case {
  const char* name;
  std::optional<std::string> httpProxy, httpProxyLower, httpsProxy, noProxy, noProxyLower;
  std::string scheme, host, port;
  std::string want;
};

TEST(Proxy, ForTarget) {
  const std::string P = "http://proxy.test:3128";
  const std::optional<std::string> none;
  const Case cases[] = {
      {"no variables", none, none, none, none, none, "http", "example.com", "80", ""},
      {"http uses HTTP_PROXY", P, none, none, none, none, "http", "example.com", "", P},
      {"ws uses HTTP_PROXY", P, none, none, none, none, "ws", "example.com", "", P},
      {"https ignores HTTP_PROXY", P, none, none, none, none, "https", "example.com", "", ""},
      {"wss uses HTTPS_PROXY", none, none, "https://p:1", none, none, "wss", "example.com", "",
       "https://p:1"},
      {"lower case read too", none, P, none, none, none, "http", "example.com", "", P},
      {"upper case first", "http://upper:1", P, none, none, none, "http", "example.com", "",
       "http://upper:1"},
      {"empty upper falls back", "", P, none, none, none, "http", "example.com", "", P},
      {"no scheme means http", "proxy.test:3128", none, none, none, none, "http", "a.b", "", P},
      {"socks kept", "socks5://s:1080", none, none, none, none, "http", "a.b", "", "socks5://s:1080"},
      {"localhost direct", P, none, none, none, none, "http", "localhost", "8080", ""},
      {"LOCALHOST direct", P, none, none, none, none, "http", "LocalHost", "8080", ""},
      {"127/8 direct", P, none, none, none, none, "http", "127.3.4.5", "80", ""},
      {"::1 direct", P, none, none, none, none, "http", "::1", "80", ""},
      {"[::1] direct", P, none, none, none, none, "http", "[::1]", "80", ""},
      {"mapped loopback direct", P, none, none, none, none, "http", "::ffff:127.0.0.1", "80", ""},
      {"other IP proxied", P, none, none, none, none, "http", "10.1.2.3", "80", P},
      {"* excludes all", P, none, none, "*", none, "http", "example.com", "", ""},
      {"name excludes itself", P, none, none, "example.com", none, "http", "example.com", "", ""},
      {"name excludes subdomains", P, none, none, "example.com", none, "http", "a.b.example.com", "", ""},
      {"suffix is not a subdomain", P, none, none, "example.com", none, "http", "badexample.com", "", P},
      {"leading dot", P, none, none, ".example.com", none, "http", "x.example.com", "", ""},
      {"leading dot, the name itself", P, none, none, ".example.com", none, "http", "example.com", "", ""},
      {"leading star dot", P, none, none, "*.example.com", none, "http", "x.example.com", "", ""},
      {"list with blanks and case", P, none, none, " foo.org , EXAMPLE.com ", none, "http", "example.COM", "",
       ""},
      {"port must match", P, none, none, "example.com:8080", none, "http", "example.com", "80", P},
      {"port matches", P, none, none, "example.com:8080", none, "http", "example.com", "8080", ""},
      {"default port counts", P, none, none, "example.com:80", none, "http", "example.com", "", ""},
      {"IP entry", P, none, none, "10.1.2.3", none, "http", "10.1.2.3", "80", ""},
      {"IP entry other address", P, none, none, "10.1.2.3", none, "http", "10.1.2.4", "80", P},
      {"CIDR", P, none, none, "10.0.0.0/8", none, "http", "10.200.0.1", "80", ""},
      {"CIDR outside", P, none, none, "10.0.0.0/8", none, "http", "11.0.0.1", "80", P},
      {"CIDR v6", P, none, none, "2001:db8::/32", none, "http", "2001:db8::7", "80", ""},
      {"v6 entry in brackets with port", P, none, none, "[2001:db8::1]:80", none, "http", "2001:db8::1", "80",
       ""},
      {"lower-case no_proxy", P, none, none, none, "example.com", "http", "example.com", "", ""},
      {"NO_PROXY wins over no_proxy", P, none, none, "other.org", "example.com", "http", "example.com", "",
       P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lives for one iteration, so it must be built inside the loop, before the call. It
    // names all six variables for each row; https_proxy has no column in Case and is passed
    // without a value.
    test::EnvGuard env{{"HTTP_PROXY", c.httpProxy},   {"http_proxy", c.httpProxyLower},
                       {"HTTPS_PROXY", c.httpsProxy}, {"https_proxy", std::nullopt},
                       {"NO_PROXY", c.noProxy},       {"no_proxy", c.noProxyLower}};
    EXPECT_EQ(proxyFor(c.scheme, c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace ravesk::net
