/*
 * Runs the local API behind a real listening socket and compares its answers byte for byte, with
 * the value of the Date header blanked. The fixture listens on a free port and serves on a thread
 * of its own until `Shutdown`, while the tests talk to it over raw client sockets. Some inputs
 * also go through `HandleRawRequests`, which takes the same bytes without a socket and must give
 * the same text. Other tests cover what isn't visible in an answer: when connections are closed,
 * and how many threads they hold.
 */
#include "embeddedagent/local_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/matchers.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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
  // Limits each read to five seconds, so a server that leaves the connection open ends the loop
  // with an error and the test goes on with the bytes received so far.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  // The test for an empty `until` comes first because `find("")` matches at position 0 and would
  // end the loop before the first read.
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
  // The `\r\n` in the raw string is read by the regex engine, while the one in the replacement is
  // a real line break. Every match is replaced, so several answers on one connection are all
  // covered, and a date in another format stays in the text and fails the comparison.
  static const std::regex date(R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");
  return std::regex_replace(s, date, "Date: *\r\n");
}

// A raw client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Turns five seconds of silence into a read error, which `readToEnd` reports as nullopt.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so tests that need many clients hold
  // them by pointer.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes `bytes` on a thread of its own (the server may answer before it has read them all),
  // then ends the sending side.
  void sendAndFinish(std::string bytes) {
    // The text is moved into the task so that it lives as long as the thread. The future has to be
    // stored: one from `std::async` that is dropped waits for its task in the destructor, and the
    // call would block until everything was written.
    writer_ = std::async(std::launch::async, [this, bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        // A large body may be taken in pieces, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error; without it SIGPIPE would end the whole test program.
        const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // Stopping early is no failure here, since the server may refuse a large request and close
        // before it has read everything.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd_, SHUT_WR);
    });
  }
  // Leaves the sending side open, unlike `sendAndFinish`, so the server sees a client that may
  // still have more to say.
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server sends until it closes the connection; nullopt if it is still open after
  // five seconds of silence.
  std::optional<std::string> readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = ::read(fd_, buf, sizeof buf);
      // Zero means that the server closed in an orderly way, which may be without sending a byte;
      // the result is then an empty string and not nullopt.
      if (n == 0) break;
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // Waits for the writer when there is one. After `send`, or when nothing was sent, the future
    // isn't valid and `get` must not be called.
    if (writer_.valid()) writer_.get();
    return withoutDate(out);
  }

 private:
  int fd_;
  std::future<void> writer_;
};

