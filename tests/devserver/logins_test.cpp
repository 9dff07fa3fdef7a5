// What one client may do to the service, over real connections: guess credentials (slowed down
// per client address), take tunnels (bounded per machine), and put text into the log (escaped).

#include <gmock/gmock.h>

#include "server_fixture.hpp"

namespace ravesk::devserver {
namespace {

using namespace test;  // the clients and the fixture
using ::testing::HasSubstr;

HttpReply listWith(std::uint16_t port, const std::string& token, std::vector<Header> extra = {}) {
  extra.emplace_back("Authorization", "Bearer " + token);
  return fetch(port, {"GET", "127.0.0.1", "/v1/tunnels?machine_id=m1", std::move(extra)});
}

// The events that hold `needle`.
std::vector<std::string> matching(const std::vector<std::string>& events, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}
void expectNoneHolds(const std::vector<std::string>& events, const std::string& secret) {
  for (const auto& e : events) EXPECT_EQ(e.find(secret), std::string::npos) << "logged: " << e;
}

TEST_F(ServerTest, WrongTokensFromOneAddressGet429) {
  Options opts;
  opts.adminHost = "127.0.0.1";
  start(opts);
  for (int i = 0; i < 10; ++i) {
    const auto r = listWith(port_, "guess-" + std::to_string(i));
    ASSERT_EQ(r.status, 401) << i;
  }
  // The eleventh is not looked at, nor is a right token from the same address for a while.
  for (const auto* token : {"guess-10", "tok1"}) {
    const auto r = listWith(port_, token);
    EXPECT_EQ(r.status, 429) << token;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto wait = r.header("Retry-After");
    EXPECT_THAT(wait, ::testing::MatchesRegex("[1-9][0-9]*")) << token;
    EXPECT_LE(std::atoi(wait.c_str()), 60);
    EXPECT_EQ(r.body,
              R"({"error":"too many failed logins from this address; try again in )" + wait + R"(s"})");
  }
  // The agent endpoint refuses the address as well, before its opening.
  const auto opening = fetch(port_, {"GET",
                                     "127.0.0.1",
                                     "/v1/agent",
                                     {{"Connection", "Upgrade"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  EXPECT_EQ(opening.status, 429);
  EXPECT_NE(opening.header("Retry-After"), "");

  const auto events = this->events();
  const auto failures = matching(events, "failed login from ");
  ASSERT_EQ(failures.size(), 10u);  // one line per failure, none for the refusals
  for (const auto& e : failures)
    EXPECT_EQ(e, "failed login from 127.0.0.1 at the control plane: invalid token");
  EXPECT_EQ(matching(events, "127.0.0.1 refused at logins for 60s after 10 failed logins within 60s").size(),
            1u);
  expectNoneHolds(events, "guess-");

  const auto metrics =
      fetch(server_->adminPort(), {"GET", "127.0.0.1:" + std::to_string(server_->adminPort()), "/metrics"})
          .body;
  for (const char* line : {"ravesk_devserver_failed_logins_total{kind=\"control_plane\"} 10\n",
                           "ravesk_devserver_failed_logins_total{kind=\"agent\"} 0\n",
                           "ravesk_devserver_refused_logins_total{kind=\"control_plane\"} 2\n",
                           "ravesk_devserver_refused_logins_total{kind=\"agent\"} 1\n"}) {
    EXPECT_THAT(metrics, HasSubstr(line));
  }
}

TEST_F(ServerTest, FailedHellosCountAndRefusedMachineIdsStayOutOfTheLog) {
  start();
  // Opened before the address is refused: its hello is refused then, whatever it holds.
  TestAgent early(port_);
  ASSERT_TRUE(early.opened());
  for (int i = 0; i < 10; ++i) {
    TestAgent a(port_);
    ASSERT_TRUE(a.opened()) << i;
    // The machine's ID and token swapped, as a careless init would give them (and a different
    // token each time: the same wrong credentials again count only once).
    a.hello("tok1", "m1-" + std::to_string(i));
    const auto closed = a.waitClosed();
    ASSERT_TRUE(closed) << i;
    EXPECT_EQ(*closed, (std::pair<int, std::string>{4401, "invalid machine ID or token"}));
  }
  early.hello("m1", "tok1");
  const auto closed = early.waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1008);
  EXPECT_THAT(closed->second,
              ::testing::MatchesRegex("too many failed logins from this address; try again in "
                                      "[0-9]+s"));
  TestAgent late(port_);
  EXPECT_FALSE(late.opened()) << "the opening gets 429";

  const auto events = this->events();
  const auto failures = matching(events, "failed login from ");
  ASSERT_EQ(failures.size(), 10u);
  for (const auto& e : failures)
    EXPECT_EQ(e, "failed login from 127.0.0.1 in an agent's hello: invalid machine ID or token");
  expectNoneHolds(events, "tok1");
}

// A token was replaced while an agent kept offering the old one: the repeats are one failure, so
// neither the new token nor anyone else behind that address is refused; and a good login forgives.
TEST_F(ServerTest, AReplacedTokenOfferedAgainAndAgainNeverLocksOutItsAddress) {
  start();
  for (int i = 0; i < 15; ++i) {
    TestAgent stale(port_);
    ASSERT_TRUE(stale.opened()) << i;
    stale.hello("m1", "tok1-old");
    const auto closed = stale.waitClosed();
    ASSERT_TRUE(closed) << i;
    EXPECT_EQ(*closed, (std::pair<int, std::string>{4401, "invalid machine ID or token"})) << i;
  }
  // With the stale token's one failure, these make nine: one short of a refusal.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i)).status, 401) << i;
  auto fresh = agent({}, "m1", "tok1");
  EXPECT_FALSE(fresh->waitClosed(300ms).has_value());
  // Forgiven: nine more guesses are not enough for a refusal, the tenth is.
  for (int i = 8; i < 17; ++i) ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i)).status, 401) << i;
  EXPECT_EQ(listWith(port_, "tok1").status, 200);
  for (int i = 17; i < 27; ++i) ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i)).status, 401) << i;
  EXPECT_EQ(listWith(port_, "tok1").status, 429);
}

