// What the inspector shows of an exchange: hidden credentials and the path as the app received it.
#include "inspector/exchange_view.hpp"

#include <gtest/gtest.h>

namespace ravesk::inspector {
namespace {

// Checks what a viewer is given of an exchange: header values with credentials replaced, the
// target escaped again from its decoded path, and the verdict of the filter. The functions are
// called directly on literals or on an Exchange filled by hand, so no recorder or server takes
// part. Redaction and filter hang together: a credential that is hidden must not be found by a
// search either.
TEST(Redaction, HidesSecretsAndKeepsWhatTellsThemApart) {
  const struct {
    const char* name;
    const char* value;
    const char* shown;
  } cases[] = {
      {"Authorization", "Bearer abc.def", "Bearer [redacted]"},
      {"authorization", "opaque-token", "[redacted]"},
      {"Proxy-Authorization", "Basic dXNlcjpwdw==", "Basic [redacted]"},
      {"Cookie", "sid=s3cret; theme=dark;flag", "sid=[redacted]; theme=[redacted]; [redacted]"},
      {"Set-Cookie", "sid=s3cret; Path=/; HttpOnly", "sid=[redacted]; Path=/; HttpOnly"},
      {"X-Api-Key", "not a header we know", "not a header we know"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedValue(c.name, c.value), c.shown) << c.name;

  const protocol::HeaderMap h = {{"Cookie", {"a=1", "b=2"}}, {"Accept", {"*/*"}}};
  // False hides the credentials in both values of the repeated Cookie header; true returns the map
  // as it came.
  EXPECT_EQ(shownHeaders(h, false),
            (protocol::HeaderMap{{"Cookie", {"a=[redacted]", "b=[redacted]"}}, {"Accept", {"*/*"}}}));
  EXPECT_EQ(shownHeaders(h, true), h);
}

TEST(EscapedTarget, IsWhatTheAppReceived) {
  Exchange x;
  x.path = "/echo?x=1";  // relayed decoded: the visitor sent /echo%3Fx=1
  EXPECT_EQ(escapedTarget(x), "/echo%3Fx=1");
  x.path = "/a b/%";
  x.query = "q=[1]&r=%20";
  // The path is escaped, its lone % becoming %25, while the query goes on unchanged, brackets and
  // %20 included.
  EXPECT_EQ(escapedTarget(x), "/a%20b/%25?q=[1]&r=%20");
}

TEST(Filter, TakesFieldsNegationAndPlainWords) {
  Exchange x;
  x.host = "shop.tunnel.test";
  x.method = "POST";
  x.path = "/api/orders";
  x.status = 503;
  x.requestHeaders = {{"Authorization", {"Bearer secret-token"}}};
  x.responseBody = keepBody(std::string_view("{\"error\":\"database down\"}"));
  const struct {
    const char* filter;
    bool matches;
  } cases[] = {
      {"", true},
      {"status:5xx", true},
      {"status:503", true},
      {"status:4xx", false},
      {"method:post", true},
      {"METHOD:POST status:5xx", true},
      {"method:get", false},
      {"host:shop", true},
      {"host:orders", false},  // only the host
      {"path:/api/", true},
      {"path:shop", false},  // only the path
      {"database", true},
      {"-database", false},
      {"-status:2xx database", true},
      {"-method:post", false},
      {"orders -missing", true},
      {"secret-token", false},  // hidden credentials are not searched
      {"-", false},             // a lone dash is a word like any other
  };
  // Terms separated by blanks must all hold, and case is ignored: METHOD:POST status:5xx matches a
  // POST answered with 503.
  for (const auto& c : cases) EXPECT_EQ(matchesFilter(x, c.filter), c.matches) << c.filter;
}

}  // namespace
}  // namespace ravesk::inspector
