// The bounds of forwarding through the whole system: a visitor whose local answer never ends (an
// event stream, an endpoint that never answers, a body past the limit) cannot hold the tunnel or end
// the agent. Real executables and a real local app (this binary with --local-app PORT); the binary
// runs in a network namespace of its own and adopts the agents that `expose` starts.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "support/env.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::DevServer;
using test::Machine;
using test::visit;

std::string gNetworkProblem;
constexpr std::uint16_t kAppPort = 18090;  // free: the network is this binary's own

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The n-th byte of every large answer: the test knows what must arrive.
char patternByte(std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 13)); }

std::string chunk(const std::string& data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

// One connection of the local app, request after request:
//   GET /events   an event stream, one event every 300 ms for as long as the client reads, starting
//                 after the Last-Event-ID it was sent;
//   GET /finite   five events 200 ms apart, then the end of the stream;
//   GET /never    no answer at all;
//   GET /big/N    N bytes of the pattern; /unsized/N the same chunked, without a length;
//   POST /upload  "got N"; GET /uploads: how many uploads arrived so far;
//   anything else "pong".
void serveConnection(int fd, std::atomic<int>& uploads) {
  std::string in;
  char buf[65536];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto headerValue = [&](const std::string& name) -> std::string {
      const auto at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return "";
      const auto from = at + name.size() + 3;
      std::string v = head.substr(from, head.find("\r\n", from) - from);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    };
    const std::string length = headerValue("content-length");
    std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
    while (in.size() < bodySize) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.erase(0, bodySize);
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string streamHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    if (target == "/events") {
      const std::string last = headerValue("last-event-id");
      int id = last.empty() ? 0 : std::stoi(last);
      if (!sendAll(fd, streamHead)) return;
      for (;;) {
        ++id;
        if (!sendAll(fd, chunk("id: " + std::to_string(id) + "\ndata: event " + std::to_string(id) + "\n\n")))
          return;
        std::this_thread::sleep_for(300ms);
      }
    }
    if (target == "/finite") {
      if (!sendAll(fd, streamHead)) return;
      for (int id = 1; id <= 5; ++id) {
        std::this_thread::sleep_for(200ms);
        if (!sendAll(fd, chunk("data: event " + std::to_string(id) + "\n\n"))) return;
      }
      if (!sendAll(fd, "0\r\n\r\n")) return;
      continue;
    }
    if (target == "/never") {
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    if (target.starts_with("/big/") || target.starts_with("/unsized/")) {
      const bool sized = target.starts_with("/big/");
      const std::size_t size = std::stoul(target.substr(target.rfind('/') + 1));
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                           (sized ? "Content-Length: " + std::to_string(size)
                                  : std::string("Transfer-Encoding: chunked")) +
                           "\r\n\r\n")) {
        return;
      }
      std::string block;
      for (std::size_t at = 0; at < size; at += block.size()) {
        block.resize(std::min<std::size_t>(1 << 20, size - at));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = patternByte(at + i);
        if (!sized) {
          char line[32];
          std::snprintf(line, sizeof line, "%zx\r\n", block.size());
          if (!sendAll(fd, line)) return;
          block += "\r\n";
        }
        if (!sendAll(fd, block)) return;
        if (!sized) block.resize(block.size() - 2);
      }
      if (!sized && !sendAll(fd, "0\r\n\r\n")) return;
      continue;
    }
    std::string body = "pong";
    if (target == "/upload")
      body = "got " + std::to_string(bodySize) + " (" + std::to_string(++uploads) + ")";
    if (target == "/uploads") body = std::to_string(uploads.load());
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body)) {
      return;
    }
  }
}

[[noreturn]] void runLocalApp(std::uint16_t port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("local app");
    std::_Exit(2);
  }
  static std::atomic<int> uploads = 0;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      serveConnection(fd, uploads);
      ::close(fd);
    }).detach();
  }
}

// FNV-1a of `s`: a short fingerprint to compare large bodies by.
std::uint64_t fingerprint(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// "name.localhost:PORT" of a public URL.
std::string hostOf(const std::string& url) { return url.substr(url.find("://") + 3); }

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
    app_ = std::make_unique<test::BackgroundProcess>(
        test::ProcessSpec{{"/proc/self/exe", "--local-app", std::to_string(kAppPort)}, {}, "", ""});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (visitApp("/ping") != "pong" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }

  // A direct call to the local app.
  static std::string visitApp(const std::string& path) {
    return visit("http://127.0.0.1:" + std::to_string(kAppPort) + path).body;
  }

  std::unique_ptr<test::BackgroundProcess> app_;
};

