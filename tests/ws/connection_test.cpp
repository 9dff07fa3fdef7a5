// The WebSocket client against a real server (Beast): the opening request, messages both ways,
// pings, closes, a dropped connection, reads beside writes from another thread, the socket options
// that notice a dead network path, writes with a deadline on a socket pair whose buffers are full,
// and a message larger than the memory the process may use.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>

#include "support/matchers.hpp"
#include "support/ws_server.hpp"
#include "ws/connection.hpp"
#include "ws/stream.hpp"

namespace ravesk::ws {
namespace {

using test::WsServer;
using namespace std::chrono_literals;

std::unique_ptr<Connection> dial(const std::string& url) {
  auto c = Connection::Dial(url);
  EXPECT_THAT(c, test::Succeeds());
  return c ? std::move(*c) : nullptr;
}

TEST(WsConnection, OpeningRequestCarriesOnlyTheUpgradeHeadersAndUserAgent) {
  WsServer server;
  auto c = dial(server.url("/agent/v1?machine=a%20b&x"));
  ASSERT_TRUE(c);
  const auto req = server.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/agent/v1?machine=a%20b&x");
  std::vector<std::string> names;
  for (const auto& [name, value] : req->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Upgrade", "Connection",
                                             "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(req->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req->header("Upgrade"), "websocket");
  EXPECT_EQ(req->header("Connection"), "Upgrade");
  EXPECT_EQ(req->header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(req->header("Sec-WebSocket-Key")->size(), 24u);  // base64 of 16 bytes
  EXPECT_TRUE(req->header("User-Agent")->starts_with("ravesk-dorl/"));

  // A second opening uses a fresh key.
  auto c2 = dial(server.url());
  ASSERT_TRUE(c2);
  const auto req2 = server.request();
  ASSERT_TRUE(req2);
  EXPECT_NE(req2->header("Sec-WebSocket-Key"), req->header("Sec-WebSocket-Key"));
  EXPECT_EQ(req2->target, "/");
}

TEST(WsConnection, MessagesRoundTripAtFrameBoundariesAndLarge) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126}, std::size_t{4096},
        std::size_t{4097}, std::size_t{65536}, std::size_t{64} << 20}) {
    std::string msg(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c->WriteText(msg)) << size;
    const auto got = server.nextMessage(30s);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == msg) << size;

    // Back, once as text and once as binary: both are data messages.
    server.send(msg);
    server.sendBinary(msg);
    for (int kind = 0; kind < 2; ++kind) {
      auto back = c->ReadMessage();
      ASSERT_THAT(back, test::Succeeds());
      EXPECT_TRUE(*back == msg) << size;
    }
  }
}

TEST(WsConnection, PingIsAnsweredInsideTheNextReadOnly) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.sendPing("are you there");
  // Nobody reads: the ping waits.
  EXPECT_FALSE(server.nextPong(300ms));
  server.send("after the ping");
  auto msg = c->ReadMessage();
  ASSERT_THAT(msg, test::Succeeds());
  EXPECT_EQ(*msg, "after the ping");
  EXPECT_EQ(server.nextPong(), "are you there");

  server.sendPing("");
  server.send("again");
  EXPECT_EQ(c->ReadMessage().value_or("?"), "again");
  EXPECT_EQ(server.nextPong(), "");
}

TEST(WsConnection, CloseFromServerIsEchoedAndEndsReadsAndWrites) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.sendClose(1000, "bye");
  const auto read = c->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "websocket: close 1000 (normal): bye");
  // The echo carries the code and no reason.
  const auto closed = server.closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "");

  EXPECT_EQ(c->ReadMessage().error().message(), "websocket: close 1000 (normal): bye");
  const auto write = c->WriteText("late");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "websocket: close sent");
  EXPECT_EQ(c->WriteText("later").error().message(), "websocket: close sent");
}

TEST(WsConnection, DroppedConnectionIsAnAbnormalClosure) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.send("last");
  server.dropConnection();
  EXPECT_EQ(c->ReadMessage().value_or("?"), "last");
  const auto read = c->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WsConnection, CloseUnblocksAReaderAndFailsLaterWrites) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read = c->ReadMessage(); });
  std::this_thread::sleep_for(100ms);
  c->Close();
  c->Close();
  reader.join();
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().message(), "read: use of closed network connection");

  const auto first = c->WriteText("x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "write: use of closed network connection");
  EXPECT_EQ(c->WriteText("y").error().message(), first.error().message());
  EXPECT_TRUE(server.closed());
}

// One reader, one writer thread, pings from the server in between: under ThreadSanitizer this
// shows the pong answers and the data writes share the connection safely.
TEST(WsConnection, WriterThreadBesideTheReader) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  constexpr int kMessages = 200;
  std::thread writer([&] {
    const std::string big(10000, 'w');  // three frames each
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(c->WriteText(std::to_string(i) + big));
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i % 10 == 0) server.sendPing(std::to_string(i));
    server.send("to client " + std::to_string(i));
    auto msg = c->ReadMessage();
    ASSERT_THAT(msg, test::Succeeds());
    EXPECT_EQ(*msg, "to client " + std::to_string(i));
  }
  writer.join();
  for (int i = 0; i < kMessages; ++i) {
    const auto got = server.nextMessage();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(std::to_string(i) + "w")) << i;
  }
  for (int i = 0; i < kMessages; i += 10) EXPECT_EQ(server.nextPong(), std::to_string(i));
}

