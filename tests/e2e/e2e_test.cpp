// Whole-system runs with the real executables only: the development tunnel service, the command
// line tool, the agent it launches and local HTTP services. Visitors reach tunnels through the
// service's public ingress. The binary runs in a network namespace of its own.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::ProcessResult;
using test::TempDir;

std::string gNetworkProblem;

struct Visit {
  long status = 0;
  std::string body;
  std::string error;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A visitor's request to a public URL "http://name.localhost:PORT/...", sent to this machine.
Visit visit(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  Visit v;
  CURL* curl = curl_easy_init();
  const auto port = std::regex_replace(url, std::regex(R"(^http://[^/:]+:(\d+).*$)"), "$1");
  curl_slist* connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + port).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &v.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (const auto rc = curl_easy_perform(curl); rc != CURLE_OK) v.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &v.status);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
  return v;
}

// The development tunnel service on a free loopback port.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<BackgroundProcess>(test::ProcessSpec{argv, {}, "", ""});
    EXPECT_TRUE(process_->waitForOutput("ravesk-dorl init ", 10s)) << process_->err();
    std::smatch m;
    const auto out = process_->out();
    static const std::regex init(R"(ravesk-dorl init (\S+) (\S+) (\S+) (\S+)\n)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), init); it != std::sregex_iterator(); ++it) {
      initLines_.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
    }
  }
  /// The four values of the n-th printed init line.
  [[nodiscard]] const std::vector<std::string>& init(std::size_t n = 0) const { return initLines_.at(n); }
  void kill() { process_.reset(); }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::vector<std::vector<std::string>> initLines_;
};

// One user's machine: a configuration folder and the command line tool.
class Machine {
 public:
  explicit Machine(const std::vector<std::string>& init) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), init.begin(), init.end());
    const auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), RAVESK_BIN);
    return test::runProcess({args, {{"RAVESK_CONFIG_PATH", dir_.file("config.json")}}, dir_.path(), ""}, 60s);
  }
  /// `expose` and the public URL it printed.
  std::string expose(const std::string& port) const {
    const auto r = run({"expose", port});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  std::string agentLog() const { return std::filesystem::exists(log()) ? test::readFile(log()) : ""; }
  /// Kills this machine's agent: the `agent` process whose environment names this configuration.
  bool killAgent() const {
    const pid_t pid = test::findAgent(RAVESK_BIN, config());
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
  }
  std::string config() const { return dir_.file("config.json"); }

 private:
  std::string log() const { return dir_.file("agent.log"); }
  TempDir dir_;
};

// A local web application: answers with what it received.
HttpServer::Handler echo(const std::string& name) {
  return [name](const HttpRequest& r) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = name + " " + r.method + " " + r.target + " " + std::to_string(r.body.size());
    return reply;
  };
}

std::string portOf(const HttpServer& s) { return std::to_string(s.port()); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
};

TEST_F(EndToEnd, ExposeVisitListStop) {
  DevServer dev;
  Machine m(dev.init());
  HttpServer app(echo("app"));
  const auto url = m.expose(portOf(app));
  ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://[a-z0-9]+\.localhost:\d+)"))) << url;

  auto v = visit(url + "/some/path?x=1&y=%20");
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "app GET /some/path?x=1&y=%20 0");
  v = visit(url + "/form", "POST", "a=b");
  EXPECT_EQ(v.body, "app POST /form 3");

  const auto ls = m.run({"ls"});
  EXPECT_TRUE(std::regex_match(ls.out, std::regex("\\S+ " + url + " online\n"))) << ls.out;

  const auto stop = m.run({"stop", url});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(m.run({"ls"}).out, "");
  EXPECT_EQ(visit(url).status, 404);
}

TEST_F(EndToEnd, MachinesStayApart) {
  DevServer dev({"--machine", "alice:alice-token-0123456789", "--machine", "bob:bob-token-0123456789"});
  Machine alice(dev.init(0));
  HttpServer app(echo("alice"));
  const auto url = alice.expose(portOf(app));
  EXPECT_EQ(visit(url).body, "alice GET / 0");

  // Bob's token with Alice's machine ID: no listing, no stopping, no agent.
  auto bobAsAlice = dev.init(1);
  bobAsAlice[2] = "alice";
  Machine mallory(bobAsAlice);
  const auto ls = mallory.run({"ls"});
  EXPECT_EQ(ls.exitCode, 1);
  EXPECT_EQ(ls.out, "");
  const auto id = alice.run({"ls"}).out.substr(0, alice.run({"ls"}).out.find(' '));
  EXPECT_EQ(mallory.run({"stop", id}).exitCode, 1);

  // Bob's own machine sees nothing of Alice's.
  Machine bob(dev.init(1));
  EXPECT_EQ(bob.run({"ls"}).out, "");
  EXPECT_EQ(visit(url).body, "alice GET / 0");
}

