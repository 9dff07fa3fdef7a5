#include "net/refusal.hpp"

#include <gtest/gtest.h>

namespace ravesk::net {
namespace {

TEST(Refusal, NamesTheStatusAndWhatTheServiceSaid) {
  struct Case {
    int status;
    std::string body, reason, want;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid token"})", "", "the service answered 401 Unauthorized: invalid token"},
      {429, R"({"Error":"too many failed logins"} trailing)", "",
       "the service answered 429 Too Many Requests: too many failed logins"},
      // An error text cannot start a line of its own in a log.
      {403, R"({"error":"no\nway"})", "", R"(the service answered 403 Forbidden: no\nway)"},
      // A gateway's own page: the service behind it never answered.
      {502, "<html><body>502 Bad Gateway</body></html>", "",
       "502 Bad Gateway from a proxy in front of the service: the service may be down"},
      {504, "", "", "504 Gateway Timeout from a proxy in front of the service: the service may be down"},
      // A 503 in the service's own words is the service speaking.
      {503, R"({"error":"draining"})", "", "the service answered 503 Service Unavailable: draining"},
      {404, "not found\n", "", "the service answered 404 Not Found: not found"},
      {404, "<h1>nope</h1>", "", "the service answered 404 Not Found"},
      {400, "first\nsecond\n", "", "the service answered 400 Bad Request"},
      {400, std::string(300, 'x'), "", "the service answered 400 Bad Request"},
      {418, R"({"error":42})", "I'm a teapot", "the service answered 418 I'm a teapot"},
      {599, "", "", "the service answered 599"},
      {401, "", "Status", "the service answered 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeRefusal(c.status, c.body, c.reason), c.want) << c.body;
  }
}

}  // namespace
}  // namespace ravesk::net