// The server's plain-text answer with `statusLine`, closing the connection.
std::string textAnswer(const std::string& statusLine, const std::string& body) {
  // The length is computed from `body`, whose final newline counts: "bad request\n" gives 12.
  return "HTTP/1.1 " + statusLine +
         "\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::size_t threadCount() {
  // On Linux this directory has one entry for each thread of the process, so the number includes
  // the test's own threads as well as the server's.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Polls `pred` for up to thirty seconds (starting and ending hundreds of threads is slow under
// ThreadSanitizer on a busy machine).
template <class Pred>
bool eventually(Pred pred) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// Gives each test a running server on its own port, with an empty table that the test can inspect.
// `Serve` blocks, so it gets a thread, and `TearDown` has to call `Shutdown` before the join or it
// would wait forever. A test may shut the server down itself, so a second `Shutdown` has to be
// harmless.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which `port()` then reports; tests running side by
    // side don't collide.
    auto s = LocalServer::Listen("127.0.0.1:0");
    ASSERT_THAT(s, test::Succeeds());
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(api_); });
  }
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }
  // `head` is the request line, ending in its line break; the remaining headers are added here.
  // `Connection: close` matters because `exchange` reads until the server closes and would
  // otherwise sit out its timeout.
  std::string request(const std::string& head, const std::string& body = "") {
    return withoutDate(
        exchange(server_->port(), head + "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body));
  }

  // Declared before `api_`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<targets> table_ = newTargets();
  LocalAPI api_ = newLocalAPI(
      table_, [](const protocol::Envelope&) -> Result<void> { return {}; }, 4317);
  std::unique_ptr<LocalServer> server_;
  std::thread serving_;
};

TEST_F(LocalServerTest, AnswersByteForByte) {
  // The length of 12 is the eleven characters of `{"ok":true}` and the newline.
  EXPECT_EQ(request("GET /local/status HTTP/1.1\r\n"),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}\n");
  EXPECT_EQ(request("POST /local/tunnels HTTP/1.1\r\n", R"({"host":"h","target":"http://10.0.0.1"})"),
            "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Type: application/json\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 63\r\nConnection: close\r\n\r\n"
            "{\"error\":\"target host \\\"10.0.0.1\\\" is not a loopback address\"}\n");
  // An empty 201 still states a length of 0, so the client knows that the answer is complete. The
  // 204 below has no length line.
  EXPECT_EQ(request("POST /local/tunnels HTTP/1.1\r\n", R"({"host":"h","target":"http://127.0.0.1:3000"})"),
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
  // Empty because the first registration was refused and the second, for `h`, was withdrawn by the
  // DELETE.
  EXPECT_TRUE(table_->hosts().empty());
}

TEST_F(LocalServerTest, KeepsConnectionsAliveAndShutsDownIdleOnes) {
  // Two requests on one connection, then the connection stays open until the server shuts down.
  const auto req = "GET /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Runs beside the test because `exchange` is given no `until` and returns when the connection
  // ends, which here is brought about by the shutdown below.
  auto reply =
      std::async(std::launch::async, [&] { return exchange(server_->port(), std::string(req) + req); });
  // Leaves time for both answers, so that the shutdown meets a connection that is idle and not one
  // in the middle of a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->Shutdown();
  const auto got = reply.get();
  // A status body has one opening brace and the headers have none, so two braces mean two answers.
  EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 2) << got;
}

TEST_F(LocalServerTest, HeadGetsTheHeadersOfTheGetAnswer) {
  // On one kept-alive connection: an answer with a body after a HEAD would be read as the next one.
  const std::string in =
      "HEAD /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "HEAD /local/tunnels HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "HEAD /nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The head of the GET answer, with the length of a body that a HEAD doesn't get. It is used
  // twice below, alone for the HEAD and followed by the body for the GET.
  const std::string status =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n";
  // `/local/tunnels` has no GET, so HEAD gets the 405 that GET would get, again with the length of
  // the text left out: "method not allowed" and a newline make 19.
  const std::string methodNotAllowed =
      "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n";
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n";
  const auto want = status + status + "{\"ok\":true}\n" + methodNotAllowed + notFound;

  Client c(server_->port());
  c.sendAndFinish(in);
  EXPECT_EQ(c.readToEnd(), want);
  EXPECT_EQ(withoutDate(HandleRawRequests(api_, in)), want);
}

TEST_F(LocalServerTest, UnreadableRequestsAreAnsweredThenClosed) {
  const std::string badRequest = textAnswer("400 Bad Request", "bad request\n");
  const std::string tooLarge = textAnswer("413 Payload Too Large", "request body too large\n");
  const std::string ok =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: "
      "12\r\n\r\n{\"ok\":true}\n";
  // A registration that would be stored if its size were not looked at.
  const std::string big = R"({"host":"big","target":"t","pad":")" + std::string(1 << 20, 'a') + "\"}";
  // A chunk states its size in hexadecimal. `big` has 34 characters before the padding, 1048576 of
  // padding and 2 after it, 1048612 in all, so the chunk line reads `100024`.
  std::ostringstream chunkSize;
  chunkSize << std::hex << big.size();
  const std::string post = "POST /local/tunnels HTTP/1.1\r\nHost: localhost\r\n";
  const std::string status = "GET /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // Each expected text ends with an answer that closes the connection. In "after a good request"
  // the status is answered first and stays open, the garbage gets the 400, and the second status
  // request gets nothing. The two large bodies differ in how the size becomes known: one declares
  // it up front, the other has no Content-Length and is measured by its chunks.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", badRequest},
      {"bad header line", "GET /local/status HTTP/1.1\r\nHost localhost\r\n\r\n", badRequest},
      {"bad length", post + "Content-Length: x\r\n\r\n{}", badRequest},
      // Nothing after the bad request is read as a request.
      {"after a good request", status + "GARBAGE\r\n\r\n" + status, ok + badRequest},
      {"header block too large",
       "GET /local/status HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(10000, 'a') + "\r\n\r\n",
       textAnswer("431 Request Header Fields Too Large", "request header fields too large\n")},
      {"body too large", post + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, tooLarge},
      {"chunked body too large",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunkSize.str() + "\r\n" + big + "\r\n0\r\n\r\n",
       tooLarge},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server_->port());
    // Sent from another thread, because the server can refuse a body of over a megabyte while the
    // client is still writing it.
    c.sendAndFinish(tc.in);
    EXPECT_EQ(c.readToEnd(), tc.want);
    EXPECT_EQ(withoutDate(HandleRawRequests(api_, tc.in)), tc.want);
  }
  // None of the requests may leave a registration behind, whether its body was malformed or too
  // large.
  EXPECT_TRUE(table_->hosts().empty());
}