TEST_F(EndToEnd, LargeBodiesAreByteExact) {
  std::string payload(16 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  HttpServer app([&](const HttpRequest& r) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = r.method == "POST" ? (r.body == payload ? "same" : "different") : payload;
    return reply;
  });
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(portOf(app));
  EXPECT_EQ(visit(url + "/up", "POST", payload).body, "same");
  const auto down = visit(url + "/down");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.size(), payload.size());
  EXPECT_TRUE(down.body == payload);
}

TEST_F(EndToEnd, ManyVisitorsAtOnce) {
  DevServer dev;
  Machine m(dev.init());
  HttpServer app(echo("app"));
  const auto url = m.expose(portOf(app));
  constexpr int kVisitors = 50;
  std::vector<std::future<Visit>> visits;
  for (int i = 0; i < kVisitors; ++i) {
    visits.push_back(
        std::async(std::launch::async, [&, i] { return visit(url + "/v" + std::to_string(i)); }));
  }
  for (int i = 0; i < kVisitors; ++i) {
    const auto v = visits[i].get();
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.body, "app GET /v" + std::to_string(i) + " 0");
  }
}

TEST_F(EndToEnd, LocalAppRestartsWhileTheTunnelLives) {
  // The local app is a separate process on a fixed port (free: the network is this test's own).
  TempDir site;
  test::writeFile(site.file("index.html"), "hello from the app\n");
  auto startApp = [&] {
    auto app = std::make_unique<BackgroundProcess>(test::ProcessSpec{
        {"/usr/bin/python3", "-m", "http.server", "18080", "--bind", "127.0.0.1"}, {}, site.path(), ""});
    for (int i = 0; i < 100; ++i) {
      if (visit("http://127.0.0.1:18080/").status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    return app;
  };
  DevServer dev;
  Machine m(dev.init());
  auto app = startApp();
  const auto url = m.expose("18080");
  EXPECT_EQ(visit(url + "/index.html").body, "hello from the app\n");
  app.reset();
  EXPECT_EQ(visit(url + "/index.html").status, 502);
  app = startApp();
  const auto again = visit(url + "/index.html");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "hello from the app\n");
}

TEST_F(EndToEnd, KilledAgentIsReplacedByTheNextExpose) {
  DevServer dev;
  Machine m(dev.init());
  HttpServer one(echo("one"));
  HttpServer two(echo("two"));
  const auto url1 = m.expose(portOf(one));
  EXPECT_EQ(visit(url1).body, "one GET / 0");

  ASSERT_TRUE(m.killAgent());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = visit(url1).status == 502;
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(m.run({"ls"}).out.find(" offline\n"), std::string::npos);

  const auto url2 = m.expose(portOf(two));
  EXPECT_EQ(visit(url2).body, "two GET / 0");
  // The new agent serves the old tunnel again.
  Visit v;
  for (int i = 0; i < 100; ++i) {
    v = visit(url1);
    if (v.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(v.body, "one GET / 0");
  EXPECT_EQ(m.run({"ls"}).out.find("offline"), std::string::npos);
}

TEST_F(EndToEnd, RefusedTokenEndsTheAgentWithItsReason) {
  DevServer dev;
  auto init = dev.init();
  init[3] = "not-the-token";
  Machine m(init);
  const auto r = m.run({"expose", "3000"});
  EXPECT_EQ(r.exitCode, 1);
  // The started agent is refused at its hello and ends at once: usually before the first probe
  // (never ready); on a slow machine a probe may catch it first, and then the control plane
  // refuses the same token.
  const auto error = r.err.substr(std::min<std::size_t>(20, r.err.size()));
  EXPECT_TRUE(error == "local agent did not become ready\n" ||
              error == "unexpected create tunnel status: 401\n")
      << error;
  std::string log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = m.agentLog();
  }
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(websocket: close 1008 \(policy violation\): .+\n$)")))
      << log;
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
