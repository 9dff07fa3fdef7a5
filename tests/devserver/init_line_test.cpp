// `admin init-line MACHINE`: the whole init line of one machine from the admin API, as the machine
// then runs it.

#include <boost/json/parse.hpp>

#include <map>
#include <optional>
#include <sstream>

#include "server_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver::test {
namespace {

const std::string kAdminToken = "admin-secret-init-line";

class InitLineTest : public ServerTest {
 protected:
  void start(Options opts = {}) {
    opts.adminHost = "127.0.0.1";
    opts.adminToken = kAdminToken;
    ServerTest::start(opts);
    ravesk::test::writeFile(tokenFile_, kAdminToken + "\n", 0600);
  }
  // `ravesk-dorl-devserver admin ARGS...` against this server, with the admin token.
  ravesk::test::ProcessResult admin(std::vector<std::string> args) {
    args.insert(args.begin(),
                {RAVESK_DEVSERVER_BIN, "admin", "--admin",
                 "127.0.0.1:" + std::to_string(server_->adminPort()), "--token-file", tokenFile_});
    return ravesk::test::runProcess({args, {}, "", ""});
  }
  ravesk::test::TempDir dir_;
  std::string tokenFile_ = dir_.file("admin-token");
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_F(InitLineTest, TheLineSetsUpThatMachine) {
  start();
  create("m1", "tok1", "one");
  create("m2", "tok2", "two");
  const auto r = admin({"init-line", "m2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto cp = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(r.out,
            "ravesk-dorl init " + cp + " ws://127.0.0.1:" + std::to_string(port_) + "/v1/agent m2 tok2\n");

  // Run as printed, it configures m2: `ls` then lists m2's tunnel and no other.
  ravesk::test::TempDir home;
  const std::map<std::string, std::optional<std::string>> env = {
      {"RAVESK_CONFIG_PATH", home.file("config.json")}};
  auto init = words(r.out);
  ASSERT_EQ(init.size(), 6u);
  init[0] = RAVESK_BIN;
  const auto configured = ravesk::test::runProcess({init, env, home.path(), ""});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  const auto ls = ravesk::test::runProcess({{RAVESK_BIN, "ls"}, env, home.path(), ""});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_NE(ls.out.find(host("two")), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(host("one")), std::string::npos) << ls.out;

  // --json gives the API's record.
  const auto json = admin({"--json", "init-line", "m2"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto doc = boost::json::parse(json.out).as_object();
  EXPECT_EQ(doc.at("machine").as_string(), "m2");
  EXPECT_EQ(doc.at("control_plane_url").as_string(), cp);
  EXPECT_EQ(doc.at("init_line").as_string(), r.out.substr(0, r.out.size() - 1));

  // The token went to the admin only: no log line holds it.
  for (const auto& line : events()) EXPECT_EQ(line.find("tok2"), std::string::npos) << line;
  for (const auto& line : accessLog()) EXPECT_EQ(line.find("tok2"), std::string::npos) << line;
}

TEST_F(InitLineTest, MachinesItCannotSetUp) {
  start();
  ASSERT_EQ(admin({"revoke", "m1"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"init-line", "nobody"}, 1, "init-line: 404 no machine \"nobody\" is configured\n"},
      {{"init-line", "m1"},
       1,
       "init-line: 409 machine \"m1\" is revoked: unrevoke it, or give it a new token in the machines "
       "file\n"},
      {{"init-line"}, 2, "init-line takes one argument\n(see admin --help)\n"},
      {{"init-line", "m1", "m2"}, 2, "init-line takes one argument\n(see admin --help)\n"},
  };
  for (const auto& c : cases) {
    const auto r = admin(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(r.err, "ravesk-dorl-devserver admin: " + c.err);
    EXPECT_EQ(r.out, "");
  }
  // Without the admin token the API hands out nothing.
  const auto self = "127.0.0.1:" + std::to_string(server_->adminPort());
  for (const auto& auth : std::vector<std::string>{"", "Bearer tok2", "Bearer " + kAdminToken + "x"}) {
    std::vector<Header> headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    const auto r = fetch(server_->adminPort(), {"GET", self, "/api/machines/m2/init-line", headers});
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body.find("tok2"), std::string::npos);
  }
}

// Behind a proxy, the line names the public URLs that machines reach, as the start-up line does;
// machines of the file are known by their token as the file has it now.
TEST_F(InitLineTest, PublicURLsAndTheMachinesFileAsItIsNow) {
  ravesk::test::TempDir dir;
  const auto file = dir.file("machines");
  ravesk::test::writeFile(file, "carol secret-carol\n");
  Options opts;
  opts.machinesFile = file;
  opts.publicURL = PublicURL{"https", "tunnels.example.test", 8443};
  start(opts);
  const std::string urls = "https://tunnels.example.test:8443 wss://tunnels.example.test:8443/v1/agent ";
  EXPECT_EQ(admin({"init-line", "carol"}).out, "ravesk-dorl init " + urls + "carol secret-carol\n");
  ravesk::test::writeFile(file, "carol secret-rotated\ndave secret-dave\n");
  server_->reloadMachines();
  waitForEvents("reloaded " + file, 1);
  EXPECT_EQ(admin({"init-line", "carol"}).out, "ravesk-dorl init " + urls + "carol secret-rotated\n");
  EXPECT_EQ(admin({"init-line", "dave"}).out, "ravesk-dorl init " + urls + "dave secret-dave\n");
}

}  // namespace
}  // namespace ravesk::devserver::test
