/*
 * Pins down how a table from host names to forwarding targets behaves, and which target URLs count
 * as local. The table tests each start from a fresh table and look at it only through lookups and
 * listings, so they fix visible results and not the storage behind them. The loopback tests work
 * upwards, from a bare host to a host with a port to a whole URL checked against the agent's own
 * API port. Refusals are compared by their full text, so rewording a message breaks the tables
 * here.
 */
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
    // Comparing with a filled optional keeps two results apart: nullopt would mean that the entry
    // is missing, while an empty string is a stored empty target.
    EXPECT_EQ(t->get("a.example"), std::optional<std::string>(c.stored)) << c.target;
  }
}

// The host is compared byte for byte, with no case folding and no removal of blanks, ports or a
// final dot. The trimming of slashes applies to the target alone, so "slash.example/" stays a key
// of its own and "slash.example" finds nothing.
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
  // The test relies on no order of the listing, so it sorts first. Comparing whole vectors then
  // also catches a host listed twice after its second set.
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
    // Both captures are copies; w in particular must be, because the loop changes it while the
    // threads already run.
    threads.emplace_back([t, w] {
      const std::string h = "h" + std::to_string(w);
      for (int i = 0; i < 2000; ++i) {
        // The host goes in before its pair and comes out after it, so a listed "-pair" must have
        // its partner in the same listing. Swapping either two calls would make a correct snapshot
        // count as torn. The reverse, a host without its pair, is a legal moment between two calls
        // and is not counted.
        t->set(h, "http://local/");
        t->set(h + "-pair", "http://local");
        t->del(h + "-pair");
        t->del(h);
      }
    });
  }
  // Two readers may count at the same moment, hence the atomic; the verdict is read once, after
  // the joins.
  std::atomic<int> torn = 0;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([t, &torn] {
      for (int i = 0; i < 2000; ++i) {
        const auto hosts = t->hosts();
        for (const auto& h : hosts) {
          // 5 is the length of "-pair": "h1-pair" is cut back to "h1", which is then looked for in
          // the same listing.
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
  // Only after the joins is the counter final. The table must then be empty, since each writer
  // round ends by deleting both hosts it set.
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(t->hosts().empty());
}

// The agent's one reading of "loopback", for hosts as URLs and Host headers write them.
TEST(Targets, LoopbackHostSpellings) {
  const std::pair<std::string, bool> hosts[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},  // the same name, fully qualified
      {"LOCALHOST.", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::1%25lo]", false},
      {"::1", false},  // an IPv6 literal only in brackets
      {"[::]", false},
      {"[::ffff:10.0.0.1]", false},
      // Shorthands that some parsers widen to 127.0.0.1, and others to anything at all.
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"0177.0.0.1", false},
      {"127.000.000.001", false},
      {"2130706433", false},
      {"127.0.0.1.", false},
      {"localhost..", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(isLoopbackHost(host), loopback) << host;

  // The port may be left out or be empty after the colon, but otherwise it must be digits only:
  // "4317x" and "+1" fail although the host is a loopback one.
  const std::pair<std::string, bool> hostPorts[] = {
      {"127.0.0.1:4317", true},
      {"localhost", true},
      {"LOCALHOST.:4317", true},
      {"[::1]:4317", true},
      {"[::1]", true},
      {"127.0.0.1:", true},
      {"127.0.0.1:4317x", false},
      {"127.0.0.1:+1", false},
      {"127.1:4317", false},
      {"evil.example:4317", false},
      {"localhost:80@evil.example", false},
  };
  for (const auto& [hostPort, loopback] : hostPorts)
    EXPECT_EQ(isLoopbackHostPort(hostPort), loopback) << hostPort;
}

TEST(Targets, OnlyLoopbackHttpTargetsOtherThanTheLocalAPIAreLocal) {
  constexpr std::uint16_t kApiPort = 4317;
  // The ports next to the API's must pass: 4318 is one above, and 04316 reads as 4316, one below.
  for (const char* local :
       {"http://127.0.0.1:8080", "https://127.0.0.1", "HTTP://127.255.1.2:1/app/", "http://localhost:3000",
        "http://LocalHost", "http://localhost.:3000", "http://[::1]:8080", "http://[0:0:0:0:0:0:0:1]/",
        "http://user:pw@127.0.0.1:80", "https://127.0.0.1:4318", "http://127.0.0.1:04316"}) {
    EXPECT_TRUE(checkLocalTarget(local, kApiPort)) << local;
  }
  // Without a known API port, its port is a port like any other.
  EXPECT_TRUE(checkLocalTarget("http://127.0.0.1:4317", 0));
  EXPECT_FALSE(checkLocalTarget("http://127.0.0.1", 80));  // a default port counts as the one reached
  EXPECT_FALSE(checkLocalTarget("https://localhost/", 443));

  struct Case {
    std::string target, error;
  };
  const std::string api = "target port 4317 is the agent's own local API";
  const Case cases[] = {
      {"http://10.0.0.5:80", R"(target host "10.0.0.5" is not a loopback address)"},
      {"http://169.254.169.254/latest", R"(target host "169.254.169.254" is not a loopback address)"},
      {"https://intranet.example", R"(target host "intranet.example" is not a loopback address)"},
      {"http://128.0.0.1", R"(target host "128.0.0.1" is not a loopback address)"},
      {"http://[::ffff:10.0.0.1]:80", R"(target host "::ffff:10.0.0.1" is not a loopback address)"},
      {"http://127.1", R"(target host "127.1" is not a loopback address)"},
      {"http://0x7f.0.0.1", R"(target host "0x7f.0.0.1" is not a loopback address)"},
      {"http://2130706433", R"(target host "2130706433" is not a loopback address)"},
      {"http://localhost.evil.example", R"(target host "localhost.evil.example" is not a loopback address)"},
      {"http://0.0.0.0:80", R"(target host "0.0.0.0" is not a loopback address)"},
      {"http://::1:80", R"(target host "::1" is not a loopback address)"},
      // The host is what follows the last "@", as the forwarding reads it; the user part is not named.
      {"http://127.0.0.1:80@10.0.0.5/", R"(target host "10.0.0.5" is not a loopback address)"},
      // The agent's own API, whichever loopback spelling, scheme or path reaches its port.
      {"http://127.0.0.1:4317", api},
      {"http://127.0.0.1:4317/local/requests", api},
      {"http://localhost:4317/", api},
      {"http://LOCALHOST.:4317", api},
      {"http://[::1]:4317", api},
      {"https://127.0.0.2:4317", api},
      {"http://127.0.0.1:004317", api},
      {"http://user@127.0.0.1:4317", api},
      // Numbers that are no port (none wraps around to the API's).
      {"http://127.0.0.1:69853", R"(target port "69853" is not a port)"},
      {"http://127.0.0.1:0", R"(target port "0" is not a port)"},
      {"ftp://127.0.0.1/", R"(target scheme "ftp" is neither http nor https)"},
      {"file:///etc/passwd", R"(target scheme "file" is neither http nor https)"},
      {"127.0.0.1:8080", "target is not a URL: first path segment in URL cannot contain colon"},
      {"http:///x", "target has no host"},
      {"http:127.0.0.1", "target has no host"},
      {"", R"(target scheme "" is neither http nor https)"},
      {"http://127.0.0.1\n", "target is not a URL: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    const auto st = checkLocalTarget(c.target, kApiPort);
    // ASSERT leaves the test at once, so error() is not called on a result that holds no error.
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().message(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace ravesk::embeddedagent