// An EventSource-like client: it reads one answer after another from the tunnel, sending the ID of
// the last event it got as Last-Event-ID, and prints each answer's events.
constexpr const char* kEventSourceClient = R"PY(
import http.client, sys, time
port, host, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
last, got, pieces = None, 0, 0
deadline = time.time() + 60
while got < want and time.time() < deadline:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": host, "Accept": "text/event-stream"}
    if last is not None:
        headers["Last-Event-ID"] = last
    conn.request("GET", "/events", headers=headers)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    if resp.status != 200:
        print("status", resp.status)
        break
    blocks = body.split("\n\n")
    if blocks[-1] != "":
        print("cut", repr(blocks[-1]))
    events = [b for b in blocks[:-1] if b]
    if events:
        pieces += 1
    for e in events:
        fields = dict(line.split(": ", 1) for line in e.split("\n"))
        print("event", fields["id"], fields["data"])
        last = fields["id"]
        got += 1
    time.sleep(0.2)
print("pieces", pieces)
)PY";

TEST_F(Limits, EventStreamIsRelayedInPiecesAndHoldsNobodyElse) {
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(kAppPort));
  const pid_t agent = m.agentPid();

  // One visitor keeps the stream open; another visitor is answered meanwhile.
  auto streaming = std::async(
      std::launch::async, [&] { return visit(url + "/events", "GET", {}, {"Accept: text/event-stream"}); });
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto other = visit(url + "/ping");
  EXPECT_EQ(other.body, "pong") << other.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto piece = streaming.get();
  EXPECT_EQ(piece.status, 200) << piece.error;
  EXPECT_EQ(piece.headers["content-type"], "text/event-stream");
  EXPECT_TRUE(piece.body.starts_with("id: 1\ndata: event 1\n\n")) << piece.body;
  EXPECT_TRUE(piece.body.ends_with("\n\n")) << piece.body;

  // A reconnecting client gets every event once, whole, over several pieces.
  const auto r = test::runProcess(
      {{"/usr/bin/python3", "-c", kEventSourceClient, std::to_string(dev.port()), hostOf(url), "8"},
       {},
       "",
       ""},
      90s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string word, rest;
  int next = 1, pieces = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    fields >> word;
    if (word == "event") {
      int id = 0;
      fields >> id;
      std::getline(fields >> std::ws, rest);
      EXPECT_EQ(id, next) << r.out;  // none lost, none twice
      EXPECT_EQ(rest, "event " + std::to_string(id));
      next = id + 1;
    } else if (word == "pieces") {
      fields >> pieces;
    } else {
      ADD_FAILURE() << line;  // a cut event or an error status
    }
  }
  EXPECT_GE(next, 9) << r.out;
  EXPECT_GE(pieces, 3) << r.out;

  // A stream that its app ends, read by a client that did not ask for a stream, arrives whole.
  const auto finite = visit(url + "/finite");
  EXPECT_EQ(finite.body,
            "data: event 1\n\ndata: event 2\n\ndata: event 3\n\ndata: event 4\n\ndata: event 5\n\n");
  EXPECT_EQ(m.agentPid(), agent);
}

TEST_F(Limits, NeverAnsweringEndpointGets504AtTheTimeLimitAndTheAgentGoesOn) {
  test::EnvGuard env{{"RAVESK_FORWARD_TIMEOUT", "2s"}};
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(kAppPort));
  const pid_t agent = m.agentPid();
  const auto log = m.agentLog();

  const auto start = std::chrono::steady_clock::now();
  const auto v = visit(url + "/never");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(v.status, 504) << v.error;
  EXPECT_EQ(v.body, "504 Gateway Timeout: the local service did not answer in time\n");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(visit(url + "/ping").body, "pong");
  // A streaming POST is never cut: it too waits for the limit.
  EXPECT_EQ(visit(url + "/events", "POST", "x", {"Accept: text/event-stream"}).status, 504);
  EXPECT_EQ(visit(url + "/ping").body, "pong");
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), log);
}

