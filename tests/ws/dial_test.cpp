// Opening connections: URLs, the upgrade answer, the opening's time limit, TLS verification and
// proxies (tinyproxy for HTTP CONNECT, microsocks for SOCKS5), all on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "support/env.hpp"
#include "support/matchers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_server.hpp"
#include "ws/connection.hpp"
#include "ws/dial.hpp"
#include "ws/frame.hpp"

namespace ravesk::ws {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::NoProxyEnv;
using test::WsServer;

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port on 127.0.0.1 that nothing listens on (free when this returns).
std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port, and getsockname is what reveals it. Nothing
  // reserves the port after the close, so callers should use it soon.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

test::ProcessSpec command(std::vector<std::string> argv) {
  test::ProcessSpec launch;
  launch.argv = std::move(argv);
  return launch;
}

// Waits for a program just started to accept connections: 100 tries with 50 ms between them, so
// about 5 seconds before it gives up. A successful probe is a real connection, which the program
// sees open and end at once.
bool waitForPort(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (const int fd = connectLoopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A TCP listener on 127.0.0.1 that hands each accepted connection to `serve` on a thread of its own.
class Listener {
 public:
  // The socket is bound and listening before the constructor returns, so port() is valid and a
  // client may connect straight away. The descriptor given to serve still belongs to the listener:
  // serve may shut it down but must not close it, because the destructor uses it again.
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout brings the loop back to stop_ even when no client comes.
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters. Joining the acceptor first means that no connection or worker can be added
  // any more. The shutdown then wakes workers blocked in a read, and the descriptors are closed
  // only after the workers have ended, so that a reused number cannot reach a worker still
  // running.
  ~Listener() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Reads an HTTP request head (up to the blank line).
std::string readHead(int fd) {
  // Reads single bytes so that nothing after the blank line is consumed; later bytes stay in the
  // socket for the caller. The end of the stream, an error or 65536 bytes stop it early, and what
  // has arrived by then is returned.
  std::string head;
  char c;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

// A write may take only part of the data, so the loop goes on with the rest. On an error it
// returns silently, and a test notices by what the client receives.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Matches the name in exactly this case and only after a line break, so the request line itself
// cannot match. An absent header gives an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the line break, the name, the colon and the space: for "Host" that is 4 + 4 = 8
  // characters past the match.
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Uses detail::dial because it takes options, which lets a test shorten the time limit of the
// opening.
Result<std::unique_ptr<Connection>> dialDirect(const std::string& url,
                                               std::chrono::milliseconds limit = std::chrono::seconds(45)) {
  return detail::dial(url, {.proxy = "", .limit = limit});
}

// No server runs here, as the URL alone decides. The cases cover foreign schemes, user info,
// missing hosts, a missing scheme, an unclosed IPv6 bracket and a space in the host. One fixed
// message serves them all and does not repeat the URL, so a password in it does not end up in the
// error.
TEST(WsDial, MalformedUrls) {
  for (const char* url :
       {"http://127.0.0.1:1/", "ftp://127.0.0.1/", "ws://user@127.0.0.1:1/", "wss://user:pw@127.0.0.1:1/",
        "ws://:pw@127.0.0.1:1/", "ws:///path", "ws:", "127.0.0.1:80", "", "ws://[::1/", "ws://a b/"}) {
    const auto c = Connection::Dial(url);
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().message(), "malformed ws or wss URL") << url;
  }
}

TEST(WsDial, RefusedConnectionNamesTheAddress) {
  NoProxyEnv env;
  // Nothing listens on this port, so loopback refuses the connection at once and the test does not
  // wait for a timeout.
  const auto port = std::to_string(unusedPort());
  const auto c = Connection::Dial("ws://127.0.0.1:" + port + "/");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + port + ": connection refused");
}

TEST(WsDial, PortOutOfRange) {
  // 65536 is one more than the largest port. Cut to 16 bits it would become 0, so the range has to
  // be checked before the number is narrowed.
  const auto c = Connection::Dial("ws://127.0.0.1:65536/");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp: address 65536: invalid port");
}

TEST(WsDial, SchemeIsCaseInsensitiveAndHostIsSentAsWritten) {
  NoProxyEnv env;
  WsServer server;
  const std::string port = std::to_string(server.port());
  // The scheme is matched without regard to case, while the capitals of the host must survive into
  // the Host header. The missing path is requested as a single slash.
  auto c = Connection::Dial("WS://LocalHost:" + port);
  ASSERT_THAT(c, test::Succeeds());
  const auto req = server.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("Host"), "LocalHost:" + port);
  EXPECT_EQ(req->target, "/");
}

// The answer to the upgrade request, given the request's key.
using Answer = std::function<std::string(const std::string& key)>;

// Builds an answer that the client must accept for this key. The text in extra lands before the
// closing blank line, so it has to be empty or consist of whole header lines that end in a line
// break.
std::string accept101(const std::string& key, const std::string& extra = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         detail::acceptKey(key) + "\r\n" + extra + "\r\n";
}

TEST(WsDial, UpgradeAnswerMustBeAValid101) {
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  // Cases such as "no Upgrade" or "no Connection" drop one requirement and keep the others right,
  // so a client that skipped that one check would connect and fail the test.
  const Case cases[] = {
      {"valid", [](auto& k) { return accept101(k); }, true},
      {"tokens in other case and lists",
       [](auto& k) {
         // Header names and these tokens are compared without regard to case, and Connection may
         // be a list: the client has to find "UPGRADE" behind "keep-alive". The reason phrase
         // after 101 does not matter.
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, "
                "UPGRADE\r\nsec-websocket-accept: " +
                detail::acceptKey(k) + "\r\n\r\n";
       },
       true},
      {"200", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); }, false},
      {"403 with accept",
       [](auto& k) {
         // A correct accept value must not make up for a status other than 101.
         return "HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Accept: " + detail::acceptKey(k) + "\r\n\r\n";
       },
       false},
      {"no Upgrade",
       [](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + detail::acceptKey(k) +
                "\r\n\r\n";
       },
       false},
      {"other Upgrade",
       [](auto& k) {
         // The header is present but names another protocol, so checking for its presence is not
         // enough.
         return "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                detail::acceptKey(k) + "\r\n\r\n";
       },
       false},
      {"no Connection",
       [](auto& k) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + detail::acceptKey(k) +
                "\r\n\r\n";
       },
       false},
      {"wrong accept", [](auto&) { return accept101("x"); }, false},
      {"no accept",
       [](auto&) {
         return std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       false},
      {"not HTTP", [](auto&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, false},
  };
  NoProxyEnv env;
  for (const auto& c : cases) {
    // Each case has its own listener, destroyed at the end of the iteration. Its destructor joins
    // the worker, so capturing c by reference is valid for as long as the worker runs.
    Listener server([&](int fd) {
      const auto head = readHead(fd);
      writeAll(fd, c.answer(headerValue(head, "Sec-WebSocket-Key")));
    });
    const auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(conn.has_value(), c.ok) << c.name;
    // The message is compared only after a refusal, since a successful result holds no error to
    // read.
    if (!c.ok && !conn) {
      EXPECT_EQ(conn.error().message(), "websocket: bad handshake") << c.name;
    }
  }
}

// A refused opening keeps its one error; the detail tells a proxy's 502, a refused address and a
// refused machine apart, with the body read even when it comes in a later write.
TEST(WsDial, RefusedOpeningExplainsItself) {
  struct Case {
    std::string name, statusLine, body;
    bool declared;  // a Content-Length names the body's size
    std::string detail;
  };
  // The JSON bodies have their error text lifted into the detail. The HTML page of the 502 is not
  // quoted but explained as coming from a proxy. The body without a declared length is left out,
  // so the status line stands alone.
  const Case cases[] = {
      {"refused address", "429 Too Many Requests",
       R"({"error":"too many failed logins from this address; try again in 60s"})", true,
       "the service answered 429 Too Many Requests: too many failed logins from this address; try again in "
       "60s"},
      {"proxy without its service", "502 Bad Gateway", "<html>502 Bad Gateway</html>", true,
       "502 Bad Gateway from a proxy in front of the service: the service may be down"},
      {"revoked machine", "401 Unauthorized", R"({"error":"the machine was revoked"})", true,
       "the service answered 401 Unauthorized: the machine was revoked"},
      // No declared length: the dial does not wait for an end that may never come.
      {"open-ended body", "403 Forbidden", "go away", false, "the service answered 403 Forbidden"},
  };
  NoProxyEnv env;
  for (const auto& c : cases) {
    Listener server([&](int fd) {
      readHead(fd);
      std::string head = "HTTP/1.1 " + c.statusLine + "\r\n";
      if (c.declared) head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      writeAll(fd, head + "\r\n");
      // The pause makes it likely that the client reads the head first and has to wait for the
      // body separately.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      writeAll(fd, c.body);
      char byte;
      // The socket stays open until the client hangs up or the listener is destroyed. A client
      // that waited for the end of the undeclared body would therefore run into its time limit.
      while (::read(fd, &byte, 1) > 0) {
      }
    });
    const auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().message(), "websocket: bad handshake") << c.name;
    EXPECT_EQ(conn.error().detail(), c.detail) << c.name;
  }
}

