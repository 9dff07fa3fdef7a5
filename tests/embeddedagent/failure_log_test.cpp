/*
 * Checks the wording and the rate of the log lines for failed relays. failureLine builds the text,
 * and FailureLog::note writes it to standard error and returns whether it did; the time is an
 * argument, so no test has to sleep.
 */
#include "embeddedagent/failure_log.hpp"

#include <gtest/gtest.h>

namespace ravesk::embeddedagent {
namespace {

using namespace std::chrono_literals;

// The query is cut inside the quoted URL only, so the text after the closing quote survives. A
// newline in the cause is written as a backslash and "n", which keeps one failure on one line.
TEST(FailureLog, LineNamesTheLocalURLWithoutItsQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(forward request: Get "http://127.0.0.1:3000/": connection refused)",
       R"(relay request req_7 for app.localhost:7070: forward request: Get "http://127.0.0.1:3000/": connection refused)"},
      {R"(forward request: Post "http://127.0.0.1:3000/hook?token=s3cret&a=?": connection reset)",
       R"(relay request req_7 for app.localhost:7070: forward request: Post "http://127.0.0.1:3000/hook": connection reset)"},
      {"forward request: broken\nline",
       R"(relay request req_7 for app.localhost:7070: forward request: broken\nline)"},
  };
  for (const auto& [cause, want] : cases) EXPECT_EQ(failureLine("req_7", "app.localhost:7070", cause), want);
}

TEST(FailureLog, AtMostOneLineASecondForEachHost) {
  FailureLog log;
  const auto t0 = FailureLog::Clock::time_point() + 100s;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(log.note("r1", "a", "down", t0));
  EXPECT_FALSE(log.note("r2", "a", "down", t0 + 999ms));
  EXPECT_TRUE(log.note("r3", "b", "down", t0 + 999ms));  // another tunnel has its own second
  // A full second after the last written line is enough; 999ms was not.
  EXPECT_TRUE(log.note("r4", "a", "down", t0 + 1s));
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("relay request r1 for a: down\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("r2"), std::string::npos) << out;
  EXPECT_NE(out.find("relay request r4 for a: down\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravesk::embeddedagent
