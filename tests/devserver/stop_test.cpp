// A graceful stop: the answers in flight finish, the requests that come meanwhile are told to come
// back, and the agents are closed once nobody waits for them any more.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include "server_fixture.hpp"
#include "support/process.hpp"

namespace ravesk::devserver::test {
namespace {

// A kept-alive connection to the server, opened before the stop begins: blocking reads, each
// bounded by a receive time-out.
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeptAlive() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }

  // Sends a GET for `host` and returns the answer: its head and as much body as its
  // Content-Length says, or what came before the server closed.
  std::string get(const std::string& host) {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string got;
    char buf[4096];
    std::smatch m;
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && std::regex_search(got, m, std::regex("Content-Length: (\\d+)\r\n")) &&
          got.size() >= end + 4 + std::stoul(m[1].str()))
        return got;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string bigBody(char c) { return std::string(3 << 20, c); }

// A gauge of the admin address's metrics ("queued_requests": ravesk_devserver_queued_requests).
int gauge(std::uint16_t adminPort, const std::string& name) {
  const auto metrics = fetch(adminPort, {"GET", "127.0.0.1:" + std::to_string(adminPort), "/metrics"}).body;
  std::smatch m;
  if (!std::regex_search(metrics, m, std::regex("\nravesk_devserver_" + name + " (\\d+)\n"))) return -1;
  return std::stoi(m[1].str());
}

// Answers each request with a large body made of the letter its path names ("/a": 'a'...).
void answerByPath(TestAgent& a, const protocol::Envelope& req) {
  a.respond(req.HTTPRequest->RequestID, 200, {}, bigBody(req.HTTPRequest->Path.at(1)));
}

TEST_F(ServerTest, DrainingStopFinishesDownloadsInFlight) {
  Options opts;
  opts.adminHost = "127.0.0.1";
  start(opts);
  create("m1", "tok1", "files");
  auto a = agent({host("files")});
  KeptAlive idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_NE(idle.get(host("nothing")).find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);

  // Three downloads: two reach the agent, the third waits at the service (two per agent at most).
  const std::vector<std::string> paths = {"/a", "/b", "/c"};
  std::vector<std::future<HttpReply>> downloads;
  for (const auto& path : paths)
    downloads.push_back(std::async(std::launch::async, [this, path] { return visit("files", path); }));
  std::vector<protocol::Envelope> sent;
  for (int i = 0; i < 2; ++i) {
    auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    sent.push_back(std::move(*req));
  }
  for (int i = 0; i < 500 && gauge(server_->adminPort(), "queued_requests") < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gauge(server_->adminPort(), "queued_requests"), 3);

  server_->stop(Service::Stop::Drain);
  waitForEvents("stopping: waiting up to 30s for 3 request(s) in flight", 1);

  // Meanwhile: a new connection is not accepted, and a new request on an open one gets 503.
  EXPECT_NE(fetch(port_, {"GET", host("files"), "/new"}, 2s).error, "");
  const auto refused = idle.get(host("files"));
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(
      "503 Service Unavailable: the service is shutting down; try again in a few seconds\n"))
      << refused;
  EXPECT_FALSE(a->waitClosed(200ms)) << "the agent was closed while answers were due";

  answerByPath(*a, sent[0]);
  auto third = a->nextNonPing();
  ASSERT_TRUE(third && third->HTTPRequest);
  answerByPath(*a, sent[1]);
  answerByPath(*a, *third);
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    const auto got = downloads[i].get();
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200) << got.error;
    EXPECT_TRUE(got.body == bigBody(paths[i][1])) << paths[i] << ": " << got.body.size() << " bytes";
  }

  // Nobody waits any more: the agent is told the service goes away, and `run` ends.
  const auto closed = a->waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::make_pair(1001, std::string("server shutting down")));
  thread_.join();
  server_.reset();
}

