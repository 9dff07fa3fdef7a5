// Answers as the service passes them on (framing, lengths that lie, the answer limit), the queue of
// requests at the service, and limits far above the machine's memory: the server in this process,
// real connections, a test agent that answers when the test says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devserver/hub.hpp"
#include "server_fixture.hpp"

namespace ravesk::devserver::test {
namespace {

// A visitor's connection that sent `request` and stays open until the object goes.
class OpenVisitor {
 public:
  OpenVisitor(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~OpenVisitor() { ::close(fd_); }
  OpenVisitor(const OpenVisitor&) = delete;
  OpenVisitor& operator=(const OpenVisitor&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(ServerTest, AnswerFraming) {
  Options opts;
  opts.maxAnswer = 8;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  struct Case {
    std::string name;
    std::string request;  // the request line's method, target and version
    bool close;           // the visitor asks to close after the answer
    protocol::HeaderMap headers;
    std::string body;
    std::string want;  // everything the visitor gets before its connection ends
  };
  const std::string closing = "Connection: close\r\n";
  const std::vector<Case> cases = {
      {"the agent's length",
       "GET / HTTP/1.1",
       true,
       {{"Content-Length", {"5"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + closing + "\r\nhello"},
      {"no length: chunked",
       "GET / HTTP/1.1",
       true,
       {{"X-A", {"1"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n" + closing +
           "\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"no length to HTTP/1.0: until the close",
       "GET / HTTP/1.0",
       false,
       {},
       "hello",
       "HTTP/1.0 200 OK\r\n\r\nhello"},
      {"HEAD keeps the length and gets no body",
       "HEAD / HTTP/1.1",
       true,
       {{"Content-Length", {"1234"}}},
       "",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n" + closing + "\r\n"},
      // A kept-alive connection that ends shows that the answer was cut.
      {"a body short of its length",
       "GET / HTTP/1.1",
       false,
       {{"Content-Length", {"7"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhello"},
      {"a body past its length",
       "GET / HTTP/1.1",
       false,
       {{"Content-Length", {"3"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhel"},
      {"a length over the answer limit",
       "GET / HTTP/1.1",
       true,
       {{"Content-Length", {"9"}}},
       "123456789",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 51\r\n" +
           closing + "\r\n502 Bad Gateway: the answer is larger than 8 bytes\n"},
      {"no length, growing past the limit",
       "GET / HTTP/1.1",
       false,
       {},
       "123456789",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = c.request.substr(0, c.request.find(' '));
    auto visitor = std::async(std::launch::async, [&] {
      return untilClosed(port_,
                         c.request + "\r\nHost: " + host("app") + "\r\n" + (c.close ? closing : "") + "\r\n");
    });
    const auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    a->respond(req->HTTPRequest->RequestID, 200, c.headers, c.body);
    const auto got = visitor.get();
    ASSERT_TRUE(got.has_value()) << "the connection stayed open";
    EXPECT_EQ(*got, c.want);
  }
  // The agent is still connected, and the next visitor is served.
  sync(*a, "app");
}

TEST_F(ServerTest, RequestsQueueAtTheService) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  const auto request = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n";
  };
  // Two requests reach the agent; the third waits at the service.
  auto first = std::make_unique<OpenVisitor>(port_, request("/1"));
  auto second = std::make_unique<OpenVisitor>(port_, request("/2"));
  const auto r1 = a->nextNonPing(), r2 = a->nextNonPing();
  ASSERT_TRUE(r1 && r1->HTTPRequest && r2 && r2->HTTPRequest);
  EXPECT_EQ(r1->HTTPRequest->Path, "/1");
  EXPECT_EQ(r2->HTTPRequest->Path, "/2");
  auto third = std::make_unique<OpenVisitor>(port_, request("/3"));
  ASSERT_TRUE(third->ok());
  EXPECT_FALSE(a->nextNonPing(300ms).has_value());

  // The queue's bound: 256 requests wait, the next visitor is told at once.
  std::vector<std::unique_ptr<OpenVisitor>> crowd;
  for (std::size_t i = 1; i < kQueueRequests; ++i)
    crowd.push_back(std::make_unique<OpenVisitor>(port_, request("/crowd")));
  // (A visitor that came before the crowd was all queued waits instead; it gives up and tries again.)
  HttpReply refused;
  for (int i = 0; i < 10 && refused.status != 503; ++i)
    refused = fetch(port_, {"GET", host("app"), "/refused"}, 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable: too many requests are waiting for the agent serving " +
                              host("app") + "; try again later\n");
  crowd.clear();

  // The third visitor leaves before its turn: its request never reaches the agent; neither do those
  // of the crowd, who left too.
  third.reset();
  std::this_thread::sleep_for(1s);
  a->respond(r1->HTTPRequest->RequestID, 200);
  auto fourth = std::async(std::launch::async, [&] { return visit("app", "/4"); });
  const auto r4 = a->nextNonPing();
  ASSERT_TRUE(r4 && r4->HTTPRequest);
  EXPECT_EQ(r4->HTTPRequest->Path, "/4");
  // An error answers the oldest request outstanding (/2), the next answer /4.
  a->send(Envelope{.Type = "error", .Error = protocol::ErrorMessage{"local service down"}});
  a->respond(r4->HTTPRequest->RequestID, 200, {}, "four");
  EXPECT_EQ(fourth.get().body, "four");
  EXPECT_FALSE(a->nextNonPing(300ms).has_value());
}

// Limits far above the machine's memory reserve nothing up front: answers are relayed, and a
// declared request body that cannot be had is refused to that visitor alone.
TEST_F(ServerTest, LimitsAboveTheMachinesMemory) {
  Options opts;
  opts.maxBody = 1ull << 40;
  opts.maxAnswer = 1ull << 40;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  std::string body(2 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
  for (int i = 0; i < 2; ++i) {
    auto visitor = std::async(std::launch::async, [&] { return visit("app", "/two-mib"); });
    const auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    a->respond(req->HTTPRequest->RequestID, 200, {}, body);
    const auto got = visitor.get();
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_TRUE(got.body == body);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators end the process on an allocation this large instead of failing it.)
  const auto refused = sendRaw(
      port_, "POST / HTTP/1.1\r\nHost: " + host("app") + "\r\nContent-Length: 900000000000\r\n\r\nabc",
      1 << 20);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
#endif
  sync(*a, "app");
}

}  // namespace
}  // namespace ravesk::devserver::test
