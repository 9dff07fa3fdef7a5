// Tunnels that outlive the development service: with a state file, a service killed and started
// again serves the old URLs once the machine's agent is back. Real executables only; the binary
// runs in a network namespace of its own and adopts the agents that `expose` starts.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <regex>
#include <thread>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/system.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::DevServer;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::TempDir;
using test::visit;

std::string gNetworkProblem;

HttpServer::Handler named(const std::string& name) {
  return [name](const HttpRequest& r) { return test::textReply(200, name + " " + r.target); };
}

// The visit of `url` once it answers 200, or the last answer after `limit`.
test::Visit visitWhenServed(const std::string& url, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto v = visit(url);
  while (v.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    v = visit(url);
  }
  return v;
}

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
  TempDir dir_;
  const std::string state_ = dir_.file("state.db");
  const std::vector<std::string> args_ = {"--machine", "team-machine:team-token-0123456789", "--state",
                                          state_};
};

TEST_F(State, KilledServiceServesTheOldURLsAgainOnceTheAgentIsBack) {
  HttpServer one(named("one")), two(named("two")), three(named("three"));
  auto dev = std::make_unique<DevServer>(test::DevServerOptions{.args = args_});
  const auto port = dev->port();
  Machine m(dev->init());
  const auto first = m.expose(std::to_string(one.port()));
  const auto second = m.run({"expose", std::to_string(two.port()), "--subdomain", "webhooks"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto named = second.out.substr(0, second.out.size() - 1);
  EXPECT_EQ(named, "http://webhooks.localhost:" + std::to_string(port));
  EXPECT_EQ(visit(first + "/a").body, "one /a");
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0);

  dev->kill();
  // Its connection gone, the agent ends.
  EXPECT_TRUE(test::waitForExit(agent, 20s).has_value());
  dev = std::make_unique<DevServer>(
      test::DevServerOptions{.args = args_, .listen = "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(dev->port(), port);
  EXPECT_NE(dev->err().find("2 saved tunnel(s) loaded"), std::string::npos) << dev->err();
  // Known again, but nobody serves them until the machine's agent says hello.
  auto v = visit(first + "/b");
  EXPECT_EQ(v.status, 502) << v.body;
  auto ls = m.run({"ls"});
  EXPECT_TRUE(
      std::regex_match(ls.out, std::regex("\\S+ " + first + " offline\n\\S+ " + named + " offline\n")))
      << ls.out;

  // The next expose starts an agent, which is handed the old tunnels as well.
  const auto third = m.expose(std::to_string(three.port()));
  EXPECT_NE(m.agentPid(), agent);
  v = visitWhenServed(first + "/c");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "one /c");
  v = visitWhenServed(named + "/d");
  EXPECT_EQ(v.body, "two /d");
  EXPECT_EQ(visitWhenServed(third + "/e").body, "three /e");
  ls = m.run({"ls"});
  EXPECT_TRUE(std::regex_match(ls.out, std::regex("\\S+ " + first + " online\n\\S+ " + named +
                                                  " online\n\\S+ " + third + " online\n")))
      << ls.out;
  // A deletion is kept too: after another restart only the remaining two come back.
  EXPECT_EQ(m.run({"stop", named}).exitCode, 0);
  dev.reset();  // SIGKILL
  dev = std::make_unique<DevServer>(
      test::DevServerOptions{.args = args_, .listen = "127.0.0.1:" + std::to_string(port)});
  EXPECT_NE(dev->err().find("2 saved tunnel(s) loaded"), std::string::npos) << dev->err();
  EXPECT_EQ(visit(named + "/f").status, 404);
}

// The agent kept running as the packaged user unit keeps it (Restart=always, RestartSec=2s): a
// loop that starts `ravesk-dorl agent` again 2 s after each end stands in for systemd. After the
// service is killed and started again, nobody runs a command and the tunnel answers again; an
// `expose` of the machine's own name then finds the same tunnel rather than a refusal.
TEST_F(State, ASupervisedAgentBringsTheTunnelsBackWithNoCommandRun) {
  HttpServer app(named("app"));
  auto dev = std::make_unique<DevServer>(test::DevServerOptions{.args = args_});
  const auto port = dev->port();
  Machine m(dev->init());
  test::BackgroundProcess supervisor(
      {{"/bin/bash", "-c", "while :; do \"$0\" agent; sleep 2; done", RAVESK_BIN},
       {{"RAVESK_CONFIG_PATH", m.config()}},
       "",
       ""});
  // Once the supervised agent's local API answers, `expose` uses it rather than starting one.
  for (int i = 0; i < 200 && visit("http://127.0.0.1:4317/").status == 0; ++i)
    std::this_thread::sleep_for(50ms);
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0) << supervisor.err();
  const std::vector<std::string> exposeApp = {"expose", std::to_string(app.port()), "--subdomain", "app1"};
  const auto made = m.run(exposeApp);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto url = made.out.substr(0, made.out.size() - 1);
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(visit(url + "/a").body, "app /a");

  dev->kill();
  dev = std::make_unique<DevServer>(
      test::DevServerOptions{.args = args_, .listen = "127.0.0.1:" + std::to_string(port)});
  const auto v = visitWhenServed(url + "/b");
  EXPECT_EQ(v.status, 200) << v.error << v.body;
  EXPECT_EQ(v.body, "app /b");
  EXPECT_NE(m.agentPid(), agent);

  const auto again = m.run(exposeApp);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, made.out);
  const auto ls = m.run({"ls"});
  EXPECT_TRUE(std::regex_match(ls.out, std::regex("\\S+ " + url + " online\n"))) << ls.out;
  EXPECT_EQ(visit(url + "/c").body, "app /c");
}

TEST_F(State, ADamagedStateFileIsRefusedAndLeftAsItWas) {
  test::writeFile(state_, "a file that is no database, perhaps a mistyped path" + std::string(4096, '.'));
  std::vector<std::string> argv = {RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  const auto r = test::runProcess({argv, {}, "", ""}, 10s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("state file " + state_ + ": not an SQLite database of this service: file is not a database"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ravesk-dorl init"), std::string::npos);
  EXPECT_EQ(test::readFile(state_).substr(0, 10), "a file tha");
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Orphaned descendants (the agents that `expose` starts) become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