TEST_F(LocalServerTest, IdleConnectionsNeitherBlockOthersNorKeepThreads) {
  // Taken before the first client connects, so the server's own serving thread is already part of
  // the number.
  const auto before = threadCount();
  {
    // The inner block ends the lives of these clients, and with that their connections, before the
    // thread count is checked again.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(server_->port()));
    // Waits until the server has taken up all 300 connections, each with a thread; otherwise the
    // next request might be answered before there was any crowd to hold it up.
    ASSERT_TRUE(eventually([&] { return threadCount() >= before + 300; })) << threadCount() - before;

    Client c(server_->port());
    c.send("GET /local/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const auto got = c.readToEnd();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
  }
  // Asks for the exact earlier number, so even one thread left over from a closed connection fails
  // the test. It is polled because threads end some time after their client has gone.
  EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << threadCount() << " vs " << before;
}

TEST(LocalServer, ClosesSilentConnections) {
  // The server gives up on a silent connection after 200 milliseconds, well within the client's
  // five seconds, so nullopt from `readToEnd` means that the server did not close.
  auto s = LocalServer::Listen("127.0.0.1:0", std::chrono::milliseconds(200));
  ASSERT_THAT(s, test::Succeeds());
  auto table = newTargets();
  const auto api = newLocalAPI(
      table, [](const protocol::Envelope&) -> Result<void> { return {}; }, 4317);
  std::thread serving([&] { (*s)->Serve(api); });

  const std::string status = "GET /local/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // An unfinished request gets no error answer: the connection just ends, hence the empty texts.
  // The last case shows that the limit also covers the wait for a further request after a complete
  // answer.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a request head", "GET /local/status HTTP/1.1\r\nHo", ""},
      {"half a request body", "POST /local/tunnels HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\n{",
       ""},
      {"kept alive after an answer", status,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: "
       "12\r\n\r\n{\"ok\":true}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c((*s)->port());
    // `send` keeps the client's side open, so the server's time limit is what ends the connection
    // and not an end of input.
    if (!tc.in.empty()) c.send(tc.in);
    EXPECT_EQ(c.readToEnd(), tc.want);
  }
  // The half-sent registration must not have been acted on.
  EXPECT_TRUE(table->hosts().empty());
  (*s)->Shutdown();
  serving.join();
}

TEST(LocalServer, ListenErrors) {
  // Kept until the end of the test, as it holds the port that the second attempt has to find in
  // use.
  auto first = LocalServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  const auto taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = LocalServer::Listen(taken);
  ASSERT_FALSE(second);
  // The message names the address as it was passed in, followed by the system's own text for the
  // error.
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": Address already in use");
  // Without a colon there is no port to listen on, so the address itself is refused.
  EXPECT_FALSE(LocalServer::Listen("nonsense"));
}

}  // namespace
}  // namespace ravesk::embeddedagent