TEST_F(ServerTest, DrainTimeCutsWhatIsLeftWith503) {
  Options opts;
  opts.drainTimeout = 300ms;
  start(opts);
  create("m1", "tok1", "slow");
  auto a = agent({host("slow")});
  auto visitor = std::async(std::launch::async, [this] { return visit("slow", "/never"); });
  ASSERT_TRUE(a->nextNonPing());  // the agent has the request and never answers

  server_->stop(Service::Stop::Drain);
  const auto got = visitor.get();
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "503 Service Unavailable: the service stopped before the agent answered\n");
  const auto closed = a->waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1001);
  thread_.join();
  server_.reset();
  EXPECT_EQ(countEvents("drain time over: 1 request(s) in flight are cut"), 1u);
}

TEST_F(ServerTest, SecondStopEndsTheDrainAtOnce) {
  start();  // the default drain time, 30s: far longer than this test waits
  create("m1", "tok1", "slow");
  auto a = agent({host("slow")});
  auto visitor = std::async(std::launch::async, [this] { return visit("slow", "/never"); });
  ASSERT_TRUE(a->nextNonPing());
  server_->stop(Service::Stop::Drain);
  waitForEvents("stopping: waiting up to 30s for 1 request(s) in flight", 1);
  server_->stop(Service::Stop::Now);
  EXPECT_EQ(visitor.get().status, 503);
  ASSERT_TRUE(a->waitClosed(5s));
  thread_.join();
  server_.reset();
}

// The executable as systemd stops it: SIGTERM while downloads are under way.
TEST(DevserverStopTest, SigtermLetsTheDownloadsInFlightFinish) {
  ravesk::test::BackgroundProcess server({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--machine",
                                           "m1:tok1", "--quiet", "--admin-listen", "127.0.0.1:0"}});
  ASSERT_TRUE(server.waitForOutput("ravesk-dorl init ", 10s)) << server.err();
  std::smatch m;
  const auto out = server.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const auto host = "files.localhost:" + m[1].str();
  const auto err = server.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(the dashboard \(/\) on 127\.0\.0\.1:(\d+))"))) << err;
  const auto admin = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const auto made = fetch(port, {"POST",
                                 "127.0.0.1",
                                 "/v1/tunnels",
                                 {{"Authorization", "Bearer tok1"}},
                                 R"({"machine_id":"m1","local_port":80,"requested_subdomain":"files"})"});
  ASSERT_EQ(made.status, 201) << made.body;
  TestAgent a(port);
  a.hello("m1", "tok1", {host});
  for (int i = 0; i < 500 && gauge(admin, "agents_connected") < 1; ++i) std::this_thread::sleep_for(10ms);

  const std::vector<std::string> paths = {"/a", "/b", "/c"};
  std::vector<std::future<HttpReply>> downloads;
  for (const auto& path : paths)
    downloads.push_back(std::async(std::launch::async, [&, path] {
      return fetch(port, {"GET", host, path});
    }));
  std::vector<protocol::Envelope> sent;
  for (int i = 0; i < 2; ++i) {
    auto req = a.nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    sent.push_back(std::move(*req));
  }
  // The third waits at the service, behind the two at the agent.
  for (int i = 0; i < 500 && gauge(admin, "queued_requests") < 3; ++i) std::this_thread::sleep_for(10ms);
  server.signal(SIGTERM);
  for (int i = 0; i < 500 && server.err().find("stopping: waiting up to 30s") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(server.err().find("stopping: waiting up to 30s for 3 request(s) in flight"), std::string::npos)
      << server.err();

  answerByPath(a, sent[0]);
  auto third = a.nextNonPing();
  ASSERT_TRUE(third && third->HTTPRequest);
  answerByPath(a, sent[1]);
  answerByPath(a, *third);
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    const auto got = downloads[i].get();
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_TRUE(got.body == bigBody(paths[i][1])) << paths[i] << ": " << got.body.size() << " bytes";
  }
  const auto closed = a.waitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 1001);
  EXPECT_EQ(server.wait(10s), 0);
}

}  // namespace
}  // namespace ravesk::devserver::test
