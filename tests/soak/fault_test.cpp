// The whole system when one of its parts fails: a local service that breaks its answers or dies in
// the middle of one, a visitor that leaves while its request waits, a development service that is
// killed, a crowd of local API clients. Real executables and real local services only; the binary
// runs in a network namespace of its own and adopts the agents that `expose` starts (as their
// subreaper), so that it can collect their exit status.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::DevServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::visit;

std::string gNetworkProblem;

// What a visitor gets when the agent could not get an answer from the local service.
constexpr std::string_view kBadGateway = "502 Bad Gateway: the local service could not be reached\n";

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or 10 s of silence).
std::string readToEnd(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (long n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "name.localhost:PORT" of a public URL.
std::string hostOf(const std::string& url) { return url.substr(url.find("://") + 3); }

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
};

// A local service that breaks its answer in one of several ways: the visitor gets the agent's 502,
// the agent writes nothing to its log (it would grow with every request) and goes on with the next
// request (which the same service answers well).
struct BrokenAnswer {
  std::string name;
  HttpReply reply;
  std::vector<std::string> visitorHeaders = {};
  long status = 502;
  std::string body = std::string(kBadGateway);
  bool cut = false;  // the visitor's answer ends before its length
};

TEST_F(Faults, BrokenAnswersOfTheLocalServiceGet502OrACutAndTheAgentGoesOn) {
  const std::string promised =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string gzipHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n";
  const std::string notGzip = "these bytes are not gzip at all";
  const auto length = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  auto cutGzip = test::gzipped(std::string(100000, 'z'));
  cutGzip.resize(cutGzip.size() - 8);  // the trailer (checksum and length) is missing
  const std::vector<BrokenAnswer> cases = {
      // A declared length streams: what came before the break is passed on, and the answer is cut.
      {"fewer bytes than the Content-Length, then close",
       test::rawReply(promised + "only a part", true),
       {},
       200,
       "only a part",
       true},
      {"chunk size that is not hexadecimal",
       test::rawReply(chunked + "5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", true)},
      {"chunk longer than its size", test::rawReply(chunked + "3\r\nhello\r\n0\r\n\r\n", true)},
      {"chunked body that ends before its last chunk", test::rawReply(chunked + "5\r\nhello\r\n", true)},
      {"gzip encoding of bytes that are not gzip", test::rawReply(gzipHead + length(notGzip) + notGzip)},
      {"gzip stream without its trailer", test::rawReply(gzipHead + length(cutGzip) + cutGzip)},
      // The visitor asked for gzip itself: the agent passes the bytes on undecoded, broken or not.
      {"gzip encoding of bytes that are not gzip, for a visitor who accepts gzip",
       test::rawReply(gzipHead + length(notGzip) + notGzip),
       {"Accept-Encoding: gzip"},
       200,
       notGzip},
  };
  HttpServer app([&](const HttpRequest& r) {
    if (r.target == "/good") return test::textReply(200, "good");
    return cases.at(std::stoul(r.target.substr(1))).reply;
  });
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto log = m.agentLog();
    const auto v = visit(url + "/" + std::to_string(i), "GET", {}, c.visitorHeaders);
    EXPECT_EQ(v.status, c.status) << v.error;
    EXPECT_EQ(v.body, c.body);
    EXPECT_EQ(v.error.empty(), !c.cut) << v.error;
    // The agent logs the failed request on one line (at most one a second), and nothing else.
    const auto added = m.agentLog().substr(log.size());
    const auto lines = std::count(added.begin(), added.end(), '\n');
    EXPECT_LE(lines, 1) << added;
    if (lines == 1) {
      EXPECT_NE(added.find(" relay request req_"), std::string::npos) << added;
    }
    const auto next = visit(url + "/good");
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.body, "good");
    EXPECT_EQ(m.agentPid(), agent);
  }
}

// The local service of the next case, run as a process of its own (this binary with
// --local-service PORT): "GET /partial" gets a head that promises 1 MiB and 64 KiB of it, and the
// process then kills itself; any other request gets "alive".
[[noreturn]] void runLocalService(std::uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("local service");
    std::_Exit(2);
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      std::string in;
      char buf[4096];
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        const bool partial = in.starts_with("GET /partial ");
        in.erase(0, end + 4);  // requests without a body only
        if (partial) {
          sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(64 << 10, 'x'));
          ::kill(::getpid(), SIGKILL);
        }
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nalive\n");
      }
    }).detach();
  }
}

TEST_F(Faults, LocalServiceKilledInTheMiddleOfAnAnswer) {
  constexpr std::uint16_t kPort = 18080;  // free: the network is this binary's own
  const auto startService = [] {
    auto p = std::make_unique<test::BackgroundProcess>(
        test::ProcessSpec{{"/proc/self/exe", "--local-service", std::to_string(kPort)}, {}, "", ""});
    EXPECT_TRUE(eventually([] {
      const int fd = connectTo(kPort);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    })) << p->err();
    return p;
  };
  DevServer dev;
  Machine m(dev.init());
  auto service = startService();
  const auto url = m.expose(std::to_string(kPort));
  const pid_t agent = m.agentPid();
  EXPECT_EQ(visit(url + "/").body, "alive\n");

  const auto logBefore = m.agentLog();
  // The 64 KiB that came reach the visitor, whose answer is then cut.
  auto v = visit(url + "/partial");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_NE(v.error, "");
  EXPECT_LE(v.body.size(), 64u << 10);
  EXPECT_EQ(service->wait(10s), -1) << "the service was to kill itself";
  EXPECT_EQ(m.agentLog(), logBefore);

  // While nothing listens: 502 again; once the service is back, its answers come through.
  v = visit(url + "/");
  EXPECT_EQ(v.status, 502);
  EXPECT_EQ(v.body, kBadGateway);
  service = startService();
  v = visit(url + "/");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "alive\n");
  EXPECT_EQ(m.agentPid(), agent);
}

