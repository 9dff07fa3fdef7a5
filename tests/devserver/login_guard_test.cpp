/*
 * Checks the guard that refuses a client address after too many failed logins, and the functions
 * that decide which address a request counts for. The tests hand the time in, so minutes pass
 * without waiting. Limits are given in the order failures, window, length of the refusal, and
 * number of addresses kept. The last two tests cover which proxies are believed about their
 * clients, and the address blocks that name those proxies.
 */
#include "devserver/state/login_guard.hpp"

#include <gtest/gtest.h>

namespace ravesk::devserver {
namespace {

using namespace std::chrono_literals;
using Clock = LoginGuard::Clock;

// Failures of one address at the given offsets (seconds after a start): how many of them started
// a refusal, and how long the address is refused at `at`.
TEST(LoginGuard, RefusesAnAddressThatFailedTooOften) {
  struct Case {
    const char* name;
    std::vector<double> failures;
    int refusals;
    double at;
    Clock::duration refused;  // zero: may log in
  };
  const LoginGuard::Limits limits{3, 60s, 30s, 100};
  // With {0, 30, 60} the first failure has left the 60 s window when the third comes, so two
  // count. With {0, 59, 60, 61} the last three fall within it. A refusal from second 2 ends at 32,
  // and failures at 3, 4 and 5 do not extend it. It also clears the count: at 41 five failures lie
  // within a minute, but just those at 40 and 41 count.
  const std::vector<Case> cases = {
      {"below the threshold", {0, 1}, 0, 2, 0s},
      {"at the threshold: refused from the last failure on", {0, 1, 2}, 1, 2, 30s},
      {"the refusal ends", {0, 1, 2}, 1, 32, 0s},
      {"failures spread wider than the window", {0, 30, 60}, 0, 60, 0s},
      {"the window slides: three within a minute across its start", {0, 59, 60, 61}, 1, 61, 30s},
      {"refused failures are not counted afresh", {0, 1, 2, 3, 4, 5}, 1, 33, 0s},
      {"after the refusal, counting starts over", {0, 1, 2, 40, 41}, 1, 41, 0s},
      {"and may end in another refusal", {0, 1, 2, 40, 41, 42}, 2, 42, 30s},
  };
  const auto start = Clock::time_point() + 1h;
  auto at = [&](double s) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  for (const auto& c : cases) {
    LoginGuard guard(limits);
    int refusals = 0;
    std::size_t guess = 0;  // each failure offers other credentials
    // failed() returns true just for the failure that starts a refusal, so the sum counts
    // refusals. Each guess differs because repeats of the same credentials would count once.
    for (const auto t : c.failures) refusals += guard.failed("203.0.113.7", at(t), ++guess);
    EXPECT_EQ(guard.refusedFor("203.0.113.7", at(c.at)), c.refused) << c.name;
    EXPECT_EQ(refusals, c.refusals) << c.name;
  }
}

TEST(LoginGuard, KeepsAddressesApartAndBoundsThem) {
  const auto t0 = Clock::time_point() + 1h;
  // Two failures start a refusal of 60 s, and at most three addresses are kept.
  LoginGuard guard({2, 60s, 60s, 3});
  EXPECT_FALSE(guard.failed("10.0.0.1", t0, 1));
  EXPECT_TRUE(guard.failed("10.0.0.1", t0, 2));  // starts the refusal
  EXPECT_EQ(guard.refusedFor("10.0.0.1", t0), 60s);
  EXPECT_EQ(guard.refusedFor("10.0.0.2", t0), 0s);
  EXPECT_FALSE(guard.failed("10.0.0.2", t0, 3));
  EXPECT_FALSE(guard.failed("10.0.0.3", t0 + 1s, 4));
  // The table is full of addresses that still count: the one that failed longest ago goes, and a
  // refused address that failed since stays.
  EXPECT_FALSE(guard.failed("10.0.0.1", t0 + 2s, 5));
  EXPECT_FALSE(guard.failed("10.0.0.4", t0 + 3s, 6));
  EXPECT_EQ(guard.size(), 3u);
  // 60 s less the 3 s that have passed: the failure at 2 s kept the address in the table but did
  // not prolong its refusal.
  EXPECT_EQ(guard.refusedFor("10.0.0.1", t0 + 3s), 57s);
  EXPECT_FALSE(guard.failed("10.0.0.2", t0 + 3s, 7)) << "10.0.0.2 was forgotten: its count starts over";
  // Once the window has passed, addresses that no longer count make room all at once.
  EXPECT_FALSE(guard.failed("10.0.0.5", t0 + 200s, 8));
  // By 200 s the refusal and the windows of all earlier addresses are over, so just the new one is
  // left.
  EXPECT_EQ(guard.size(), 1u);
}

// A client that repeats the same wrong credentials is not guessing: it counts once per window.
// Someone who logs in well is forgiven; an admin may lift a refusal.
TEST(LoginGuard, CountsDifferentCredentialsAndForgives) {
  const auto t0 = Clock::time_point() + 1h;
  LoginGuard guard({3, 60s, 60s, 100});
  // Ten failures with credentials 7 count as one, so 8 is the second and 9 the third, which starts
  // the refusal.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.failed("10.0.0.1", t0 + std::chrono::seconds(i), 7)) << i;
  EXPECT_EQ(guard.refusedFor("10.0.0.1", t0 + 10s), 0s);
  EXPECT_FALSE(guard.failed("10.0.0.1", t0 + 10s, 8));
  EXPECT_TRUE(guard.failed("10.0.0.1", t0 + 10s, 9));
  // Refused at 10 s for 60 s, so 50 s are left at 20 s.
  EXPECT_EQ(guard.refused(t0 + 20s),
            (std::vector<std::pair<std::string, Clock::duration>>{{"10.0.0.1", 50s}}));
  EXPECT_TRUE(guard.forget("10.0.0.1"));
  // False, as there is nothing left to forget.
  EXPECT_FALSE(guard.forget("10.0.0.1"));
  EXPECT_EQ(guard.refusedFor("10.0.0.1", t0 + 20s), 0s);
  // Once the window has passed, the same credentials count again.
  EXPECT_FALSE(guard.failed("10.0.0.2", t0, 7));
  // The failure at 0 s is 61 s old and out of the window, so 7 counts anew and 8 makes two.
  EXPECT_FALSE(guard.failed("10.0.0.2", t0 + 61s, 7));
  EXPECT_FALSE(guard.failed("10.0.0.2", t0 + 62s, 8));
  guard.succeeded("10.0.0.2");
  // Without the good login this would be the third failure after those at 61 s and 62 s, and would
  // return true.
  EXPECT_FALSE(guard.failed("10.0.0.2", t0 + 63s, 9)) << "forgiven: the count starts over";
  EXPECT_FALSE(guard.failed("10.0.0.2", t0 + 63s, 10));
  EXPECT_TRUE(guard.failed("10.0.0.2", t0 + 63s, 11));
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  std::vector<AddressBlock> trusted;
  for (const char* t : {"127.0.0.1", "::1", "10.1.0.0/16"}) trusted.push_back(*parseAddressBlock(t));
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwardedFor;
    const char* client;
  };
  const std::vector<Case> cases = {
      {"direct, no header", "198.51.100.4", {}, "198.51.100.4"},
      {"untrusted peer claims another address", "198.51.100.4", {"127.0.0.1"}, "198.51.100.4"},
      {"trusted proxy without the header", "127.0.0.1", {}, "127.0.0.1"},
      {"trusted proxy", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"the client's own entry is not believed", "127.0.0.1", {"1.2.3.4, 203.0.113.9"}, "203.0.113.9"},
      {"a chain of trusted proxies", "127.0.0.1", {"203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {"entries over several lines, read from the last",
       "::1",
       {"5.6.7.8", "203.0.113.9,10.1.9.9"},
       "203.0.113.9"},
      {"all trusted: the first of them", "127.0.0.1", {"10.1.0.5, 10.1.0.6"}, "10.1.0.5"},
      {"an entry that is no address stops at the proxy", "127.0.0.1", {"203.0.113.9, unknown"}, "127.0.0.1"},
      {"an empty entry too", "127.0.0.1", {"203.0.113.9,"}, "127.0.0.1"},
      {"ports and brackets are dropped", "127.0.0.1", {"[2001:db8::1]:4711"}, "2001:db8::1"},
      {"IPv4 with a port", "127.0.0.1", {"203.0.113.9:4711"}, "203.0.113.9"},
      {"a mapped peer is its IPv4 address", "::ffff:127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"outside the trusted block", "10.2.0.1", {"203.0.113.9"}, "10.2.0.1"},
      {"IPv6 written in another form", "::1", {"2001:DB8:0:0::1"}, "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, trusted), c.client) << c.name;
  // With an empty list even a loopback peer's header is ignored.
  EXPECT_EQ(clientAddress("127.0.0.1", {"203.0.113.9"}, {}), "127.0.0.1") << "no proxy trusted";
}

TEST(AddressBlock, ParsesAndMatches) {
  struct Case {
    const char* block;
    const char* address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.200.1.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.0.0.0/13", "10.7.255.255", true},
      {"10.0.0.0/13", "10.8.0.0", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fd12::3", true},
      {"fd00::/8", "fe80::1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "not an address", false},
  };
  for (const auto& c : cases) {
    const auto block = parseAddressBlock(c.block);
    ASSERT_TRUE(block) << c.block << ": " << block.error().message();
    EXPECT_EQ(block->contains(c.address), c.inside) << c.block << " " << c.address;
  }
  // Prefixes beyond 32 or 128 bits, missing or not numeric ones, names and ports are refused. So
  // is /95 on a mapped address: it is shorter than the 96 bits of the mapping and leaves no IPv4
  // block.
  for (const char* bad : {"", "localhost", "10.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.1:80",
                          "::ffff:10.0.0.0/95"})
    EXPECT_FALSE(parseAddressBlock(bad)) << bad;
}

}  // namespace
}  // namespace ravesk::devserver
