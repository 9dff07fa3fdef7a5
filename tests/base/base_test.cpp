#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace ravesk {
namespace {

TEST(Error, WrapKeepsTheCauseChain) {
  const Error inner = Context::canceledError();
  const Error outer = Error::wrap("forward request", Error::wrap("Get \"http://x\"", inner));
  EXPECT_EQ(outer.message(), "forward request: Get \"http://x\": context canceled");
  EXPECT_TRUE(outer.is(ErrorKind::Canceled));
  EXPECT_FALSE(outer.is(ErrorKind::Timeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "Get \"http://x\": context canceled");
  EXPECT_FALSE(Error("plain").is(ErrorKind::Canceled));
}

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto ctx = Context::withCancel();
  std::atomic<int> calls = 0;
  ctx.onCancel([&] { ++calls; });
  const auto removed = ctx.onCancel([&] { calls += 100; });
  ctx.removeCallback(removed);
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  std::thread waiter([&] { ctx.wait(); });
  ctx.cancel();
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
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(Context::canceledError().message(), "context canceled");
}

TEST(Os, CleanPathAndDirName) {
  struct Case {
    std::string in, clean;
  };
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
  EXPECT_EQ(text::quote("a\"b\\c\x01\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\x01\\x7f\xc3\xa9\"");

  struct Case {
    std::string in;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},  {"%", std::nullopt, "%"},   {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"}, {"100%25", "100%", "100%"}, {"+", "+", "+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percentDecode(c.in), c.strict) << c.in;
    EXPECT_EQ(text::percentDecodeLenient(c.in), c.lenient) << c.in;
  }

  EXPECT_EQ(text::joinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(text::joinHostPort("::1", "4317"), "[::1]:4317");
}

}  // namespace
}  // namespace ravesk
