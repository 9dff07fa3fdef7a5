#include "embeddedagent/local_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

namespace ravesk::embeddedagent {
namespace {

// Sends raw bytes to 127.0.0.1:port and reads until the server closes or `until` shows up.
std::string exchange(unsigned short port, const std::string& request, const std::string& until = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces the Date header's value so that answers compare byte for byte.
std::string withoutDate(const std::string& s) {
  static const std::regex date(R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");
  return std::regex_replace(s, date, "Date: *\r\n");
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LocalServer::Listen("127.0.0.1:0");
    ASSERT_THAT(s, test::Succeeds());
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(api_); });
  }
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }
  std::string request(const std::string& head, const std::string& body = "") {
    return withoutDate(
        exchange(server_->port(), head + "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body));
  }

  std::shared_ptr<targets> table_ = newTargets();
  LocalAPI api_ = newLocalAPI(table_, [](const protocol::Envelope&) -> Result<void> { return {}; });
  std::unique_ptr<LocalServer> server_;
  std::thread serving_;
};

TEST_F(LocalServerTest, AnswersByteForByte) {
  EXPECT_EQ(request("GET /local/status HTTP/1.1\r\n"),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}\n");
  EXPECT_EQ(request("POST /local/tunnels HTTP/1.1\r\n", R"({"host":"h","target":"t"})"),
            "HTTP/1.1 201 Created\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request("DELETE /local/tunnels/h HTTP/1.1\r\n"),
            "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request("GET /nope HTTP/1.1\r\n"),
            "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not "
            "found\n");
  EXPECT_EQ(request("GET /local//status?q HTTP/1.1\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nLocation: /local/status?q\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\nmoved permanently\n");
  EXPECT_TRUE(table_->hosts().empty());
}

TEST_F(LocalServerTest, KeepsConnectionsAliveAndShutsDownIdleOnes) {
  // Two requests on one connection, then the connection stays open until the server shuts down.
  const auto req = "GET /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto reply =
      std::async(std::launch::async, [&] { return exchange(server_->port(), std::string(req) + req); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->Shutdown();
  const auto got = reply.get();
  EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 2) << got;
}

TEST(LocalServer, ListenErrors) {
  auto first = LocalServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  const auto taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = LocalServer::Listen(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": Address already in use");
  EXPECT_FALSE(LocalServer::Listen("nonsense"));
}

}  // namespace
}  // namespace ravesk::embeddedagent