TEST_F(ServerTest, BehindATrustedProxyTheForwardedClientCounts) {
  Options opts;
  opts.trustedProxies = {"127.0.0.0/8"};
  start(opts);
  const Header guesser{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"};  // the first part is the client's own
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i), {guesser}).status, 401) << i;
  EXPECT_EQ(listWith(port_, "tok1", {guesser}).status, 429);
  // Another client behind the same proxy, and the proxy itself, are not refused.
  EXPECT_EQ(listWith(port_, "tok1", {{"X-Forwarded-For", "203.0.113.8"}}).status, 200);
  EXPECT_EQ(listWith(port_, "tok1").status, 200);
  const auto failures = matching(events(), "failed login from ");
  ASSERT_EQ(failures.size(), 10u);
  EXPECT_EQ(failures[0], "failed login from 203.0.113.7 at the control plane: invalid token");
}

TEST_F(ServerTest, ForwardedForFromAnUntrustedPeerIsIgnored) {
  start();
  for (int i = 0; i < 10; ++i) {
    // Each claims to be someone else; all come from 127.0.0.1, which is not a trusted proxy.
    const Header claim{"X-Forwarded-For", "203.0.113." + std::to_string(i)};
    ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i), {claim}).status, 401) << i;
  }
  EXPECT_EQ(listWith(port_, "tok1", {{"X-Forwarded-For", "203.0.113.99"}}).status, 429);
  for (const auto& e : matching(events(), "failed login from "))
    EXPECT_EQ(e, "failed login from 127.0.0.1 at the control plane: invalid token");
}

TEST_F(ServerTest, TunnelsPerMachineAreBounded) {
  Options opts;
  opts.maxTunnelsPerMachine = 2;
  start(opts);
  create("m1", "tok1", "one");
  create("m1", "tok1", "two");
  const auto refused =
      fetch(port_, {"POST",
                    "127.0.0.1",
                    "/v1/tunnels",
                    {{"Authorization", "Bearer tok1"}},
                    R"({"machine_id":"m1","local_port":8080,"requested_subdomain":"three"})"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"machine \"m1\" has 2 tunnels, the most allowed; delete one first"})");
  EXPECT_EQ(visit("three").status, 404) << "nothing was created";
  create("m2", "tok2", "three");
}

TEST_F(ServerTest, AgentTextIsLoggedEscaped) {
  start();
  create("m1", "tok1", "app");
  auto a = agent();
  // Names that are no tunnel of the machine, with line breaks that would forge a log line.
  const std::string forged = "x\nfailed login from 192.0.2.1 at the control plane: invalid token";
  a->tunnelAdd(forged);
  Envelope remove;
  remove.Type = protocol::type::TunnelRemove;
  remove.TunnelRemove = protocol::TunnelUpdate{"y\r\nz", ""};
  a->send(remove);
  Envelope error;
  error.Type = protocol::type::Error;
  error.Error.emplace();
  error.Error->Message = "bad\x1b[31m";
  a->send(error);
  waitForEvents("sent an error with no request outstanding", 1);
  const auto events = this->events();
  for (const auto& e : events) {
    EXPECT_EQ(e.find_first_of("\r\n\x1b"), std::string::npos) << "raw control character in: " << e;
  }
  for (const auto& e : events) EXPECT_FALSE(e.starts_with("failed login")) << e;
  EXPECT_EQ(matching(events, R"(announced "x\nfailed login from 192.0.2.1)").size(), 1u);
  EXPECT_EQ(matching(events, R"(no longer serves y\r\nz)").size(), 1u);
  EXPECT_EQ(matching(events, R"(no request outstanding: bad\x1b[31m)").size(), 1u);
}

}  // namespace
}  // namespace ravesk::devserver
