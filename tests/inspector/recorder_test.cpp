/*
 * Exercises the exchange recorder: how many records it keeps, how it limits bodies and total
 * memory, what readers on other threads see, and which settings of an environment variable turn
 * recording on or off. Records go in through record(), which numbers them from 1 without gaps, and
 * come back through list(), newest first, or find(), by number. Several tests give each record a
 * path built from its loop index, so path and number can be checked against each other. No state
 * passes from one test to the next.
 */
#include "inspector/recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/env.hpp"

namespace ravesk::inspector {
namespace {

// Both bodies go through keepBody here, so an oversized argument is cut before any Recorder sees
// it.
Exchange exchange(std::string path, std::string requestBody = "", std::string responseBody = "") {
  Exchange x;
  x.method = "POST";
  x.path = std::move(path);
  x.requestBody = keepBody(std::move(requestBody));
  x.status = 200;
  x.responseBody = keepBody(std::move(responseBody));
  return x;
}

TEST(Recorder, KeepsTheNewestHundredNewestFirst) {
  Recorder rec;
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(rec.record(exchange("/" + std::to_string(i))), std::uint64_t(i));
  const auto all = rec.list();
  ASSERT_EQ(all.size(), Recorder::kMaxExchanges);
  EXPECT_EQ(all.front()->seq, 101u);
  EXPECT_EQ(all.front()->path, "/101");
  EXPECT_EQ(all.back()->seq, 2u);  // the 101st pushed out the first
  EXPECT_EQ(rec.find(1), nullptr);
  ASSERT_NE(rec.find(2), nullptr);
  EXPECT_EQ(rec.find(2)->path, "/2");

  // The argument is the last number already seen, and only later ones come back: 98 gives 101, 100
  // and 99, while 101 gives nothing.
  const auto fresh = rec.list(98);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0]->seq, 101u);
  EXPECT_EQ(fresh[2]->seq, 99u);
  EXPECT_TRUE(rec.list(101).empty());
}

TEST(Recorder, CutsBodiesAt64KiBAndMarksThem) {
  const struct {
    std::size_t size;
    bool cut;
  } rows[] = {{0, false}, {Recorder::kBodyLimit, false}, {Recorder::kBodyLimit + 1, true}, {5u << 20, true}};
  for (const auto& row : rows) {
    std::string body(row.size, 'x');
    // The first byte differs from the rest, so bytes kept from the wrong place would show. front()
    // on an empty string is undefined, hence the check.
    if (!body.empty()) body.front() = 'a';
    for (const auto& kept : {keepBody(std::string_view(body)), keepBody(std::string(body))}) {
      // size is the length before cutting, while bytes stops at the limit. One byte over the limit
      // therefore leaves size one greater than bytes.size().
      EXPECT_EQ(kept.size, row.size);
      EXPECT_EQ(kept.cut(), row.cut) << row.size;
      EXPECT_EQ(kept.bytes, body.substr(0, Recorder::kBodyLimit));
    }
  }
}

TEST(Recorder, StaysWithin16MiBInAll) {
  Recorder rec;
  // Each record holds about 1 MiB of headers and two full bodies.
  const auto big = [](int i) {
    auto x = exchange("/" + std::to_string(i), std::string(1 << 20, 'q'), std::string(1 << 20, 'r'));
    x.requestHeaders["X-Big"] = {std::string(1 << 20, 'h')};
    return x;
  };
  for (int i = 1; i <= 40; ++i) {
    rec.record(big(i));
    EXPECT_LE(rec.bytes(), Recorder::kMemoryLimit);
  }
  const auto all = rec.list();
  // 1 MiB of header plus two bodies cut to 64 KiB is 1.125 MiB a record, and 16 / 1.125 gives
  // about 14 records. The bounds leave room for what footprint() adds.
  EXPECT_LT(all.size(), 16u);
  EXPECT_GE(all.size(), 10u);
  EXPECT_EQ(all.front()->seq, 40u);
  EXPECT_EQ(all.back()->seq, 40u - all.size() + 1);  // the oldest went first
  std::size_t sum = 0;
  // Evicted records must have been subtracted in full, or bytes() would drift from the sum over
  // those still held.
  for (const auto& x : all) sum += x->footprint();
  EXPECT_EQ(sum, rec.bytes());

  // A record larger than the whole limit replaces everything, then goes with the next one.
  auto huge = exchange("/huge");
  huge.responseHeaders["X-Huge"] = {std::string(Recorder::kMemoryLimit, 'z')};
  rec.record(std::move(huge));
  ASSERT_EQ(rec.list().size(), 1u);
  rec.record(exchange("/small"));
  ASSERT_EQ(rec.list().size(), 1u);
  EXPECT_EQ(rec.list().front()->path, "/small");
}

// Run under ThreadSanitizer in CI: the relay loop records while the API's threads list and read.
TEST(Recorder, RecordsAndReadsConcurrently) {
  Recorder rec;
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done) {
        for (const auto& x : rec.list(last)) {
          EXPECT_GT(x->seq, last);
          EXPECT_EQ(x->path, "/" + std::to_string(x->seq));
          EXPECT_EQ(x->requestBody.bytes.size(), 10u);
        }
        EXPECT_LE(rec.inFlight().size(), 1u);  // the loop forwards one at a time
        if (const auto all = rec.list(); !all.empty()) {
          last = all.front()->seq;
          // The main thread may push this record out between list() and find(), so null is a valid
          // answer here.
          if (const auto one = rec.find(all.back()->seq)) {
            EXPECT_EQ(one->seq, all.back()->seq);
          }
        }
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    // begin() puts the request in flight and record() with its ticket takes it out again, which is
    // why the readers see at most one and the end sees none.
    const auto ticket = rec.begin(protocol::HTTPRequest{});
    rec.record(exchange("/" + std::to_string(i), "0123456789"), ticket);
  }
  // Must come before the joins: the readers loop until it is set, and join() would otherwise wait
  // forever.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(rec.list().front()->seq, 2000u);
  EXPECT_EQ(rec.list().size(), Recorder::kMaxExchanges);
  EXPECT_TRUE(rec.inFlight().empty());
}

TEST(Recorder, TurnedOffByTheEnvironment) {
  const struct {
    const char* value;
    std::optional<Recording> want;
  } cases[] = {{nullptr, Recording::On}, {"", Recording::On},     {"on", Recording::On},
               {"OFF", Recording::Off},  {"off", Recording::Off}, {"0", std::nullopt}};
  for (const auto& c : cases) {
    test::EnvGuard env{{kRecordingVariable, c.value}};
    const auto r = recordingFromEnvironment();
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (c.value ? c.value : "unset");
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      // The text is fixed to "0", the one refused row. Another refused value would need its own
      // expected message.
      EXPECT_EQ(r.error().message(), "RAVESK_INSPECTOR \"0\": want on or off");
    }
  }
}

}  // namespace
}  // namespace ravesk::inspector