// A client that reads beyond the blank line of the answer must pass the surplus on to its frame
// reader, or "early" would be lost.
TEST(WsDial, BytesAfterTheUpgradeAnswerAreTheFirstFrames) {
  Listener server([](int fd) {
    // In the write below, 0x81 0x05 starts a final text frame of 5 bytes and 0x82 0x01 a binary
    // one of 1 byte. The literals are split because a hex escape takes in all hex digits that
    // follow: joined up, the "ea" of "early" would become part of the escape.
    const auto head = readHead(fd);
    // The answer and two frames in one write.
    writeAll(fd, accept101(headerValue(head, "Sec-WebSocket-Key")) + "\x81\x05" + "early" + "\x82\x01" + "!");
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
  });
  auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_THAT(conn, test::Succeeds());
  EXPECT_EQ((*conn)->ReadMessage().value_or("?"), "early");
  EXPECT_EQ((*conn)->ReadMessage().value_or("?"), "!");
}

TEST(WsDial, ConnectionEndedBeforeAnswer) {
  Listener server([](int fd) {
    // Taking in the whole request first lets the client finish its write, so the failure falls
    // into reading the answer, which is the step the error names.
    readHead(fd);
    ::shutdown(fd, SHUT_RDWR);
  });
  const auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "read upgrade response: unexpected EOF");
}

