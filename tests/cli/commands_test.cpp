// `expose`, `ls` and `stop` as a user runs them: the real executable, the agent it launches, a
// control plane that keeps tunnels in memory and a real WebSocket server as the agent server. The
// binary runs in a network namespace of its own, so the agent's fixed address is free.
#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <regex>
#include <thread>

#include "protocol/protocol.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_server.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::ProcessResult;
using test::TempDir;
using test::WsServer;

std::string gNetworkProblem;

// A control plane that keeps the tunnels it creates and records every request line.
class ControlPlane {
 public:
  HttpServer server{[this](const HttpRequest& r) { return handle(r); }};
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  HttpReply json(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
  }
  HttpReply handle(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    log_.push_back(r.method + " " + r.target);
    if (r.header("Authorization") != "Bearer tok") return json(401, R"({"error":"bad token"})");
    if (r.method == "POST") {
      const auto id = "t" + std::to_string(++next_);
      const auto port = std::regex_replace(r.body, std::regex(R"(.*"local_port":(-?\d+).*)"), "$1");
      tunnels_.push_back({id, "app" + std::to_string(next_) + ".example", port});
      return json(201, row(tunnels_.back()));
    }
    if (r.method == "GET") {
      std::string out = "[";
      for (const auto& t : tunnels_) out += (out.size() > 1 ? "," : "") + row(t);
      return json(200, out + "]");
    }
    if (r.method == "DELETE") {
      const auto id = r.target.substr(r.target.rfind('/') + 1);
      std::erase_if(tunnels_, [&](const Tunnel& t) { return t.id == id; });
      HttpReply reply;
      reply.status = 204;
      return reply;
    }
    return json(405, "{}");
  }
  struct Tunnel {
    std::string id, host, port;
  };
  static std::string row(const Tunnel& t) {
    return R"({"id":")" + t.id + R"(","host":")" + t.host + R"(","url":"https://)" + t.host +
           R"(/","status":"port )" + t.port + "\"}";
  }
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Tunnel> tunnels_;
  int next_ = 0;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
    configPath_ = dir_.file("conf/config.json");
    ASSERT_EQ(run({"init", cp_.server.url(), agents_.url("/v1/agent"), "m1", "tok"}).exitCode, 0);
  }
  void TearDown() override {
    // Every agent started here ends when its connection does.
    agents_.dropConnection();
  }
  ProcessResult run(std::vector<std::string> args, std::string configPath = "") {
    args.insert(args.begin(), RAVESK_BIN);
    return test::runProcess(
        {args, {{"RAVESK_CONFIG_PATH", configPath.empty() ? configPath_ : configPath}}, dir_.path(), ""});
  }
  std::string agentLog() { return test::readFile(dir_.file("conf/agent.log")); }
  static std::string errorText(const ProcessResult& r) {
    return r.err.size() > 20 ? r.err.substr(20) : r.err;
  }

  TempDir dir_;
  std::string configPath_;
  ControlPlane cp_;
  WsServer agents_;
};

