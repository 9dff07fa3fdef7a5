// Answers streamed through the development service to visitors who read at their own pace: the
// real executables and real local services, in a network namespace of this binary's own. A slow or
// leaving visitor touches neither the agent's connection nor another visitor, large answers arrive
// byte for byte, and the service's answer limit costs only the visitor who falls behind.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/slow_visitor.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DevServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::SlowVisitor;
using test::visit;

// Instrumented executables run several times slower: bounds on time stretch with them, and an
// answer of 80 MiB through two processes under ThreadSanitizer takes minutes, so that build leaves
// it to the others.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
constexpr bool kRunLargest = false;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
constexpr bool kRunLargest = true;
#else
constexpr int kSlowdown = 1;
constexpr bool kRunLargest = true;
#endif

std::string gNetworkProblem;

// `n` bytes that differ from one position to the next, so that a lost or repeated block shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

// "name.localhost:PORT" of a public URL.
std::string hostOf(const std::string& url) { return url.substr(url.find("://") + 3); }

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
};

TEST_F(Streaming, SlowOrLeavingVisitorHoldsNobodyElse) {
  const auto large = pattern(32 << 20);
  HttpServer app([&](const HttpRequest& r) {
    if (r.target == "/large") return test::reply(200, large);
    return test::textReply(200, "small " + r.target);
  });
  // With an answer limit above the answer, the agent never waits for the slow visitor.
  DevServer dev({.args = {"--max-answer", "64M"}});
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const pid_t agent = m.agentPid();
  ASSERT_GT(agent, 0);

  // A visitor that takes 1 MiB a second of a 32 MiB answer.
  SlowVisitor slow(dev.port(), "GET /large HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n\r\n");
  ASSERT_TRUE(slow.ok());
  // The answer starts once the agent has all of it (a while, under a sanitizer); from then on the
  // visitor reads until it has more than 1 MiB of the body.
  const auto& got = slow.read(1 << 20, 1500ms);
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    const auto at = got.find("\r\n\r\n");
    if (at != std::string::npos && got.size() >= at + 4 + (1 << 20)) break;
    slow.read(1 << 20, 500ms);
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_NE(got.find("\r\nContent-Length: 33554432\r\n"), std::string::npos) << got.substr(0, 200);
  const auto head = got.find("\r\n\r\n") + 4;
  ASSERT_GE(got.size(), head + (1 << 20)) << "the visitor got less than 1 MiB of its answer";
  EXPECT_TRUE(std::string_view(got).substr(head) == std::string_view(large).substr(0, got.size() - head));

  // Meanwhile others are answered at once: the agent's connection is read at full speed, whatever
  // the slow visitor takes.
  auto reading = std::async(std::launch::async, [&] { slow.read(1 << 20, 3s); });
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto v = visit(url + "/small" + std::to_string(i));
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.body, "small /small" + std::to_string(i));
    EXPECT_LT(Clock::now() - start, 2s * kSlowdown) << "visit " << i;
  }
  reading.get();

  // The slow visitor leaves in the middle: the rest of its answer is dropped, and the next large
  // answer arrives whole.
  slow.leave();
  const auto v = visit(url + "/large");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_TRUE(v.body == large) << v.body.size();
  EXPECT_EQ(visit(url + "/after").body, "small /after");
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
}