TEST_F(Faults, VisitorWhoLeavesWhileQueuedNeverReachesTheLocalService) {
  std::promise<void> release;
  const auto released = release.get_future().share();
  HttpServer app([released](const HttpRequest& r) {
    // The slow request holds the agent, which relays one request at a time, until the test lets go.
    if (r.target == "/slow") released.wait_for(30s);
    return test::textReply(200, "answer to " + r.target);
  });
  DevServer dev({.args = {},
                 .listen = "127.0.0.1:0",
                 .quiet = false});  // its access lines show what became of each request
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));

  auto slow = std::async(std::launch::async, [&] { return visit(url + "/slow"); });
  ASSERT_TRUE(app.waitForRequests(1, 10s));
  // The second request waits in the agent's connection; later ones wait at the service.
  auto second = std::async(std::launch::async, [&] { return visit(url + "/second"); });
  std::this_thread::sleep_for(300ms);
  // The leaving visitor: its request is complete, then it closes its connection without waiting.
  const int fd = connectTo(dev.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /left HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  auto after = std::async(std::launch::async, [&] { return visit(url + "/after"); });
  // Both are queued behind the slow one for a moment (the checks below hold however long).
  std::this_thread::sleep_for(300ms);
  release.set_value();

  for (auto* f : {&slow, &second, &after}) {
    const auto v = f->get();
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_TRUE(v.body.starts_with("answer to /")) << v.body;
  }
  ASSERT_TRUE(app.waitForRequests(3, 10s));
  for (const auto* path : {"/one", "/two", "/three"}) {
    const auto v = visit(url + path);
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.body, std::string("answer to ") + path);
  }
  // The left visitor's request was taken out of the queue: the local service never saw it.
  std::vector<std::string> targets;
  for (const auto& r : app.requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ::testing::ElementsAre("/slow", "/second", "/after", "/one", "/two", "/three"));
  EXPECT_EQ(dev.out().find(" GET /left "), std::string::npos) << dev.out();
  EXPECT_EQ(m.agentLog(), "");
}

TEST_F(Faults, KilledDevServerEndsTheAgentAndTheNextExposeBringsTheTunnelBack) {
  const std::vector<std::string> machine = {"--machine", "soak-machine:soak-token-0123456789"};
  HttpServer app([](const HttpRequest& r) { return test::textReply(200, "app " + r.target); });
  auto dev = std::make_unique<DevServer>(test::DevServerOptions{.args = machine});
  const auto port = dev->port();
  Machine m(dev->init());
  const auto before = m.expose(std::to_string(app.port()));
  EXPECT_EQ(visit(before + "/x").body, "app /x");
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0);

  dev->kill();
  // The agent is this process's child now (its subreaper): its exit status comes here.
  EXPECT_EQ(test::waitForExit(agent, 20s), 1);
  EXPECT_TRUE(std::regex_search(
      m.agentLog(), std::regex(R"(^\S+ \S+ websocket: close 1006 \(abnormal closure\): unexpected EOF\n$)")))
      << m.agentLog();

  // A new service on the same address with the same machine knows nothing of the old tunnels
  // (they live in its memory only); the next expose starts a fresh agent and a new tunnel.
  dev = std::make_unique<DevServer>(
      test::DevServerOptions{.args = machine, .listen = "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(dev->port(), port);
  const auto after = m.expose(std::to_string(app.port()));
  const auto v = visit(after + "/y");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "app /y");
  EXPECT_NE(m.agentPid(), agent);
  EXPECT_GT(m.agentPid(), 0);
  EXPECT_EQ(visit(before + "/x").status, before == after ? 200 : 404);
  const auto ls = m.run({"ls"});
  EXPECT_TRUE(std::regex_match(ls.out, std::regex("\\S+ " + after + " online\n"))) << ls.out;
}

TEST_F(Faults, TwoHundredLocalApiClientsAtOnceAreAllAnswered) {
  constexpr std::uint16_t kLocalApi = 4317;
  constexpr int kClients = 200;
  HttpServer app([](const HttpRequest&) { return test::textReply(200, "app"); });
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0);
  const auto threads = [agent] { return test::procStatus(agent, "Threads").value_or(-1); };
  // The thread that served `expose`'s registration may still be ending: count once the figure holds
  // still.
  long idle = threads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = threads();
    if (now == idle) break;
    idle = now;
  }

  // All connect first: the agent serves each connection on a thread of its own.
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(kLocalApi));
    ASSERT_GE(clients.back(), 0) << "client " << i;
  }
  EXPECT_TRUE(eventually([&] { return threads() >= idle + kClients; }))
      << threads() << " threads, " << idle << " before";
  for (const int fd : clients) {
    ASSERT_TRUE(
        sendAll(fd, "GET /local/status HTTP/1.1\r\nHost: 127.0.0.1:4317\r\nConnection: close\r\n\r\n"));
  }
  int answered = 0;
  for (const int fd : clients) {
    const auto answer = readToEnd(fd);
    ::close(fd);
    answered += answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\n{\"ok\":true}\n");
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_TRUE(eventually([&] { return threads() <= idle; }))
      << threads() << " threads, " << idle << " before";
  // The relay went on all along.
  EXPECT_EQ(visit(url + "/").body, "app");
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--local-service") == 0) {
    ravesk::runLocalService(static_cast<std::uint16_t>(std::stoi(argv[2])));
  }
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Orphaned descendants (the agents that `expose` starts) become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
