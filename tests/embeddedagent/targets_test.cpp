#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "embeddedagent/targets.hpp"

namespace ravesk::embeddedagent {
namespace {

TEST(Targets, SetTrimsOnlyTrailingSlashesOfTheTarget) {
  struct Case {
    std::string target, stored;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/app///", "http://127.0.0.1:8080/app"},
      {"http://x//y/", "http://x//y"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = newTargets();
    t->set("a.example", c.target);
    EXPECT_EQ(t->get("a.example"), std::optional<std::string>(c.stored)) << c.target;
  }
}

TEST(Targets, HostsAreExactKeys) {
  auto t = newTargets();
  t->set("App.example", "http://one");
  t->set("slash.example/", "http://two");
  t->set("", "http://three");

  EXPECT_EQ(t->get("App.example"), "http://one");
  for (const char* other :
       {"app.example", "App.example.", "App.example:443", " App.example", "slash.example"}) {
    EXPECT_EQ(t->get(other), std::nullopt) << other;
  }
  EXPECT_EQ(t->get("slash.example/"), "http://two");
  EXPECT_EQ(t->get(""), "http://three");
}

TEST(Targets, SetReplacesDeleteRemovesHostsListsOnce) {
  auto t = newTargets();
  EXPECT_TRUE(t->hosts().empty());
  t->del("absent.example");
  EXPECT_TRUE(t->hosts().empty());

  t->set("a.example", "http://first/");
  t->set("a.example", "http://second");
  t->set("b.example", "/");
  EXPECT_EQ(t->get("a.example"), "http://second");
  EXPECT_EQ(t->get("b.example"), "");  // present with an empty target

  auto hosts = t->hosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "b.example"}));

  t->del("a.example");
  t->del("a.example");
  EXPECT_EQ(t->get("a.example"), std::nullopt);
  EXPECT_EQ(t->hosts(), std::vector<std::string>{"b.example"});
}

// Readers and writers from several threads at once (meaningful under ThreadSanitizer): every
// listing must be a consistent snapshot, so a host that is set and deleted in pairs is seen
// together with its partner or not at all.
TEST(Targets, ConcurrentChangesAndListings) {
  auto t = newTargets();
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([t, w] {
      const std::string h = "h" + std::to_string(w);
      for (int i = 0; i < 2000; ++i) {
        t->set(h, "http://local/");
        t->set(h + "-pair", "http://local");
        t->del(h + "-pair");
        t->del(h);
      }
    });
  }
  std::atomic<int> torn = 0;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([t, &torn] {
      for (int i = 0; i < 2000; ++i) {
        const auto hosts = t->hosts();
        for (const auto& h : hosts) {
          if (h.ends_with("-pair") &&
              std::find(hosts.begin(), hosts.end(), h.substr(0, h.size() - 5)) == hosts.end()) {
            ++torn;
          }
        }
        const auto v = t->get("h0");
        if (v && *v != "http://local") ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(t->hosts().empty());
}

TEST(Targets, OnlyLoopbackHttpTargetsAreLocal) {
  for (const char* local : {"http://127.0.0.1:8080", "https://127.0.0.1", "HTTP://127.255.1.2:1/app/",
                            "http://localhost:3000", "http://LocalHost", "http://[::1]:8080",
                            "http://[0:0:0:0:0:0:0:1]/", "http://user:pw@127.0.0.1:80"}) {
    EXPECT_TRUE(checkLocalTarget(local)) << local;
  }
  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {"http://10.0.0.5:80", R"(target host "10.0.0.5" is not a loopback address)"},
      {"http://169.254.169.254/latest", R"(target host "169.254.169.254" is not a loopback address)"},
      {"https://intranet.example", R"(target host "intranet.example" is not a loopback address)"},
      {"http://128.0.0.1", R"(target host "128.0.0.1" is not a loopback address)"},
      {"http://[::ffff:10.0.0.1]:80", R"(target host "::ffff:10.0.0.1" is not a loopback address)"},
      // Spellings that some parsers widen to a loopback address, and others to anything at all.
      {"http://127.1", R"(target host "127.1" is not a loopback address)"},
      {"http://0x7f.0.0.1", R"(target host "0x7f.0.0.1" is not a loopback address)"},
      {"http://2130706433", R"(target host "2130706433" is not a loopback address)"},
      {"http://localhost.evil.example", R"(target host "localhost.evil.example" is not a loopback address)"},
      {"http://0.0.0.0:80", R"(target host "0.0.0.0" is not a loopback address)"},
      {"http://::1:80", R"(target host "::1" is not a loopback address)"},
      // The host is what follows the last "@", as the forwarding reads it; the user part is not named.
      {"http://127.0.0.1:80@10.0.0.5/", R"(target host "10.0.0.5" is not a loopback address)"},
      {"ftp://127.0.0.1/", R"(target scheme "ftp" is neither http nor https)"},
      {"file:///etc/passwd", R"(target scheme "file" is neither http nor https)"},
      {"127.0.0.1:8080", "target is not a URL: first path segment in URL cannot contain colon"},
      {"http:///x", "target has no host"},
      {"http:127.0.0.1", "target has no host"},
      {"", R"(target scheme "" is neither http nor https)"},
      {"http://127.0.0.1\n", "target is not a URL: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    const auto st = checkLocalTarget(c.target);
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().message(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace ravesk::embeddedagent