TEST(WsStream, ConnectedSocketNoticesADeadPathWithinAMinuteAndAHalf) {
  WsServer server;
  detail::Stream stream;
  ASSERT_THAT(stream.connect("127.0.0.1", std::to_string(server.port())), test::Succeeds());
  const int fd = stream.nativeHandle();
  ASSERT_GE(fd, 0);
  const auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  const int unacknowledgedMs = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(unacknowledgedMs, 60000);
  // Whichever gives up first, a silent path is noticed in bounded time.
  EXPECT_LE(std::min(idle + interval * probes, unacknowledgedMs / 1000), 90);
}

// A stream socket pair whose direction from `fds[0]` is full: the peer `fds[1]` reads nothing yet.
// Returns the number of filler bytes queued.
std::size_t fullSocketPair(int (&fds)[2]) {
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string filler(64 * 1024, 'f');
  std::size_t queued = 0;
  for (;;) {
    const ssize_t n = ::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    queued += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  return queued;
}

// Reads exactly `size` bytes from `fd`.
std::string readExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0) return out.substr(0, got);
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// The stream's part of the rule: a write past its deadline tells how much of it was committed, and
// a write that committed nothing leaves the stream usable.
TEST(WsStream, WriteWithDeadlineTellsHowFarItGot) {
  {
    int fds[2];
    const std::size_t queued = fullSocketPair(fds);
    detail::Stream stream(fds[0]);
    std::size_t sent = 99;
    const auto st = stream.write("pong", detail::Stream::Clock::now() + 100ms, &sent);
    EXPECT_THAT(st, test::FailsWithKind(ErrorKind::Timeout));
    EXPECT_EQ(sent, 0u);
    std::thread server(
        [&] { EXPECT_EQ(readExactly(fds[1], queued + 5), std::string(queued, 'f') + "later"); });
    EXPECT_THAT(stream.write("later", detail::Stream::Clock::now() + 10s, &sent), test::Succeeds());
    EXPECT_EQ(sent, 5u);
    server.join();
    ::close(fds[1]);
  }
  {
    // More than the buffers hold, and no reader: part of it went out, the rest cannot.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    detail::Stream stream(fds[0]);
    const std::string big(16 << 20, 'b');
    std::size_t sent = 0;
    const auto st = stream.write(big, detail::Stream::Clock::now() + 100ms, &sent);
    EXPECT_THAT(st, test::FailsWithKind(ErrorKind::Timeout));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    ::close(fds[1]);
  }
}

// The header of an unmasked final text frame announcing `length` payload bytes.
std::string hugeTextFrameHeader(std::uint64_t length) {
  std::string h = {'\x81', '\x7f'};
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
  return h;
}

// Dials `url` in a child process, limits the child's address space to what it uses now plus
// `headroom`, reads one message and reports the outcome: the error text, or the message's size.
// The limit would break the test process itself (and its other threads), hence the child.
class LimitedReader {
 public:
  LimitedReader(const std::string& url, std::size_t headroom) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string outcome;
      auto c = Connection::Dial(url);
      if (!c) {
        outcome = "dial: " + c.error().message();
      } else {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        auto read = (*c)->ReadMessage();
        outcome = read ? "a message of " + std::to_string(read->size()) + " bytes" : read.error().message();
      }
      (void)!::write(fds[1], outcome.data(), outcome.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~LimitedReader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  /// What the child reported, waiting up to `limit` for its end.
  std::string outcome(std::chrono::milliseconds limit = 30s) {
    std::string out;
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return out + " (no end in time)";
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status)) out += " (child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(WsConnection, MessageBeyondTheMemoryLimitFailsTheReadInsteadOfAborting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than any useful limit";
#endif
  struct Case {
    const char* what;
    std::uint64_t announced;
    std::size_t sent;  // payload bytes the server sends after the header
  };
  // Up to a gigabyte the whole length is reserved at once; beyond it the buffer grows with the bytes
  // that arrive, so the server has to send enough of them to exhaust the limit.
  const Case cases[] = {
      {"a gigabyte, reserved up front", std::uint64_t{1} << 30, 0},
      {"four gigabytes, grown as bytes arrive", std::uint64_t{4} << 30, std::size_t{96} << 20},
  };
  constexpr std::size_t kHeadroom = std::size_t{64} << 20;
  constexpr std::size_t kChunk = std::size_t{16} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsServer server;
    LimitedReader reader(server.url(), kHeadroom);
    ASSERT_TRUE(server.request());
    server.sendRaw(hugeTextFrameHeader(c.announced));
    for (std::size_t sent = 0; sent < c.sent; sent += kChunk) server.sendRaw(std::string(kChunk, 'x'));
    EXPECT_EQ(reader.outcome(), "read message: out of memory");
  }
}

}  // namespace
}  // namespace ravesk::ws