TEST(WsDial, OpeningIsLimitedInTime) {
  // Accepts and reads, never answers.
  Listener server([](int fd) {
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "read upgrade response: i/o timeout");
  EXPECT_TRUE(conn.error().is(ErrorKind::Timeout));
  // The lower bound shows that the client waited for its limit and did not fail earlier for
  // another reason. The upper bound leaves room for a slow machine, yet stays far below the
  // default of 45 seconds.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(WsDial, NoLimitOnceOpen) {
  Listener server([](int fd) {
    const auto head = readHead(fd);
    writeAll(fd, accept101(headerValue(head, "Sec-WebSocket-Key")));
    // The frame comes about 600 ms after the answer, twice the limit given to the dial. A deadline
    // still in force after the opening would make the read below fail.
    std::this_thread::sleep_for(600ms);
    // 0x81 0x04 announces a text frame of 4 bytes. The "l" is not a hex digit, so this literal
    // needs no split.
    writeAll(fd, "\x81\x04late");
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
  });
  auto conn = dialDirect("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 300ms);
  ASSERT_THAT(conn, test::Succeeds());
  EXPECT_EQ((*conn)->ReadMessage().value_or("?"), "late");
}

// --- TLS ---

class WsTls : public ::testing::Test {
 protected:
  // Makes one test CA and one server certificate signed by it, shared by the whole suite. The
  // commands run inside the temporary directory, so their relative file names land there. The
  // order counts: the last command signs the leaf request with the CA key, and both come from the
  // commands before it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto run = [](std::vector<std::string> argv) {
      test::ProcessSpec launch;
      launch.argv = std::move(argv);
      launch.cwd = dir_->path();
      const auto r = test::runProcess(launch);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    test::writeFile(dir_->file("leaf.ext"), "subjectAltName=DNS:localhost\n");
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=ravesk test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost"});
    run({"/usr/bin/openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::WsServerOptions serverOptions() { return {dir_->file("leaf.pem"), dir_->file("leaf.key")}; }
  static std::string caFile() { return dir_->file("ca.pem"); }

  NoProxyEnv env_;
  // OpenSSL can find trusted certificates through SSL_CERT_DIR as well as SSL_CERT_FILE, so the
  // suite controls both: this one here, the other in each test.
  EnvGuard certDir_{{"SSL_CERT_DIR", nullptr}};

 private:
  // A plain static pointer, because the directory is created and deleted by the suite's set-up and
  // tear-down, which run without a fixture object.
  static test::TempDir* dir_;
};
test::TempDir* WsTls::dir_ = nullptr;

// The host name matches the certificate, so the unknown CA is what has to make the verification
// fail.
TEST_F(WsTls, UntrustedCertificateFailsVerification) {
  EnvGuard certFile{{"SSL_CERT_FILE", nullptr}};
  WsServer server(serverOptions());
  const auto c = Connection::Dial("wss://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("tls handshake: certificate verify failed: "))
      << c.error().message();
}

TEST_F(WsTls, TrustedThroughSslCertFileWithSniAndHostName) {
  EnvGuard certFile{{"SSL_CERT_FILE", caFile().c_str()}};
  WsServer server(serverOptions());
  auto c = Connection::Dial("wss://localhost:" + std::to_string(server.port()) + "/tunnel");
  ASSERT_THAT(c, test::Succeeds());
  const auto req = server.request();
  ASSERT_TRUE(req);
  // The server name arrives through SNI, and the same name is the one the certificate has to
  // match.
  EXPECT_EQ(req->serverName, "localhost");
  EXPECT_EQ(req->target, "/tunnel");

  // A TLS record holds at most 16384 bytes, so this message needs at least seven of them and the
  // server has to put it together again.
  const std::string big(100000, 'b');
  ASSERT_TRUE((*c)->WriteText(big));
  EXPECT_EQ(server.nextMessage(), big);
  server.send("over tls");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "over tls");
}

TEST_F(WsTls, CertificateForAnotherNameFailsVerification) {
  EnvGuard certFile{{"SSL_CERT_FILE", caFile().c_str()}};
  WsServer server(serverOptions());
  // The certificate names localhost only.
  const auto c = Connection::Dial("wss://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("tls handshake: certificate verify failed: "))
      << c.error().message();
  // The prefix alone would also fit an untrusted CA. The CA is trusted here, and "mismatch" shows
  // that the host name was what failed.
  EXPECT_NE(c.error().message().find("mismatch"), std::string::npos) << c.error().message();
}

// The handshake runs with the server behind the proxy, so the SNI name and the certificate check
// go by the host of the URL and not by the proxy's address.
TEST_F(WsTls, TlsRunsInsideAProxyTunnel) {
  EnvGuard certFile{{"SSL_CERT_FILE", caFile().c_str()}};
  const auto port = unusedPort();
  test::BackgroundProcess proxy(
      command({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
  ASSERT_TRUE(waitForPort(port)) << proxy.err();
  WsServer server(serverOptions());
  auto c = detail::dial("wss://localhost:" + std::to_string(server.port()) + "/",
                        {.proxy = "socks5://127.0.0.1:" + std::to_string(port)});
  ASSERT_THAT(c, test::Succeeds());
  const auto req = server.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->serverName, "localhost");
  server.send("tunnelled tls");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "tunnelled tls");
}

// An OpenSSL connection object must not be used by two threads at the same time, so the client has
// to coordinate its reads and writes. The pings add writes from the reading thread, because
// ReadMessage is what answers them.
TEST_F(WsTls, ReaderAndWriterThreadsShareTheTlsStream) {
  EnvGuard certFile{{"SSL_CERT_FILE", caFile().c_str()}};
  WsServer server(serverOptions());
  auto c = Connection::Dial("wss://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_THAT(c, test::Succeeds());
  auto& conn = **c;
  ASSERT_TRUE(server.request());
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn.WriteText(std::to_string(i) + std::string(5000, 'w')));
  });
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) server.sendPing("p");
    server.send(std::to_string(i));
    EXPECT_EQ(conn.ReadMessage().value_or("?"), std::to_string(i));
  }
  writer.join();
  // The server queued the messages while the loop above ran, so they are still there and in order.
  // The "w" closes the number: "1w" does not match the message that starts with "10w".
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(server.nextMessage().value_or("").starts_with(std::to_string(i) + "w"));
}

// --- proxies ---

TEST(WsProxy, HttpConnectThroughTinyproxyWithBasicAuth) {
  test::TempDir dir;
  const auto port = unusedPort();
  test::writeFile(dir.file("tinyproxy.conf"), "Port " + std::to_string(port) +
                                                  "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                  "BasicAuth alice s3cret\nLogLevel Info\n");
  // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself and
  // not a parent that exits.
  test::BackgroundProcess proxy(command({"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}));
  ASSERT_TRUE(waitForPort(port)) << proxy.err();
  WsServer server;
  const std::string proxyUrl = "127.0.0.1:" + std::to_string(port);

  // A proxy given explicitly is used even for a loopback target, unlike one from the environment.
  // Without credentials the proxy answers 407, and its status line becomes the error.
  const auto refused = detail::dial(server.url(), {.proxy = "http://" + proxyUrl});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "proxy: CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                                           ": 407 Proxy Authentication Required");

  // "%65" is an escaped "e". The client has to decode the user info before it builds the
  // credentials, or the proxy would refuse them as well.
  auto c = detail::dial(server.url("/through"), {.proxy = "http://alice:s3cr%65t@" + proxyUrl});
  ASSERT_THAT(c, test::Succeeds());
  const auto req = server.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/through");
  // The credentials are meant for the proxy alone, so they go with the CONNECT request and must
  // not reach the server through the tunnel.
  EXPECT_FALSE(req->header("Proxy-Authorization"));
  ASSERT_TRUE((*c)->WriteText("via proxy"));
  EXPECT_EQ(server.nextMessage(), "via proxy");
  server.send("back");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "back");
}

TEST(WsProxy, Socks5ThroughMicrosocks) {
  const auto port = unusedPort();
  test::BackgroundProcess proxy(command(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "pa:ss"}));
  ASSERT_TRUE(waitForPort(port)) << proxy.err();
  WsServer server;
  const std::string at = "127.0.0.1:" + std::to_string(port);

  // This proxy demands a user name and password, so a client without them already fails when the
  // method is agreed. With a wrong password it gets one step further and fails with a message of
  // its own.
  const auto noAuth = detail::dial(server.url(), {.proxy = "socks5://" + at});
  ASSERT_FALSE(noAuth);
  EXPECT_EQ(noAuth.error().message(), "proxy: socks5: no acceptable authentication method");
  const auto wrong = detail::dial(server.url(), {.proxy = "socks5://bob:nope@" + at});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "proxy: socks5: user name and password rejected");

  // "%3A" is an escaped colon, which lets the password contain one without its being taken for the
  // separator after the user name.
  auto c = detail::dial(server.url("/s"), {.proxy = "socks5://bob:pa%3Ass@" + at});
  ASSERT_THAT(c, test::Succeeds());
  ASSERT_TRUE((*c)->WriteText("via socks"));
  EXPECT_EQ(server.nextMessage(), "via socks");
  server.send("back");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "back");

  const auto deadPort = std::to_string(unusedPort());
  // The proxy works and the target refuses, so the error has to name the target. Only its
  // beginning is compared, because the rest depends on what the proxy reports.
  const auto dead = detail::dial("ws://127.0.0.1:" + deadPort + "/", {.proxy = "socks5://bob:pa%3Ass@" + at});
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("proxy: socks5: connect to 127.0.0.1:" + deadPort + ": "))
      << dead.error().message();
}

TEST(WsProxy, Socks5WithoutAuth) {
  const auto port = unusedPort();
  test::BackgroundProcess proxy(
      command({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
  ASSERT_TRUE(waitForPort(port)) << proxy.err();
  WsServer server;
  auto c = detail::dial(server.url(), {.proxy = "socks5://127.0.0.1:" + std::to_string(port)});
  ASSERT_THAT(c, test::Succeeds());
  server.send("hi");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "hi");
}

// The environment's proxy serves names that are not loopback. The proxy here records the CONNECT
// request and tunnels to the test's server whatever the request names, so no name is resolved.
TEST(WsProxy, EnvironmentProxyIsUsedForOtherHosts) {
  NoProxyEnv clean;
  WsServer server;
  std::mutex mu;
  std::string connectHead;
  // The lambda uses server, mu and connectHead by reference. They are declared before the listener
  // and so destroyed after it, when its workers have been joined.
  Listener proxy([&](int fd) {
    const auto head = readHead(fd);
    {
      // A worker thread writes connectHead and the test's thread reads it, so both sides take the
      // lock.
      std::lock_guard lock(mu);
      connectHead = head;
    }
    // The connection to the server is made before the 200 goes out, so the tunnel is ready when
    // the client starts its upgrade request.
    const int up = connectLoopback(server.port());
    if (up < 0) return;
    writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    char buf[65536];
    // Copies bytes both ways until one side ends or fails. A poll that times out just goes round
    // again. When the listener is destroyed, its shutdown makes the read on fd return, which ends
    // this loop and lets the worker be joined.
    for (bool open = true; open;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or an error counts as readable too, because the read that follows is what
        // reports the end and stops the loop.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0)
          open = false;
        else
          writeAll(i == 0 ? up : fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    ::close(up);
  });
  // The user info in the proxy's URL has to come out as the Basic credentials of the CONNECT
  // request, which is checked below.
  EnvGuard httpProxy{{"http_proxy", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str()}};
  auto c = Connection::Dial("ws://agent.example.test:8080/agent");
  ASSERT_THAT(c, test::Succeeds());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(connectHead.starts_with("CONNECT agent.example.test:8080 HTTP/1.1\r\n")) << connectHead;
    EXPECT_EQ(headerValue(connectHead, "Host"), "agent.example.test:8080");
    EXPECT_EQ(headerValue(connectHead, "Proxy-Authorization"), "Basic dXNlcjpwdw==");
  }
  const auto req = server.request();
  ASSERT_TRUE(req);
  // The server still sees the name from the URL, although the proxy connected it by its loopback
  // port.
  EXPECT_EQ(req->header("Host"), "agent.example.test:8080");
  server.send("tunnelled");
  EXPECT_EQ((*c)->ReadMessage().value_or("?"), "tunnelled");
}

TEST(WsProxy, LoopbackTargetsGoDirect) {
  NoProxyEnv clean;
  // Nothing listens at the proxy's address, so a dial that used it would fail. Success shows that
  // loopback targets bypass the proxy, by name as well as by address.
  const std::string dead = "http://127.0.0.1:" + std::to_string(unusedPort());
  EnvGuard httpProxy{{"HTTP_PROXY", dead.c_str()}};
  WsServer server;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto c = Connection::Dial("ws://" + host + ":" + std::to_string(server.port()) + "/");
    EXPECT_TRUE(c) << host << ": " << c.error().message();
  }
}

// A port is a number from 1 to 65535, in the proxy URL and in the target that a SOCKS5 proxy is
// asked for (which carries it in two bytes): anything else fails the dial before a byte is sent.
TEST(WsProxy, PortsOutOfRangeFailTheDial) {
  struct Case {
    std::string url, proxy, error;
  };
  // Wrapped to 64 bits this becomes 80, a valid port, so a parser that overflows would accept it.
  const std::string twenty = "18446744073709551696";  // 2^64 + 80
  // 65616 is 65536 + 80, so cut to two bytes it would also pass as port 80. Zero is refused as
  // well, both in the proxy's URL and in the target.
  const Case cases[] = {
      {"ws://agent.example.test/", "socks5://127.0.0.1:70000", R"(proxy: invalid port "70000" in proxy URL)"},
      {"ws://agent.example.test/", "http://u:pw@127.0.0.1:" + twenty,
       R"(proxy: invalid port ")" + twenty + R"(" in proxy URL)"},
      {"ws://agent.example.test/", "socks5://127.0.0.1:0", R"(proxy: invalid port "0" in proxy URL)"},
      {"ws://agent.example.test:65616/", "socks5://127.0.0.1:1", "dial tcp: address 65616: invalid port"},
      {"wss://agent.example.test:" + twenty + "/", "socks5://127.0.0.1:1",
       "dial tcp: address " + twenty + ": invalid port"},
      {"ws://127.0.0.1:0/", "", "dial tcp: address 0: invalid port"},
  };
  for (const auto& c : cases) {
    // The short limit keeps a case that wrongly tries to connect from holding up the test for
    // long.
    const auto conn = detail::dial(c.url, {.proxy = c.proxy, .limit = std::chrono::seconds(5)});
    ASSERT_FALSE(conn) << c.url << " via " << c.proxy;
    EXPECT_EQ(conn.error().message(), c.error) << c.url << " via " << c.proxy;
  }
}

TEST(WsProxy, UnknownProxySchemes) {
  NoProxyEnv clean;
  {
    // A wss target takes its proxy from HTTPS_PROXY and a ws target from http_proxy. The scheme in
    // the proxy's own URL is judged separately, and the error names it.
    EnvGuard p{{"HTTPS_PROXY", "ftp://127.0.0.1:1"}};
    const auto c = Connection::Dial("wss://agent.example.test/");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "proxy: unknown scheme: ftp");
  }
  {
    EnvGuard p{{"http_proxy", "socks4://127.0.0.1:1"}};
    const auto c = Connection::Dial("ws://agent.example.test/");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "proxy: unknown scheme: socks4");
  }
  {
    // https is not a way to reach an HTTP proxy here: only http and socks5 are.
    EnvGuard p{{"HTTPS_PROXY", "https://127.0.0.1:1"}};
    const auto c = Connection::Dial("wss://agent.example.test/");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "proxy: unknown scheme: https");
  }
}

}  // namespace
}  // namespace ravesk::ws
