// A network path that stops carrying packets under a running agent (a laptop that sleeps, a NAT
// that forgets its mapping): nothing ends the connection, yet the agent must notice and end, so
// that the next `expose` starts a fresh one, and the service must drop it. The binary runs in a
// network namespace of its own, where nft drops the packets of the agent's connection. The
// agent's side takes about a minute.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;

std::string gNetworkProblem;

test::ProcessResult nft(const std::string& command) {
  return test::runProcess({{"/bin/sh", "-c", "nft " + command}, {}, "", ""});
}

TEST(DeadPath, AgentEndsWithinNinetySecondsOnceItsConnectionCarriesNoPackets) {
  if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  if (const auto probe = nft("list ruleset"); probe.exitCode != 0) {
    GTEST_SKIP() << "nft cannot filter packets here: " << (probe.err.empty() ? "nft not found" : probe.err);
  }

  test::BackgroundProcess dev({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--quiet"}, {}, "", ""});
  ASSERT_TRUE(dev.waitForOutput("ravesk-dorl init ", 10s)) << dev.err();
  std::smatch init;
  const auto out = dev.out();
  ASSERT_TRUE(std::regex_search(out, init, std::regex(R"(ravesk-dorl init (\S+) (\S+) (\S+) (\S+)\n)")));
  std::smatch port;
  const std::string agentURL = init[2];
  ASSERT_TRUE(std::regex_search(agentURL, port, std::regex(R"(:(\d+)/)")));

  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"RAVESK_CONFIG_PATH", dir.file("config.json")}};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), RAVESK_BIN);
    return test::runProcess({args, env, dir.path(), ""}, 60s);
  };
  ASSERT_EQ(run({"init", init[1], init[2], init[3], init[4]}).exitCode, 0);
  test::HttpServer app([](const test::HttpRequest&) { return test::HttpReply{}; });
  const auto expose = run({"expose", std::to_string(app.port())});
  ASSERT_EQ(expose.exitCode, 0) << expose.err;
  // Online: the agent's connection is up.
  ASSERT_NE(run({"ls"}).out.find(" online\n"), std::string::npos);
  const pid_t agent = test::findAgent(RAVESK_BIN, dir.file("config.json"));
  ASSERT_GT(agent, 0);

  const std::string p = port[1];
  const std::vector<std::string> rules = {
      "add table inet t", "add chain inet t o '{ type filter hook output priority 0; }'",
      "add rule inet t o tcp dport " + p + " drop", "add rule inet t o tcp sport " + p + " drop"};
  for (const auto& command : rules) {
    const auto r = nft(command);
    ASSERT_EQ(r.exitCode, 0) << command << ": " << r.err;
  }
  const auto dead = std::chrono::steady_clock::now();

  // This process is the agent's subreaper, so its exit status comes here.
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - dead < 120s) {
    ended = ::waitpid(agent, &status, WNOHANG) == agent;
    if (!ended) std::this_thread::sleep_for(250ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - dead);
  if (!ended) ::kill(agent, SIGKILL);
  ASSERT_TRUE(ended) << "the agent still runs " << took.count() << " s after its path died";
  EXPECT_LE(took, 90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const auto log = test::readFile(dir.file("agent.log"));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(read: connection timed out\n$)"))) << log;
  std::cout << "the agent ended " << took.count() << " s after its path died\n";
}

// The other side: the service, with a request outstanding at an agent whose path dies. An agent
// forwarding to a slow app answers no ping and is kept, as its machine still acknowledges them;
// once nothing comes back at all, the service drops it within the ping interval and the idle time
// and its visitor gets 502 (not 504 at the request time-out, nor a wait for TCP to give up).
TEST(DeadPath, ServiceDropsAnAgentWithARequestOutstandingOnceItsPathCarriesNoPackets) {
  if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  if (const auto probe = nft("list ruleset"); probe.exitCode != 0) {
    GTEST_SKIP() << "nft cannot filter packets here: " << (probe.err.empty() ? "nft not found" : probe.err);
  }
  test::BackgroundProcess dev({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--ping-interval", "200ms",
                                "--idle-timeout", "1s", "--request-timeout", "30s"},
                               {},
                               "",
                               ""});
  ASSERT_TRUE(dev.waitForOutput("ravesk-dorl init ", 10s)) << dev.err();
  std::smatch init;
  const auto out = dev.out();
  ASSERT_TRUE(std::regex_search(out, init, std::regex(R"(ravesk-dorl init (\S+) (\S+) (\S+) (\S+)\n)")));
  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"RAVESK_CONFIG_PATH", dir.file("config.json")}};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), RAVESK_BIN);
    return test::runProcess({args, env, dir.path(), ""}, 60s);
  };
  ASSERT_EQ(run({"init", init[1], init[2], init[3], init[4]}).exitCode, 0);

  // "/slow" takes three seconds; "/hang" waits until the test ends.
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, over = false;
  test::HttpServer app([&](const test::HttpRequest& r) {
    if (r.target == "/slow") std::this_thread::sleep_for(3s);
    if (r.target == "/hang") {
      std::unique_lock lock(mu);
      hanging = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return over; });
    }
    return test::reply(200, "done");
  });
  const auto release = std::shared_ptr<void>(nullptr, [&](void*) {
    std::lock_guard lock(mu);
    over = true;
    cv.notify_all();
  });
  const auto expose = run({"expose", std::to_string(app.port())});
  ASSERT_EQ(expose.exitCode, 0) << expose.err;
  std::smatch url;
  ASSERT_TRUE(std::regex_search(expose.out, url, std::regex(R"(http://([a-z0-9]+\.localhost):(\d+))")))
      << expose.out;
  const pid_t agent = test::findAgent(RAVESK_BIN, dir.file("config.json"));
  ASSERT_GT(agent, 0);
  const auto killAgent = std::shared_ptr<void>(nullptr, [agent](void*) {
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
  });

  // The visitor comes from 127.0.0.2, so that only the agent's packets (127.0.0.1 on both ends)
  // are dropped.
  const std::string host = url[1], port = url[2];
  const auto visit = [&](const std::string& path) {
    const auto r = test::runProcess(
        {{"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "40", "--interface",
          "127.0.0.2", "-H", "Host: " + host + ":" + port, "http://127.0.0.1:" + port + path},
         {},
         "",
         ""},
        60s);
    return r.out + r.err;  // the status, or why there is none
  };
  EXPECT_EQ(visit("/slow"), "200");
  const auto logged = [&] { return dev.out() + dev.err(); };
  EXPECT_EQ(logged().find("disconnected"), std::string::npos) << logged();

  auto hung = std::async(std::launch::async, [&] { return visit("/hang"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return hanging; }));
  }
  // Dropped as they arrive, as a dead path loses them: their sender counts them as sent and waits
  // for an acknowledgement (a drop on the way out fails the send itself).
  const std::string both = "ip saddr 127.0.0.1 ip daddr 127.0.0.1 tcp ";
  for (const auto& command : std::vector<std::string>{
           "add table inet dead", "add chain inet dead i '{ type filter hook input priority 0; }'",
           "add rule inet dead i " + both + "dport " + port + " drop",
           "add rule inet dead i " + both + "sport " + port + " drop"}) {
    const auto r = nft(command);
    ASSERT_EQ(r.exitCode, 0) << command << ": " << r.err;
  }
  const auto dead = std::chrono::steady_clock::now();
  EXPECT_EQ(hung.get(), "502");
  const auto took = std::chrono::steady_clock::now() - dead;
  EXPECT_GE(took, 700ms);  // the agent had its idle time
  EXPECT_LE(took, 5s);     // 1.2 s of ping interval and idle time, and room for a busy machine
  EXPECT_NE(logged().find("disconnected: no message for 1s and no ping acknowledged"), std::string::npos)
      << logged();
  (void)nft("delete table inet dead");
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Orphaned descendants (the agent that `expose` starts) become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
