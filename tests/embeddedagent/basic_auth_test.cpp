#include "embeddedagent/basic_auth.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "embeddedagent/targets.hpp"

namespace ravesk::embeddedagent {
namespace {

TEST(BasicAuth, OnlyTheExactCredentialPasses) {
  const std::string cred = "alice:pa:ss";
  const auto basic = [](std::string_view s) { return "Basic " + base64::encode(s); };
  struct Case {
    protocol::HeaderMap headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Authorization", {basic(cred)}}}, true},
      {{{"authorization", {"  bAsIc   " + base64::encode(cred) + " "}}}, true},
      {{}, false},
      {{{"Authorization", {""}}}, false},
      {{{"Authorization", {"Basic"}}}, false},
      {{{"Authorization", {basic("alice:pa:s")}}}, false},
      {{{"Authorization", {basic("alice:pa:sss")}}}, false},
      {{{"Authorization", {basic("Alice:pa:ss")}}}, false},
      {{{"Authorization", {"Bearer " + base64::encode(cred)}}}, false},
      {{{"Authorization", {"Basic not*base64"}}}, false},
      // Two credentials: which one a proxy or app would read is unclear, so neither counts.
      {{{"Authorization", {basic(cred), basic(cred)}}}, false},
      {{{"Authorization", {basic(cred)}}, {"authorization", {basic("x:y")}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basicAuthorized(c.headers, cred), c.want) << ::testing::PrintToString(c.headers);
  }
}

TEST(BasicAuth, ChallengeNamesTheHostQuoted) {
  const auto r = unauthorizedAnswer("req_1", "a\"b\\c\n.example");
  EXPECT_EQ(r.RequestID, "req_1");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Headers.at("WWW-Authenticate"),
            std::vector<std::string>{R"(Basic realm="a\"b\\c.example", charset="UTF-8")"});
}

// A password comes and goes with local registrations only: the service taking a host away and
// giving it back does not open it.
TEST(BasicAuth, PasswordFollowsLocalRegistrations) {
  targets t;
  t.registerLocal("h", "http://127.0.0.1:1/", "u:p");
  EXPECT_EQ(t.get("h"), "http://127.0.0.1:1");
  EXPECT_EQ(t.credential("h"), "u:p");
  t.del("h");
  t.set("h", "http://127.0.0.1:1");
  EXPECT_EQ(t.credential("h"), "u:p");
  t.registerLocal("h", "http://127.0.0.1:2", "");
  EXPECT_EQ(t.credential("h"), std::nullopt);
  t.registerLocal("h", "http://127.0.0.1:2", "v:q");
  t.unregisterLocal("h");
  EXPECT_EQ(t.get("h"), std::nullopt);
  EXPECT_EQ(t.credential("h"), std::nullopt);
}

}  // namespace
}  // namespace ravesk::embeddedagent