TEST_F(Commands, ExposeListStop) {
  auto r = run({"expose", "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "https://app1.example/\n");
  EXPECT_EQ(r.err, "");
  // The launched agent said hello, then announced the registration.
  auto hello = protocol::Decode(agents_.nextMessage().value_or(""));
  ASSERT_TRUE(hello && hello->AgentHello);
  EXPECT_EQ(hello->AgentHello->MachineID, "m1");
  EXPECT_EQ(agents_.nextMessage(),
            R"({"type":"tunnel_add","tunnel_add":{"host":"app1.example","target":"http://127.0.0.1:3000"}})"
            "\n");
  EXPECT_EQ(test::fileMode(dir_.file("conf/agent.log")), 0600);

  r = run({"expose", "4000", "--subdomain", "web"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "https://app2.example/\n");
  EXPECT_EQ(agents_.nextMessage(),
            R"({"type":"tunnel_add","tunnel_add":{"host":"app2.example","target":"http://127.0.0.1:4000"}})"
            "\n");

  r = run({"ls"});
  EXPECT_EQ(r.out, "t1 https://app1.example/ port 3000\nt2 https://app2.example/ port 4000\n");

  r = run({"stop", "https://app1.example/some/page"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(agents_.nextMessage(), R"({"type":"tunnel_remove","tunnel_remove":{"host":"app1.example"}})"
                                   "\n");
  EXPECT_EQ(run({"stop"}).exitCode, 0);  // the only one left
  EXPECT_EQ(run({"ls"}).out, "");

  r = run({"stop"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errorText(r), "missing tunnel identifier\n");

  const std::vector<std::string> want = {"POST /v1/tunnels",
                                         "POST /v1/tunnels",
                                         "GET /v1/tunnels?machine_id=m1",
                                         "GET /v1/tunnels?machine_id=m1",
                                         "DELETE /v1/tunnels/t1",
                                         "GET /v1/tunnels?machine_id=m1",
                                         "DELETE /v1/tunnels/t2",
                                         "GET /v1/tunnels?machine_id=m1",
                                         "GET /v1/tunnels?machine_id=m1"};
  EXPECT_EQ(cp_.log(), want);
  // One agent served every command.
  EXPECT_EQ(agentLog(), "");
}

TEST_F(Commands, LaunchesOneAgentAndAppendsToItsLog) {
  ASSERT_EQ(run({"expose", "3000"}).exitCode, 0);
  ASSERT_TRUE(agents_.nextMessage());  // hello
  // The connection ends: so does the agent, with its fatal line in the log.
  agents_.dropConnection();
  std::string log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = agentLog();
  }
  EXPECT_TRUE(log.ends_with(" websocket: close 1006 (abnormal closure): unexpected EOF\n")) << log;

  // The next expose starts a new agent, appending to the same log.
  ASSERT_EQ(run({"expose", "3001"}).exitCode, 0);
  ASSERT_TRUE(agents_.nextMessage());
  agents_.dropConnection();
  for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    log = agentLog();
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The service's words (an announced tunnel's name, its close reason) reach the agent's log escaped:
// one line for each thing the agent says, none with a control character.
TEST_F(Commands, WhatTheServiceSaysStaysOnTheAgentsLines) {
  ASSERT_EQ(run({"expose", "3000"}).exitCode, 0);
  ASSERT_TRUE(agents_.nextMessage());  // hello
  ASSERT_TRUE(agents_.nextMessage());  // the registration
  agents_.send(
      R"({"type":"tunnel_add","tunnel_add":{"host":"a\n2026/01/01 00:00:00 forged","target":"http://10.0.0.1"}})");
  agents_.sendClose(1000, "bye\n2026/01/01 00:00:00 forged\x1b[0m");
  std::string log;
  for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    log = agentLog();
  }
  const std::regex want(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tunnel "a\\n2026/01/01 00:00:00 forged" not added: target host "10.0.0.1" is not a loopback address\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d websocket: close 1000 \(normal\): bye\\n2026/01/01 00:00:00 forged\\x1b\[0m\n$)");
  EXPECT_TRUE(std::regex_search(log, want)) << log;
}

TEST_F(Commands, LogFollowsTheConfigurationFileAndProbesGiveUp) {
  // A configuration in another folder whose local agent URL is not on this machine: the agent that
  // gets started refuses it and ends, so every probe fails and expose gives up after its 20
  // attempts; the agent's reason is in the log beside that configuration file.
  const auto other = dir_.file("elsewhere/deeper/cfg.json");
  ASSERT_EQ(run({"init", cp_.server.url(), agents_.url("/v1/agent"), "m1", "tok"}, other).exitCode, 0);
  const auto original = test::readFile(other);
  test::writeFile(other,
                  std::regex_replace(original, std::regex("http://127.0.0.1:4317"), "http://192.0.2.1:9"));

  const auto started = std::chrono::steady_clock::now();
  auto r = run({"expose", "3000"}, other);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errorText(r), "local agent did not become ready\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(cp_.log(), std::vector<std::string>{});
  const auto log = dir_.file("elsewhere/deeper/agent.log");
  EXPECT_EQ(test::fileMode(log), 0600);
  EXPECT_TRUE(test::readFile(log).ends_with(
      " local_agent_url \"http://192.0.2.1:9\": the agent listens on a loopback address only\n"))
      << test::readFile(log);

  // On another loopback port the agent listens there: it says hello and keeps running, and its
  // output goes to the same log, as its fatal line shows once its connection ends.
  test::writeFile(other,
                  std::regex_replace(original, std::regex("http://127.0.0.1:4317"), "http://127.0.0.1:9"));
  r = run({"expose", "3000"}, other);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(agents_.nextMessage());
  agents_.dropConnection();
  std::string content;
  for (int i = 0; i < 100 && !content.ends_with("EOF\n"); ++i) {
    std::this_thread::sleep_for(50ms);
    content = test::readFile(log);
  }
  EXPECT_TRUE(content.ends_with(" websocket: close 1006 (abnormal closure): unexpected EOF\n")) << content;
}

TEST_F(Commands, RegistrationFailureRollsTheTunnelBack) {
  // Something else answers on the local agent URL: its status is fine (when it names this
  // machine), registrations fail.
  std::atomic<bool> namesMachine{false};
  HttpServer impostor([&](const HttpRequest& r) {
    HttpReply reply;
    reply.status = r.method == "GET" ? 200 : 500;
    if (namesMachine) reply.headers = {{"X-Ravesk-Machine", "m1"}};
    return reply;
  });
  auto text = test::readFile(configPath_);
  text = std::regex_replace(text, std::regex("http://127.0.0.1:4317"), impostor.url());
  test::writeFile(configPath_, text);

  // One that does not say which machine it serves is handed nothing.
  auto r = run({"expose", "3000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errorText(r),
            "the local agent at " + impostor.url() +
                " does not say which machine it serves (an agent of an older version?): end it, "
                "and the next expose starts a new one\n");
  EXPECT_EQ(cp_.log(), std::vector<std::string>{});

  namesMachine = true;
  r = run({"expose", "3000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(errorText(r), "unexpected add tunnel status: 500\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(cp_.log(), (std::vector<std::string>{"POST /v1/tunnels", "DELETE /v1/tunnels/t1"}));
}

TEST_F(Commands, BadInputAndRefusals) {
  // The agent's own API port: refused before an agent is started or a tunnel created.
  const auto api = run({"expose", "4317"});
  EXPECT_EQ(api.exitCode, 1);
  EXPECT_EQ(
      errorText(api),
      "port 4317 is the local agent's own API (its inspector shows every recorded request): it cannot be "
      "exposed\n");
  EXPECT_EQ(agents_.nextMessage(200ms), std::nullopt);
  EXPECT_EQ(cp_.log(), std::vector<std::string>{});

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"expose"}, "missing port"},
      {{"expose", "http"}, "parse port: \"http\" is not a base-10 integer"},
      {{"stop", "nope"}, "tunnel not found: nope"},
      {{"frobnicate"}, "unknown command: frobnicate"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorText(r), c.error + "\n");
  }
  // A control plane that refuses the token: expose fails and registers nothing. Each command's
  // error line stays as it was, and the service's answer follows on a line of its own.
  test::writeFile(configPath_,
                  std::regex_replace(test::readFile(configPath_), std::regex("\"tok\""), "\"wrong\""));
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string why = stamp + "the service answered 401 Unauthorized: bad token\n$";
  const std::string undecodable = "decode list tunnels response: cannot decode an object into an array\n";
  const Case refused[] = {
      {{"expose", "3000"}, "unexpected create tunnel status: 401\n"},
      {{"ls"}, undecodable},
      {{"stop"}, undecodable},
  };
  for (const auto& c : refused) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("^" + stamp + c.error + why))) << r.err;
  }
}

// A refusal of the machine's credentials ends the agent with a status of its own, which a
// supervisor can tell from a connection that merely broke.
TEST_F(Commands, AgentRefusedForItsCredentialsEndsWithItsOwnStatus) {
  struct Case {
    int closeCode;
    std::string logged;
    int status;
  };
  const Case cases[] = {
      {4401, "websocket: close 4401: invalid machine ID or token\n", 77},
      {1008, "websocket: close 1008 (policy violation): invalid machine ID or token\n", 1},
  };
  for (const auto& c : cases) {
    std::thread server([&] {
      if (agents_.nextMessage()) agents_.sendClose(c.closeCode, "invalid machine ID or token");
    });
    const auto r = run({"agent"});
    server.join();
    EXPECT_EQ(r.exitCode, c.status) << c.closeCode;
    EXPECT_TRUE(r.err.ends_with(c.logged)) << r.err;
  }
}

// An agent server that refuses the opening: the agent's last lines say what it answered.
TEST_F(Commands, RefusedOpeningNamesItsCauseInTheAgentLog) {
  // The control plane is no agent server: it refuses the opening, which carries no token, with 401.
  test::writeFile(configPath_, std::regex_replace(test::readFile(configPath_), std::regex(R"(ws://[^"]+)"),
                                                  "ws" + cp_.server.url().substr(4) + "/v1/agent"));
  run({"expose", "3000"});
  std::string log;
  for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    log = agentLog();
  }
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "dial websocket: websocket: bad handshake\n" + stamp +
                                                "the service answered 401 Unauthorized: bad token\n$")))
      << log;
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
