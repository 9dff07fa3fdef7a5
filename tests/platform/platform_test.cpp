/*
 * Checks the basic layer under the program: errors that carry a cause, cancellable contexts, URL
 * escaping and path handling. The error and context tests meet in the cancellation error, which
 * must stay recognisable by its kind after being wrapped. The context test uses a second thread to
 * show that a cancel releases a blocked waiter, while the URL and path tests are plain tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/os.hpp"
#include "platform/url.hpp"

namespace ravesk {
namespace {

TEST(Error, WrapKeepsTheCauseChain) {
  const Error inner = Context::canceledError();
  // Two layers of wrapping: the message joins them from the outside in, while the kind comes from
  // the innermost error.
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
  // Adds 100 so that, if it ran despite its removal, the count below could not be mistaken for a
  // correct one.
  const auto removed = ctx.onCancel([&] { calls += 100; });
  ctx.removeCallback(removed);
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  // The thread may reach wait before or after the cancel; both must return, or the join below
  // would hang.
  std::thread waiter([&] { ctx.wait(); });
  ctx.cancel();
  // The second cancel must not run the callback again, which the count of 1 checks.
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
  // Cancelling a background context has no effect, so code sharing one cannot stop the others.
  ctx.cancel();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(Context::canceledError().message(), "context canceled");
}

TEST(Url, Escaping) {
  struct Case {
    std::string in, query, segment, path;
  };
  const Case cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b&c", "a+b%26c", "a%20b&c", "a%20b&c"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@", "$&+:=@"},
      {"/,;", "%2F%2C%3B", "%2F%2C%3B", "/,;"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::escapeQueryValue(c.in), c.query) << c.in;
    EXPECT_EQ(url::escapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(url::escapePath(c.in), c.path) << c.in;
  }
  EXPECT_EQ(url::trimTrailingSlashes("http://x///"), "http://x");
  EXPECT_EQ(url::trimTrailingSlashes("///"), "");
}

TEST(Os, CleanPathAndDirName) {
  struct Case {
    std::string in, clean;
  };
  // In "rel/../../a" the first ".." removes "rel" and the second has nothing left to remove, so it
  // stays: "../a". At the root it is dropped instead, and an empty path becomes ".".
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
  // The doubled slash shows that the directory comes back cleaned, not merely cut at the last
  // slash.
  EXPECT_EQ(os::dirName("/a//b/config.json"), "/a/b");
}

}  // namespace
}  // namespace ravesk
