// The executable as scripts use it: its options, its start-up lines, its way of ending.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "clients.hpp"
#include "support/process.hpp"

// Process specs and calls are brace lists that leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ravesk::devserver {
namespace {

using namespace std::chrono_literals;
using ravesk::test::BackgroundProcess;
using ravesk::test::runProcess;

TEST(DevserverMainTest, HelpAndBadOptions) {
  const auto help = runProcess({{RAVESK_DEVSERVER_BIN, "--help"}});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--request-timeout"), std::string::npos);

  const auto bad = runProcess({{RAVESK_DEVSERVER_BIN, "--listen", "nowhere"}});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "ravesk-dorl-devserver: --listen: expected HOST:PORT\n(see --help)\n");
}

TEST(DevserverMainTest, PrintsWhatScriptsNeedAndEndsOnSigterm) {
  BackgroundProcess server({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0"}});
  ASSERT_TRUE(server.waitForOutput("ravesk-dorl init ", 10s)) << server.err();
  const auto out = server.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          R"(^listening on 127\.0\.0\.1:(\d+)\ntunnel hosts: <name>\.localhost:\d+\n)"
          R"(ravesk-dorl init http://127\.0\.0\.1:(\d+) ws://127\.0\.0\.1:(\d+)/v1/agent (\S+) ([0-9a-f]{64})\n)")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  EXPECT_NE(port, 0);
  EXPECT_EQ(m[2].str(), m[1].str());
  EXPECT_EQ(m[3].str(), m[1].str());
  const std::string machine = m[4].str(), token = m[5].str();

  // The printed credentials work, and a visit produces one access line.
  const auto created = devserver::test::fetch(
      port, {"POST",
             "127.0.0.1",
             "/v1/tunnels",
             {{"Authorization", "Bearer " + token}},
             R"({"machine_id":")" + machine + R"(","local_port":80,"requested_subdomain":"demo"})",
             false});
  EXPECT_EQ(created.status, 201) << created.body;
  const auto visit =
      devserver::test::fetch(port, {"GET", "demo.localhost:" + m[1].str(), "/x", {}, "", false});
  EXPECT_EQ(visit.status, 502);
  EXPECT_TRUE(server.waitForOutput(" demo.localhost:" + m[1].str() + " GET /x 502 ", 5s)) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
  EXPECT_EQ(server.err().find(token), std::string::npos);
}

TEST(DevserverMainTest, AddressInUse) {
  BackgroundProcess first({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--quiet"}});
  ASSERT_TRUE(first.waitForOutput("listening on ", 10s));
  const auto port =
      first.out().substr(first.out().find(':') + 1, first.out().find('\n') - first.out().find(':') - 1);
  const auto second = runProcess({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:" + port}});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("listen on 127.0.0.1:" + port + ": "), std::string::npos) << second.err;
}

}  // namespace
}  // namespace ravesk::devserver
