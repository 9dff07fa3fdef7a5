/*
 * Pins down what callers can observe of error chains, cancellation contexts, path and text
 * helpers, and the parsing of durations and sizes. The helpers are mostly checked through tables
 * of input and expected result, with the input printed when a row fails. An empty optional in a
 * table means that the input must be refused. The tests share no state, and the cancellation test
 * alone starts a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/units.hpp"

namespace ravesk {
namespace {

TEST(Error, WrapKeepsTheCauseChain) {
  const Error inner = Context::canceledError();
  const Error outer = Error::wrap("forward request", Error::wrap("Get \"http://x\"", inner));
  EXPECT_EQ(outer.message(), "forward request: Get \"http://x\": context canceled");
  EXPECT_TRUE(outer.is(ErrorKind::Canceled));
  EXPECT_FALSE(outer.is(ErrorKind::Timeout));
  // ASSERT, as the next line dereferences the pointer. cause() yields the error one level down,
  // with its own prefix still in place, not the innermost one.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "Get \"http://x\": context canceled");
  EXPECT_FALSE(Error("plain").is(ErrorKind::Canceled));
}

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto ctx = Context::withCancel();
  std::atomic<int> calls = 0;
  ctx.onCancel([&] { ++calls; });
  // Adding 100 makes a wrongly kept callback show up as 101 instead of 1.
  const auto removed = ctx.onCancel([&] { calls += 100; });
  ctx.removeCallback(removed);
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  // The thread may reach wait() before or after the cancel below; it must return either way, or
  // the join hangs.
  std::thread waiter([&] { ctx.wait(); });
  ctx.cancel();
  // The second cancel must not run the callback again, which would bring the count to 2.
  ctx.cancel();
  waiter.join();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(calls, 1);
  // Registered after firing: runs at once.
  ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, BackgroundNeverFires) {
  auto ctx = Context::background();
  // Cancelling the background context has no effect, so the wait below ends by running out of
  // time.
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(Context::canceledError().message(), "context canceled");
}

TEST(Os, CleanPathAndDirName) {
  struct Case {
    std::string in, clean;
  };
  // A ".." at the root is dropped, but a relative path keeps one it cannot resolve: in
  // "rel/../../a" the first removes "rel" and the second stays, giving "../a".
  const Case cases[] = {
      {"/home/u/.config/ravesk-dorl/config.json", "/home/u/.config/ravesk-dorl/config.json"},
      {"/home//u/./x/../.config", "/home/u/.config"},
      {"/../a", "/a"},
      {"rel/../../a", "../a"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(os::cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(os::dirName("config.json"), ".");
  EXPECT_EQ(os::dirName("/config.json"), "/");
  EXPECT_EQ(os::dirName("/a//b/config.json"), "/a/b");
}

TEST(Text, QuotePercentDecodeAndHostPort) {
  // The control bytes 0x01 and 0x7f turn into visible escapes, while the two UTF-8 bytes at the
  // end pass unchanged.
  EXPECT_EQ(text::quote("a\"b\\c\x01\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\x01\\x7f\xc3\xa9\"");

  struct Case {
    std::string in;
    std::optional<std::string> strict;
    std::string lenient;
  };
  // One bad escape makes the strict decoder refuse the whole input; the lenient one keeps it as
  // written and still decodes what follows, so "%zz%41" gives "%zzA". A plus sign is not read as a
  // space.
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},  {"%", std::nullopt, "%"},   {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"}, {"100%25", "100%", "100%"}, {"+", "+", "+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percentDecode(c.in), c.strict) << c.in;
    EXPECT_EQ(text::percentDecodeLenient(c.in), c.lenient) << c.in;
  }

  EXPECT_EQ(text::joinHostPort("example.com", "80"), "example.com:80");
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(text::joinHostPort("::1", "4317"), "[::1]:4317");
}

TEST(Text, EscapeForLogLeavesNoControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name-1.example", "plain name-1.example"},
      {"a\nforged line", "a\\nforged line"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},  // a written "\n" stays apart from an escaped newline
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 kept
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       "csi\\u009b2J nel\\u0085"},          // C1 controls
      {"bad\xff\xc3", "bad\\xff\\xc3"},     // not UTF-8, cut sequence
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::escapeForLog(in), want) << text::quote(in);
}

TEST(Units, DurationsAndSizesAsPeopleWriteThem) {
  using std::chrono::milliseconds;
  // Expected values are in milliseconds, and a bare number counts as seconds: "7" gives 7000. The
  // last row, 1.2e14 ms, would fit in 64 bits, so it is a range limit that refuses it.
  const std::pair<std::string, std::optional<long long>> durations[] = {
      {"90s", 90'000},
      {"2m", 120'000},
      {"500ms", 500},
      {"7", 7'000},
      {"0", 0},
      {"0ms", 0},
      {"", {}},
      {"s", {}},
      {"1h", {}},
      {"-1s", {}},
      {"1.5s", {}},
      {" 1s", {}},
      {"99999999999999999999", {}},
      {"2000000000m", {}},
  };
  for (const auto& [text, want] : durations) {
    auto d = units::parseDuration(text);
    // Failure maps to nullopt, so one comparison covers accepted and refused inputs.
    EXPECT_EQ(d ? std::optional<long long>(d->count()) : std::nullopt, want) << text;
  }
  // The message quotes "x1" without the "s": the unit is split off before the number is checked.
  EXPECT_EQ(units::parseDuration("x1s").error().message(), "not a number: \"x1\"");
  // Whole seconds print as seconds, even a full minute; 1500 ms is not whole and stays in
  // milliseconds.
  EXPECT_EQ(units::formatDuration(milliseconds(60'000)), "60s");
  EXPECT_EQ(units::formatDuration(milliseconds(1'500)), "1500ms");

  // Units are powers of 1024 in either letter case. "1024G", 2^40 bytes, is accepted and "1025G"
  // is not, which pins the upper limit between them.
  const std::pair<std::string, std::optional<std::uint64_t>> sizes[] = {
      {"1048576", 1048576}, {"1K", 1024}, {"64m", 64ull << 20},
      {"1G", 1ull << 30},   {"0", 0},     {"1024G", 1ull << 40},
      {"1025G", {}},        {"", {}},     {"G", {}},
      {"1T", {}},           {"1 M", {}},  {"-5", {}},
  };
  for (const auto& [text, want] : sizes) {
    auto n = units::parseSize(text);
    EXPECT_EQ(n ? std::optional<std::uint64_t>(*n) : std::nullopt, want) << text;
  }
}

}  // namespace
}  // namespace ravesk
