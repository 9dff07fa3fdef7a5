// What the inspector shows of an exchange: hidden credentials and the path as the app received it.
#include "inspector/exchange_view.hpp"

#include <gtest/gtest.h>

namespace ravesk::inspector {
namespace {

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
  EXPECT_EQ(escapedTarget(x), "/a%20b/%25?q=[1]&r=%20");
}

}  // namespace
}  // namespace ravesk::inspector
