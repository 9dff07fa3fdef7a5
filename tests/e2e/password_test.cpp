// A tunnel's password across agents: real executables only (the development service, the command
// line tool, the agents it starts, a local app); the binary runs in a network namespace of its own.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/system.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::DevServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::Visit;
using test::visit;

std::string gNetworkProblem;

std::string portOf(const HttpServer& s) { return std::to_string(s.port()); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
};

// A new agent protects the tunnels that the service hands it as the last one did: each password is
// kept beside the configuration as a salted digest, and goes with its tunnel. Kept passwords that
// cannot be read leave those tunnels refused, never open.
TEST_F(EndToEnd, PasswordSurvivesANewAgent) {
  std::atomic<int> seen{0};
  HttpServer app([&](const HttpRequest& r) {
    ++seen;
    return test::textReply(200, "app " + r.method);
  });
  DevServer dev;
  Machine m(dev.init());
  const std::string file = m.config().substr(0, m.config().rfind('/')) + "/tunnel-passwords";
  const auto entries = [&] {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(file));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() != '#') out.push_back(line);
    }
    return out;
  };
  const auto exposeWith = [&](const std::string& credential) {
    const auto r = m.run({"expose", portOf(app), "--auth", credential});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  // Once a new agent serves `url` again, its first answer that is not the missing agent's 502.
  const auto firstServed = [&](const std::string& url, const std::vector<std::string>& headers) {
    Visit v;
    for (int i = 0; i < 100; ++i) {
      v = visit(url, "GET", {}, headers);
      if (v.status != 502) break;
      std::this_thread::sleep_for(50ms);
    }
    return v;
  };
  const std::vector<std::string> good = {"Authorization: Basic " + base64::encode("alice:s3cret pw")};

  const auto url = exposeWith("alice:s3cret pw");
  ASSERT_EQ(entries().size(), 1u);
  const auto text = test::readFile(file);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find(base64::encode("alice:s3cret pw")), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next expose (of an open tunnel) starts a new agent: the old tunnel keeps its password.
  ASSERT_TRUE(m.killAgent());
  const auto open = m.expose(portOf(app));
  EXPECT_EQ(firstServed(url, {}).status, 401);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(visit(url, "GET", {}, good).body, "app GET");
  EXPECT_EQ(visit(open).status, 200);

  // Stopping the tunnel drops its entry.
  const auto stopped = m.run({"stop", url});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(entries().empty());

  // Damaged kept passwords: the tunnels the new agent is handed are refused until exposed again.
  const auto again = exposeWith("alice:s3cret pw");
  ASSERT_TRUE(m.killAgent());
  test::writeFile(file, "damaged\n");
  const auto fresh = m.expose(portOf(app));
  const auto refused = firstServed(again, good);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(visit(fresh).status, 200);
  EXPECT_NE(m.agentLog().find("tunnel passwords"), std::string::npos) << m.agentLog();
  EXPECT_EQ(m.agentLog().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
