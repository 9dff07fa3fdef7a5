// The executable as scripts use it: its options, its start-up lines, its way of ending.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string_view>
#include <thread>

#include "clients.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

// Process specs and calls are brace lists that leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ravesk::devserver {
namespace {

using namespace std::chrono_literals;
using ravesk::test::BackgroundProcess;
using ravesk::test::runProcess;
using test::HttpReply;

TEST(DevserverMainTest, HelpAndBadOptions) {
  const auto help = runProcess({{RAVESK_DEVSERVER_BIN, "--help"}});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--request-timeout"), std::string::npos);

  const auto bad = runProcess({{RAVESK_DEVSERVER_BIN, "--listen", "nowhere"}});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "ravesk-dorl-devserver: --listen: expected HOST:PORT\n(see --help)\n");
}

TEST(DevserverMainTest, PrintsWhatScriptsNeedAndEndsOnSigterm) {
  BackgroundProcess server({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0"}});
  ASSERT_TRUE(server.waitForOutput("ravesk-dorl init ", 10s)) << server.err();
  const auto out = server.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          R"(^listening on 127\.0\.0\.1:(\d+)\ntunnel hosts: <name>\.localhost:\d+\n)"
          R"(ravesk-dorl init http://127\.0\.0\.1:(\d+) ws://127\.0\.0\.1:(\d+)/v1/agent (\S+) ([0-9a-f]{64})\n)")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  EXPECT_NE(port, 0);
  EXPECT_EQ(m[2].str(), m[1].str());
  EXPECT_EQ(m[3].str(), m[1].str());
  const std::string machine = m[4].str(), token = m[5].str();

  // The printed credentials work, and a visit produces one access line.
  const auto created = devserver::test::fetch(
      port, {"POST",
             "127.0.0.1",
             "/v1/tunnels",
             {{"Authorization", "Bearer " + token}},
             R"({"machine_id":")" + machine + R"(","local_port":80,"requested_subdomain":"demo"})",
             false});
  EXPECT_EQ(created.status, 201) << created.body;
  const auto visit =
      devserver::test::fetch(port, {"GET", "demo.localhost:" + m[1].str(), "/x", {}, "", false});
  EXPECT_EQ(visit.status, 502);
  EXPECT_TRUE(server.waitForOutput(" 127.0.0.1 demo.localhost:" + m[1].str() + " GET /x 502 ", 5s))
      << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
  EXPECT_EQ(server.err().find(token), std::string::npos);
}

TEST(DevserverMainTest, AddressInUse) {
  BackgroundProcess first({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--quiet"}});
  ASSERT_TRUE(first.waitForOutput("listening on ", 10s));
  const auto port =
      first.out().substr(first.out().find(':') + 1, first.out().find('\n') - first.out().find(':') - 1);
  const auto second = runProcess({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:" + port}});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("listen on 127.0.0.1:" + port + ": "), std::string::npos) << second.err;
}

// A port that nothing listens on now.
std::string freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Without --admin-token-file the service makes its admin token beside the state file at the first
// start, keeps it across restarts, and names the file, never the token.
TEST(DevserverMainTest, TheAdminTokenIsMadeBesideTheStateAndLoggedByItsPathOnly) {
  ravesk::test::TempDir dir;
  const auto admin = "127.0.0.1:" + freePort();
  const std::vector<std::string> args = {
      RAVESK_DEVSERVER_BIN, "--listen",       "127.0.0.1:0", "--quiet", "--state",
      dir.file("state.db"), "--admin-listen", admin};
  const auto tokenPath = dir.file("admin-token");
  std::string token;
  for (const char* started : {" (made now)\n", "\n"}) {
    BackgroundProcess server({args});
    ASSERT_TRUE(server.waitForOutput("listening on ", 10s)) << server.err();
    EXPECT_NE(server.err().find("admin token: " + tokenPath + started), std::string::npos) << server.err();
    EXPECT_EQ(ravesk::test::fileMode(tokenPath), 0600);
    const auto text = ravesk::test::readFile(tokenPath);
    if (token.empty()) token = text.substr(0, text.find('\n'));
    EXPECT_EQ(text, token + "\n");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(server.err().find(token), std::string::npos);
    const auto listed = runProcess(
        {{RAVESK_DEVSERVER_BIN, "admin", "--admin", admin, "--token-file", tokenPath, "machines"}});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
  }
}

// A team's set-up: machines from a file, behind a proxy at a public URL. Tokens of the file show
// nowhere, SIGHUP takes in a changed file, and a file that others may read is refused.
TEST(DevserverMainTest, MachinesFileAndPublicURL) {
  ravesk::test::TempDir dir;
  const auto path = dir.file("machines");
  ravesk::test::writeFile(path, "alice secret-alice\n", 0644);
  const auto refused =
      runProcess({{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--machines-file", path}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("machines file " + path + ": permissions 0644 are too open"), std::string::npos)
      << refused.err;

  ravesk::test::writeFile(path, "# the team\nalice secret-alice\n\nbob secret-bob\n", 0600);
  BackgroundProcess server(
      {{RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0", "--machines-file", path, "--public-url",
        "https://Tunnels.example.test:8443", "--machine", "cli:secret-cli"}});
  ASSERT_TRUE(server.waitForOutput("bob <token>\n", 10s)) << server.out() << server.err();
  std::smatch m;
  const auto out = server.out();
  const std::string init =
      "ravesk-dorl init https://tunnels.example.test:8443 wss://tunnels.example.test:8443/v1/agent ";
  ASSERT_TRUE(std::regex_match(
      out, m,
      std::regex(R"(listening on 127\.0\.0\.1:(\d+)\ntunnel hosts: <name>\.tunnels\.example\.test:8443\n)" +
                 init + "cli secret-cli\n" + init + "alice <token>\n" + init + "bob <token>\n")))
      << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const auto post = [&](const std::string& machine, const std::string& token) {
    return devserver::test::fetch(port, {"POST",
                                         "tunnels.example.test",
                                         "/v1/tunnels",
                                         {{"Authorization", "Bearer " + token}},
                                         R"({"machine_id":")" + machine +
                                             R"(","local_port":80,"requested_subdomain":")" + machine + "\"}",
                                         false});
  };
  const auto created = post("alice", "secret-alice");
  EXPECT_EQ(created.status, 201);
  EXPECT_NE(created.body.find(R"("url":"https://alice.tunnels.example.test:8443")"), std::string::npos)
      << created.body;
  // The proxy may pass the Host on with the public port or without it; other hosts are not tunnels.
  for (const char* host : {"alice.tunnels.example.test:8443", "alice.tunnels.example.test"}) {
    EXPECT_EQ(devserver::test::fetch(port, {"GET", host, "/", {}, "", false}).status, 502) << host;
  }
  EXPECT_EQ(devserver::test::fetch(port, {"GET", "bob.tunnels.example.test", "/", {}, "", false}).status,
            404);
  EXPECT_EQ(post("carol", "secret-carol").status, 401);

  ravesk::test::writeFile(path, "bob secret-bob\ncarol secret-carol\n", 0600);
  server.signal(SIGHUP);
  for (int i = 0; i < 500 && server.err().find("reloaded ") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(server.err().find("reloaded " + path + "; machines: cli bob carol"), std::string::npos)
      << server.err();
  EXPECT_EQ(post("carol", "secret-carol").status, 201);
  EXPECT_EQ(post("alice", "secret-alice").status, 401);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
  for (const char* token : {"secret-alice", "secret-bob", "secret-carol"}) {
    EXPECT_EQ(server.out().find(token), std::string::npos) << token;
    EXPECT_EQ(server.err().find(token), std::string::npos) << token;
  }
}

// The port of a devserver started with --listen 127.0.0.1:0, once it says so.
std::uint16_t listeningPort(const BackgroundProcess& server) {
  if (!server.waitForOutput("ravesk-dorl init ", 10s)) return 0;
  std::smatch m;
  const auto out = server.out();
  return std::regex_search(out, m, std::regex(R"(^listening on 127\.0\.0\.1:(\d+)\n)"))
             ? static_cast<std::uint16_t>(std::stoi(m[1].str()))
             : 0;
}

// Idle TCP connections to 127.0.0.1:`port`, held open until destroyed.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, int count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    }
    ok_ = true;
  }
  ~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
};

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  const std::filesystem::directory_iterator dir("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// This process needs a descriptor per idle connection: takes what the hard limit allows. False when
// that is less than `need`.
bool allowDescriptors(rlim_t need) {
  rlimit own{};
  if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < need) return false;
  own.rlim_cur = own.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &own) == 0;
}

// The path of prlimit(1) on PATH (processes are started without a search), or "".
std::string prlimitPath() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto candidate = std::string(dirs.substr(0, colon)) + "/prlimit";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

HttpReply listTunnels(std::uint16_t port) {
  return test::fetch(
      port, {"GET", "127.0.0.1", "/v1/tunnels?machine_id=m1", {{"Authorization", "Bearer tok1"}}}, 10s);
}

// Started with the common soft limit of 1024 descriptors, the service takes what the hard limit
// allows: 1100 idle connections are all accepted and the control plane still answers.
TEST(DevserverMainTest, IdleConnectionsDoNotUseUpTheDescriptors) {
  const auto prlimit = prlimitPath();
  if (prlimit.empty()) GTEST_SKIP() << "no prlimit";
  if (!allowDescriptors(1300)) GTEST_SKIP() << "this process may not open 1300 descriptors";
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  const auto hard = std::to_string(std::min<rlim_t>(own.rlim_max, 8192));
  BackgroundProcess server({{prlimit, "--nofile=1024:" + hard, RAVESK_DEVSERVER_BIN, "--listen",
                             "127.0.0.1:0", "--machine", "m1:tok1", "--quiet"}});
  const auto port = listeningPort(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  {
    IdleConnections idle(port, 1100);
    ASSERT_TRUE(idle.ok());
    for (int i = 0; i < 1000 && openDescriptors(server.pid()) < 1100; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(openDescriptors(server.pid()), 1100u) << server.err();
    const auto r = listTunnels(port);
    EXPECT_EQ(r.status, 200) << r.error << "\n" << server.err();
    EXPECT_EQ(r.body, "[]");
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
}

// With no descriptor left, accepting fails; the service goes on accepting once some are free.
TEST(DevserverMainTest, AcceptsAgainOnceDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Out of descriptors, the sanitizers' own runtime fails too (it needs a descriptor to check
  // memory before it reads it) and reports errors that are not the program's.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const auto prlimit = prlimitPath();
  if (prlimit.empty()) GTEST_SKIP() << "no prlimit";
  BackgroundProcess server({{prlimit, "--nofile=64:64", RAVESK_DEVSERVER_BIN, "--listen", "127.0.0.1:0",
                             "--machine", "m1:tok1", "--quiet"}});
  const auto port = listeningPort(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  {
    IdleConnections idle(port, 100);
    ASSERT_TRUE(idle.ok());
    for (int i = 0; i < 1000 && server.err().find("accept: ") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(server.err().find("accept: Too many open files"), std::string::npos) << server.err();
  }
  const auto r = listTunnels(port);
  EXPECT_EQ(r.status, 200) << r.error << "\n" << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
}

}  // namespace
}  // namespace ravesk::devserver