TEST_F(Limits, BodiesPastTheLimitToHoldGet502Or413AndTheAgentGoesOn) {
  test::EnvGuard env{{"RAVESK_FORWARD_MAX_BODY", "200K"}};
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(kAppPort));
  const pid_t agent = m.agentPid();

  // The limit bounds what the agent holds: an answer without a length.
  const auto atLimit = visit(url + "/unsized/204800");
  EXPECT_EQ(atLimit.status, 200) << atLimit.error;
  EXPECT_EQ(atLimit.body.size(), 204800u);
  const auto past = visit(url + "/unsized/204801");
  EXPECT_EQ(past.status, 502) << past.error;
  EXPECT_EQ(past.body, "502 Bad Gateway: the local service's answer is larger than this tunnel carries\n");
  EXPECT_EQ(visit(url + "/ping").body, "pong");
  // One with a length streams through, past the limit.
  const auto streamed = visit(url + "/big/3145728");
  EXPECT_EQ(streamed.status, 200) << streamed.error;
  EXPECT_EQ(streamed.body.size(), 3145728u);

  // A small body is read whole before it goes out: past the limit it gets 413.
  const auto before = visitApp("/uploads");
  const auto upload = visit(url + "/upload", "POST", std::string(250'000, 'u'));
  EXPECT_EQ(upload.status, 413) << upload.error;
  EXPECT_EQ(upload.body, "413 Content Too Large: the request body is larger than this tunnel accepts\n");
  EXPECT_EQ(visitApp("/uploads"), before);  // the local app never saw it
  const auto small = visit(url + "/upload", "POST", std::string(1000, 'u'));
  EXPECT_EQ(small.body.substr(0, 9), "got 1000 ");
  // A large one goes to the app as it comes, past the limit, also when the visitor sent it chunked.
  const std::string big((2 << 20) + 1, 'u');
  for (const auto& framing : std::vector<std::vector<std::string>>{{}, {"Transfer-Encoding: chunked"}}) {
    const auto streamedUp = visit(url + "/upload", "POST", big, framing);
    EXPECT_EQ(streamedUp.body.substr(0, 12), "got 2097153 ") << streamedUp.error;
  }
  EXPECT_EQ(m.agentPid(), agent);
}

TEST_F(Limits, UnreadableLimitEndsTheAgentWithALineInItsLog) {
  test::EnvGuard env{{"RAVESK_FORWARD_TIMEOUT", "soon"}};
  DevServer dev;
  Machine m(dev.init());
  const auto r = m.run({"expose", std::to_string(kAppPort)});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(m.agentLog().find("RAVESK_FORWARD_TIMEOUT \"soon\": not a number: \"soon\"\n"), std::string::npos)
      << m.agentLog();
  EXPECT_EQ(m.agentPid(), -1);
}

// An answer larger than the development service's default message limit of today: it arrives byte
// for byte once the service streams answers to their visitors.
void expectLargeAnswerArrivesWhole(const test::DevServerOptions& options) {
  DevServer dev(options);
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(kAppPort));
  const pid_t agent = m.agentPid();
  constexpr std::size_t kSize = 80u << 20;
  const auto v = visit(url + "/big/" + std::to_string(kSize));
  EXPECT_EQ(v.status, 200) << v.error;
  ASSERT_EQ(v.body.size(), kSize);
  std::string want(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) want[i] = patternByte(i);
  EXPECT_EQ(fingerprint(v.body), fingerprint(want));
  EXPECT_EQ(visit(url + "/ping").body, "pong");
  EXPECT_EQ(m.agentPid(), agent);
}

TEST_F(Limits, AnswerOf80MiBArrivesWholeWithRoomForItsMessage) {
  expectLargeAnswerArrivesWhole({.args = {"--max-body", "128M"}});
}

// The service streams an answer's body to its visitor, so its limit on an agent's message, which
// leaves the body out, does not stop an answer larger than that limit.
TEST_F(Limits, AnswerOf80MiBArrivesWholeWithTheServicesDefaults) { expectLargeAnswerArrivesWhole({}); }

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--local-app") == 0) {
    ravesk::runLocalApp(static_cast<std::uint16_t>(std::stoi(argv[2])));
  }
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Orphaned descendants (the agents that `expose` starts) become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
