// Where an exchange's time went: queued at the service (its X-Request-Start stamp), waited in the
// agent, the app's first byte, the transfer; in the record and in HAR's timings.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "inspector/har.hpp"
#include "inspector/recorder.hpp"

namespace ravesk::inspector {
namespace {

using std::chrono::microseconds;

TEST(QueuedBefore, ReadsTheServiceStamp) {
  // 2026-01-01T00:00:00Z plus 2.5 s, as the agent saw the request arrive.
  const std::chrono::system_clock::time_point arrived{microseconds(1'767'225'602'500'000)};
  const struct {
    const char* stamp;
    std::optional<std::int64_t> queuedUs;
  } cases[] = {
      {"t=1767225600000000", 2'500'000},  // microseconds, as the service stamps it
      {" t=1767225602400000", 100'000},
      {"1767225601500000", 1'000'000},  // without "t="
      {"t=1767225601500", 1'000'000},   // milliseconds
      {"t=1767225601.25", 1'250'000},   // seconds with a fraction
      {"t=1767225603000000", 0},        // a clock ahead of the agent's: nothing queued
      {"t=soon", std::nullopt},
      {"t=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto q = queuedBefore({{"X-Request-Start", {c.stamp}}}, arrived);
    ASSERT_EQ(q.has_value(), c.queuedUs.has_value()) << c.stamp;
    if (q) {
      EXPECT_NEAR(static_cast<double>(q->count()), static_cast<double>(*c.queuedUs), 1.0) << c.stamp;
    }
  }
  EXPECT_FALSE(queuedBefore({}, arrived));
}

TEST(Timings, AreRecordedAndExported) {
  Recorder rec;
  protocol::HTTPRequest req;
  req.Method = "GET";
  req.Path = "/slow";
  const auto now = std::chrono::system_clock::now();
  const auto stamp = std::chrono::duration_cast<microseconds>(now.time_since_epoch()).count() - 2'700'000;
  req.Headers = {{"X-Request-Start", {"t=" + std::to_string(stamp)}}};
  const auto ticket = rec.begin(req);
  auto x = requestRecord(std::move(req), std::chrono::system_clock::now());
  completeRecord(x, {}, {}, microseconds(40'000));
  x.firstByte = microseconds(30'000);
  const auto kept = rec.find(rec.record(std::move(x), ticket));
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->queued);
  EXPECT_GE(kept->queued->count(), 2'700'000);
  EXPECT_LT(kept->queued->count(), 2'700'000 + 5'000'000);  // however slow the machine, not wildly off

  const auto har = boost::json::parse(harLog(rec.list(), "https"));
  const auto& entry = har.at("log").at("entries").at(0);
  const auto& t = entry.at("timings");
  EXPECT_EQ(t.at("blocked").as_int64(), (kept->queued->count() + kept->waited.count()) / 1000);
  EXPECT_EQ(t.at("wait").as_int64(), 30);
  EXPECT_EQ(t.at("receive").as_int64(), 10);
  EXPECT_EQ(entry.at("time").as_int64(),
            t.at("blocked").as_int64() + t.at("wait").as_int64() + t.at("receive").as_int64());
}

}  // namespace
}  // namespace ravesk::inspector
