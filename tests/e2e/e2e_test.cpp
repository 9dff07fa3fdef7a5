// Whole-system runs with the real executables only: the development tunnel service, the command
// line tool, the agent it launches and local HTTP services. Visitors reach tunnels through the
// service's public ingress. The binary runs in a network namespace of its own.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/system.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::DevServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::TempDir;
using test::Visit;
using test::visit;

std::string gNetworkProblem;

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
  DevServer dev(
      {.args = {"--machine", "alice:alice-token-0123456789", "--machine", "bob:bob-token-0123456789"}});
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

// Two configurations on one host, each with its agent where its local_agent_url says; a command
// whose configuration finds another machine's agent at its address hands it nothing.
TEST_F(EndToEnd, TwoConfigurationsSideBySide) {
  DevServer dev(
      {.args = {"--machine", "alice:alice-token-0123456789", "--machine", "bob:bob-token-0123456789"}});
  Machine alice(dev.init(0));
  Machine bob(dev.init(1));
  auto cfg = test::readFile(bob.config());
  const auto at = cfg.find("http://127.0.0.1:4317");
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, 21, "http://127.0.0.1:4318");
  test::writeFile(bob.config(), cfg);

  HttpServer one(echo("alice")), two(echo("bob"));
  const auto url1 = alice.expose(portOf(one));
  const auto url2 = bob.expose(portOf(two));
  EXPECT_EQ(visit(url1).body, "alice GET / 0");
  EXPECT_EQ(visit(url2).body, "bob GET / 0");
  EXPECT_NE(alice.agentPid(), bob.agentPid());
  EXPECT_EQ(visit("http://127.0.0.1:4318/local/status").status, 200);

  // Bob's credentials with the default address, where Alice's agent listens.
  Machine stray(dev.init(1));
  const auto r = stray.run({"expose", portOf(two)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the local agent at http://127.0.0.1:4317 serves machine \"alice\", not \"bob\" of "
                       "this configuration"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(bob.run({"ls"}).out.find('\n'), bob.run({"ls"}).out.size() - 1);  // nothing created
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

// The agent's inspector records each exchange as it went, without changing what is relayed.
TEST_F(EndToEnd, InspectorRecordsWhatWentThrough) {
  const std::string large(100 << 10, 'L');
  HttpServer app([&](const HttpRequest& r) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/plain"}, {"X-App", "1"}};
    reply.body = r.target == "/large" ? large : "got " + r.body;
    return reply;
  });
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(portOf(app));
  const auto gone = m.expose(std::to_string(test::closedPort()));

  auto v = visit(url + "/hook?x=1", "POST", "a=b", {"X-Test: yes", "Authorization: Bearer s3cret"});
  EXPECT_EQ(v.body, "got a=b");
  v = visit(url + "/large");
  EXPECT_TRUE(v.body == large);
  EXPECT_EQ(visit(gone + "/down").status, 502);

  namespace bj = boost::json;
  // The agent records an exchange once its answer is on its way: the last one may come a moment
  // after its visitor has read it.
  bj::value list;
  for (int i = 0; i < 100; ++i) {
    list = bj::parse(visit("http://127.0.0.1:4317/local/requests").body);
    if (list.at("requests").as_array().size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto& all = list.at("requests").as_array();
  ASSERT_EQ(all.size(), 3u) << list;
  const auto& down = all[0];
  EXPECT_EQ(down.at("status").as_int64(), 502);
  EXPECT_EQ(down.at("outcome").at("kind").as_string(), "agentError");
  EXPECT_NE(std::string(down.at("outcome").at("cause").as_string()).find("forward request"),
            std::string::npos);

  const auto hook = bj::parse(visit("http://127.0.0.1:4317/local/requests/1").body);
  EXPECT_EQ(hook.at("method").as_string(), "POST");
  EXPECT_EQ(hook.at("path").as_string(), "/hook");
  EXPECT_EQ(hook.at("query").as_string(), "x=1");
  EXPECT_EQ(hook.at("request").at("headers").at("X-Test"), (bj::array{"yes"}));
  EXPECT_EQ(hook.at("request").at("body").as_string(), "YT1i");  // a=b
  EXPECT_EQ(hook.at("response").at("headers").at("X-App"), (bj::array{"1"}));
  EXPECT_EQ(hook.at("outcome").at("kind").as_string(), "relayed");
  EXPECT_EQ(url + "/hook?x=1", hook.at("publicURL").as_string());
  // Beside what the visitor sent, what the app received: the local Host, the encoding the agent
  // asks for, the credential hidden as in the visitor's headers (and in the HAR's custom field).
  const auto has = [](const bj::value& lines, std::string_view name, std::string_view value) {
    for (const auto& l : lines.as_array()) {
      if (l.as_array().at(0).as_string() == name && l.as_array().at(1).as_string() == value) return true;
    }
    return false;
  };
  const auto& sent = hook.at("sentToApp");
  EXPECT_TRUE(has(sent, "Host", "127.0.0.1:" + portOf(app))) << sent;
  EXPECT_TRUE(has(sent, "Accept-Encoding", "gzip")) << sent;
  EXPECT_TRUE(has(sent, "X-Test", "yes")) << sent;
  EXPECT_TRUE(has(sent, "Authorization", "Bearer [redacted]")) << sent;
  const auto har = visit("http://127.0.0.1:4317/local/requests.har").body;
  EXPECT_NE(har.find("\"_sentToApp\""), std::string::npos);
  EXPECT_EQ(har.find("s3cret"), std::string::npos);

  const auto cut = bj::parse(visit("http://127.0.0.1:4317/local/requests/2").body).at("response");
  EXPECT_TRUE(cut.at("bodyCut").as_bool());
  EXPECT_EQ(cut.at("bodySize").as_int64(), std::int64_t(large.size()));
}

// A tunnel with a password: visitors without it are answered by the agent, and the app sees none
// of their requests, large uploads included; the password never leaves the machine.
TEST_F(EndToEnd, PasswordOnATunnel) {
  std::atomic<int> seen{0};
  HttpServer app([&](const HttpRequest& r) {
    ++seen;
    return test::textReply(200, "app " + r.method + " " + std::to_string(r.body.size()));
  });
  DevServer dev;
  Machine m(dev.init());
  TempDir secrets;
  test::writeFile(secrets.file("auth"), "bob:from-a-file\n");
  const auto open = m.run({"expose", portOf(app), "--auth", "alice:s3cret pw", "--subdomain", "shared"});
  ASSERT_EQ(open.exitCode, 0) << open.err;
  const auto url = open.out.substr(0, open.out.find('\n'));
  EXPECT_NE(url.find("shared."), std::string::npos) << url;

  const std::string upload(1 << 20, 'u');  // large enough to stream to the app as it comes
  struct Case {
    std::vector<std::string> headers;
    std::string_view body;
    long status;
  };
  const Case refused[] = {
      {{}, {}, 401},
      {{"Authorization: Basic " + base64::encode("alice:wrong")}, {}, 401},
      {{"Authorization: Basic " + base64::encode("alice:s3cret pw2")}, {}, 401},
      {{"Authorization: Bearer " + base64::encode("alice:s3cret pw")}, {}, 401},
      {{}, upload, 401},
  };
  for (const auto& c : refused) {
    const auto v = visit(url + "/private", c.body.empty() ? "GET" : "POST", c.body, c.headers);
    EXPECT_EQ(v.status, c.status) << ::testing::PrintToString(c.headers);
    EXPECT_EQ(v.headers.count("www-authenticate") ? v.headers.at("www-authenticate") : "",
              "Basic realm=\"" + url.substr(7) + "\", charset=\"UTF-8\"");
  }
  EXPECT_EQ(seen.load(), 0);

  const std::vector<std::string> good = {"Authorization: basic  " + base64::encode("alice:s3cret pw")};
  EXPECT_EQ(visit(url + "/private", "GET", {}, good).body, "app GET 0");
  EXPECT_EQ(visit(url + "/private", "POST", upload, good).body, "app POST 1048576");
  EXPECT_EQ(seen.load(), 2);

  // From a file; a second tunnel keeps its own password.
  const auto second = m.run({"expose", portOf(app), "--auth-file", secrets.file("auth")});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto url2 = second.out.substr(0, second.out.find('\n'));
  EXPECT_EQ(visit(url2, "GET", {}, good).status, 401);
  EXPECT_EQ(visit(url2, "GET", {}, {"Authorization: Basic " + base64::encode("bob:from-a-file")}).status,
            200);

  // A password option that is not where options go is refused before anything is created.
  const auto misplaced = m.run({"expose", portOf(app), "extra", "--auth", "alice:pw"});
  EXPECT_EQ(misplaced.exitCode, 1);
  EXPECT_NE(misplaced.err.find("--auth is not used here"), std::string::npos) << misplaced.err;
  EXPECT_EQ(m.run({"ls"}).out.find("s3cret"), std::string::npos);
  EXPECT_EQ(m.agentLog().find("s3cret"), std::string::npos);
  EXPECT_EQ(dev.out().find("s3cret"), std::string::npos);
  EXPECT_EQ(dev.err().find("s3cret"), std::string::npos);
}

// A local service that cannot be reached leaves a line in agent.log naming its port and why, at
// most one a second for each tunnel, however many visitors get their 502.
TEST_F(EndToEnd, UnreachableAppLeavesALineInTheLog) {
  DevServer dev;
  Machine m(dev.init());
  const auto port = std::to_string(test::closedPort());
  const auto url = m.expose(port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(visit(url + "/x?token=s3cret").status, 502);
  const auto lines = [&] {
    std::vector<std::string> out;
    const auto log = m.agentLog();
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      if (log.find("relay request", at) < end) out.push_back(log.substr(at, end - at));
    }
    return out;
  };
  auto found = lines();
  ASSERT_GE(found.size(), 1u);
  EXPECT_LE(found.size(), 2u);  // five visits well within two seconds
  EXPECT_NE(found[0].find("http://127.0.0.1:" + port + "/x"), std::string::npos) << found[0];
  EXPECT_NE(found[0].find("connection refused"), std::string::npos) << found[0];
  EXPECT_EQ(found[0].find("s3cret"), std::string::npos) << found[0];
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(visit(url).status, 502);
  EXPECT_EQ(lines().size(), found.size() + 1);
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
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(websocket: close 4401: invalid machine ID or token\n$)")))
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
