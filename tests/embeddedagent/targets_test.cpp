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

}  // namespace
}  // namespace ravesk::embeddedagent