// Visitors who never read their answers: what they have not taken waits in the service's memory up
// to its budget and beyond it in temporary files, so the service stays within the budget above its
// base; another visitor is answered meanwhile.
TEST_F(Streaming, VisitorsWhoNeverReadStayWithinTheBudget) {
  const std::size_t visitors = kSlowdown > 1 ? 10 : 40;
  constexpr long kBudgetKiB = 32 << 10;
  const auto large = pattern(12 << 20);
  HttpServer app(
      [&](const HttpRequest& r) {
        if (r.target == "/large") return test::reply(200, large);
        return test::textReply(200, "small");
      },
      std::nullopt, test::RequestLog::CountOnly);
  // The answer limit is above the answers: the agent never waits for these visitors.
  DevServer dev({.args = {"--buffer-memory", "32M", "--max-answer", "16M"}});
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  EXPECT_EQ(visit(url + "/warm").body, "small");
  const auto base = statusKiB(dev.pid(), "VmRSS");
  ASSERT_GT(base, 0);

  std::vector<std::unique_ptr<SlowVisitor>> idle;
  for (std::size_t i = 0; i < visitors; ++i) {
    idle.push_back(std::make_unique<SlowVisitor>(
        dev.port(), "GET /large HTTP/1.1\r\nHost: " + hostOf(url) + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ok());
  }
  // The agent answers in turn: once the request after theirs is answered, every large answer has
  // passed through the service.
  const auto v = visit(url + "/small");
  EXPECT_EQ(v.status, 200) << v.error;
  EXPECT_EQ(v.body, "small");
  const auto peak = statusKiB(dev.pid(), "VmHWM");
  // Under the sanitizers freed blocks wait in the allocator's quarantine, so resident memory says
  // nothing there of what the service holds: the bound is checked in the plain build.
  if (kSlowdown == 1) {
    EXPECT_LT(peak - base, kBudgetKiB + (24 << 10)) << "base " << base << " KiB, peak " << peak << " KiB";
  }
  std::cerr << "service resident: base " << base / 1024 << " MiB, peak " << peak / 1024 << " MiB with "
            << visitors << " visitors not reading 12 MiB answers\n";
  // Each of them still gets its answer whole.
  const auto& first = idle.front()->read(std::size_t{1} << 30, 5s);
  const auto head = first.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(std::string_view(first).substr(head + 4) == large);
}

TEST_F(Streaming, EightyMiBAnswerArrivesByteForByte) {
  if (!kRunLargest) GTEST_SKIP() << "takes minutes under ThreadSanitizer; run by the other builds";
  const auto body = pattern(80 << 20);
  HttpServer app([&](const HttpRequest&) { return test::reply(200, body); }, std::nullopt,
                 test::RequestLog::CountOnly);
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const pid_t agent = m.agentPid();
  for (int i = 0; i < 2; ++i) {
    const auto v = visit(url + "/video");
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.body.size(), body.size());
    EXPECT_TRUE(v.body == body);
  }
  // A visitor who takes nothing for a while: its answer waits at the service, past the memory a
  // visitor may hold into a temporary file, and then arrives whole.
  SlowVisitor late(dev.port(),
                   "GET /video HTTP/1.1\r\nHost: " + hostOf(url) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(late.ok());
  std::this_thread::sleep_for(1500ms);
  const auto& got = late.read(std::size_t{1} << 30, 30s);  // until the service closes
  const auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, body.size());
  EXPECT_TRUE(std::string_view(got).substr(head + 4) == body);
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_NE(m.run({"ls"}).out.find(" online\n"), std::string::npos);
}

// The answer limit bounds what waits for a visitor before its agent is made to wait, not the
// answer: answers many times larger reach visitors who take them as they come, with a length or
// without, and one who takes its answer slowly gets it whole too, the agent waiting for it again and
// again. A visitor who stops reading is cut once its system has acknowledged nothing for a minute,
// which costs the agent and the next visitor nothing.
TEST_F(Streaming, AnswerLimitCostsOnlyTheVisitorBehind) {
  constexpr std::size_t kLimit = 1 << 20;
  const auto big = pattern(24 << 20);
  HttpServer app([&](const HttpRequest& r) {
    if (r.target == "/length") return test::reply(200, big);
    if (r.target == "/chunked") {
      return test::rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1800000\r\n" + big +
                            "\r\n0\r\n\r\n");
    }
    return test::textReply(200, "small");
  });
  DevServer dev({.args = {"--max-answer", std::to_string(kLimit)}});
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const pid_t agent = m.agentPid();

  for (const std::string target : {"/length", "/chunked"}) {
    SCOPED_TRACE(target);
    const auto v = visit(url + target);
    EXPECT_EQ(v.status, 200) << v.error;
    EXPECT_EQ(v.error, "");
    EXPECT_TRUE(v.body == big) << v.body.size() << " bytes";
  }

  {
    SlowVisitor slow(dev.port(),
                     "GET /length HTTP/1.1\r\nHost: " + hostOf(url) + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(slow.ok());
    const auto& got = slow.read(6 << 20, 60s * kSlowdown);  // until the service closes
    const auto head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_TRUE(std::string_view(got).substr(head + 4) == big) << got.size() - head - 4 << " bytes";
  }

  SlowVisitor stalled(dev.port(), "GET /length HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n\r\n");
  ASSERT_TRUE(stalled.ok());
  // The idle check looks each minute: the first after the answer began sees what was on its way.
  const auto deadline = Clock::now() + 150s * kSlowdown;
  while (dev.err().find("its visitor took nothing of it for") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(dev.err().find("its visitor took nothing of it for"), std::string::npos) << dev.err();
  const auto& got = stalled.read(std::size_t{1} << 30, 10s * kSlowdown);  // until the service closes
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(visit(url + "/next").body, "small");
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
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
