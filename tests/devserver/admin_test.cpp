// The admin address over real connections: health, and the metrics as a Prometheus scraper reads
// them (Debian's Python client parses the text).

#include <map>
#include <regex>

#include "base/product.hpp"
#include "server_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver {
namespace {

using namespace test;  // the clients and the fixture

// The server gets this value through its options and the admin command gets it through a token
// file, so requests sent with kAdminAuth and runs of the command act with the same credential.
const std::string kAdminToken = "admin-secret-0123456789";
const Header kAdminAuth{"Authorization", "Bearer " + kAdminToken};

// A file holding `content`, as the admin command reads the token from.
std::string tokenFile(const std::string& content, unsigned mode = 0600) {
  // One directory and one counter serve the whole process. Each call gets a path of its own, so a
  // later token never overwrites a file whose path was returned earlier, such as the one
  // adminCommand keeps.
  static ravesk::test::TempDir dir;
  static int n = 0;
  const auto path = dir.file("token-" + std::to_string(++n));
  ravesk::test::writeFile(path, content, mode);
  return path;
}

// Parses a metrics page with the Prometheus text parser; one entry per sample, keyed
// "name{label=value,...}" with the labels in name order.
std::map<std::string, double> parseMetrics(const std::string& text) {
  // Sorting the labels gives each sample one spelling whatever order the page uses: code="2xx" and
  // answered_by="agent" become {answered_by=agent,code=2xx}, and a sample without labels ends in
  // {}. Key and value are split at whitespace below, so this works only for label values without
  // spaces.
  static constexpr const char* kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name + "{" + labels + "}", repr(float(s.value)))
)";
  // The page goes in on standard input, since -c already carries the script. Text the parser
  // rejects raises an exception in Python, which shows here as a nonzero exit code, with the
  // traceback and the page in the failure message.
  const auto r = ravesk::test::runProcess({{"/usr/bin/python3", "-c", kParse}, {}, "", text});
  EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
  std::map<std::string, double> out;
  std::istringstream lines(r.out);
  std::string key;
  double value = 0;
  while (lines >> key >> value) out[key] = value;
  return out;
}

// Adds the admin address to the fixture. The helpers read admin_, so a test must start the server
// before it uses them; a test that needs other options calls ServerTest::start itself and then has
// to set admin_ as start() does.
class AdminTest : public ServerTest {
 protected:
  // Hides the base class's start. No admin port is requested, so the number is read back from the
  // running server. The ASSERT macros return from the function they stand in, which is why this
  // one must return void, while relay below can use only EXPECT.
  void start() {
    Options opts;
    opts.adminHost = "127.0.0.1";
    opts.adminToken = kAdminToken;
    ServerTest::start(opts);
    admin_ = server_->adminPort();
    ASSERT_NE(admin_, 0);
    ASSERT_NE(admin_, port_);
  }
  // One visit of `name` that the agent answers with `status` and `body`.
  HttpReply relay(TestAgent& a, const std::string& name, int status, const std::string& body,
                  const std::string& requestBody = "") {
    // fetch blocks until the visitor has its answer, so it runs on another thread while this one
    // plays the agent. Waiting for the future before responding would leave both sides waiting for
    // each other.
    auto f = std::async(std::launch::async, [&] {
      return fetch(port_, {requestBody.empty() ? "GET" : "POST", host(name), "/", {}, requestBody});
    });
    // The visit must be the next message the agent reads. Any other message queued for it, such as
    // a tunnel_add, would be taken in its place and fail the check.
    auto req = a.nextNonPing();
    EXPECT_TRUE(req && req->HTTPRequest);
    // EXPECT does not stop the function, so the test is repeated here to keep an empty message
    // from being dereferenced.
    if (req && req->HTTPRequest) a.respond(req->HTTPRequest->RequestID, status, {}, body);
    return f.get();
  }
  // The admin address as a scraper or the dashboard names it.
  std::string self() const { return "127.0.0.1:" + std::to_string(admin_); }
  std::uint16_t admin_ = 0;
};

// `ravesk-dorl-devserver admin ARGS...` against this server's admin address, with its token.
ravesk::test::ProcessResult adminCommand(std::uint16_t admin, std::vector<std::string> args) {
  // Written once and shared by all calls. The newline at its end is not part of the token: the
  // command logs in with this file as well as with one that lacks the newline.
  static const auto token = tokenFile(kAdminToken + "\n");
  args.insert(args.begin(), {RAVESK_DEVSERVER_BIN, "admin", "--admin", "127.0.0.1:" + std::to_string(admin),
                             "--token-file", token});
  return ravesk::test::runProcess({args, {}, "", ""});
}

TEST_F(AdminTest, RevokingAMachineClosesItsAgentsAndFreesItsNames) {
  start();
  // This agent says hello before m1 has any tunnels, so there are no unserved ones to hand to it
  // then. Only app1 is announced later; app2 stays unannounced, to show that a revocation deletes
  // it too.
  auto a = agent();
  create("m1", "tok1", "app1");
  create("m1", "tok1", "app2");
  const auto kept = create("m2", "tok2", "kept");
  announce(*a, "app1");
  EXPECT_EQ(relay(*a, "app1", 200, "hello").status, 200);

  auto tunnels = adminCommand(admin_, {"tunnels"});
  EXPECT_EQ(tunnels.exitCode, 0) << tunnels.err;
  // The last three numbers follow from the single relay above: one request, 0 bytes of request
  // body, and 5 bytes of answer for "hello". The \n at both ends pins the pattern to a whole row,
  // since regex_search would accept part of one.
  EXPECT_TRUE(std::regex_search(tunnels.out,
                                std::regex(R"(\n\S+ +http://app1\.localhost:\d+ +m1 +online +1 +0 +5\n)")))
      << tunnels.out;

  const auto revoked = adminCommand(admin_, {"revoke", "m1"});
  EXPECT_EQ(revoked.exitCode, 0) << revoked.err;
  // regex_match covers the whole output, so exactly the two tunnels of m1 may be listed; the one
  // m2 owns must not appear.
  EXPECT_TRUE(
      std::regex_match(revoked.out, std::regex("revoked m1; deleted 2 tunnel\\(s\\) tun_\\S+ tun_\\S+\n")))
      << revoked.out;
  const auto closed = a->waitClosed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (std::pair<int, std::string>{4401, "the machine was revoked"}));
  EXPECT_EQ(visit("app1").status, 404);
  // Its names are free for others; the machine itself is refused until its token changes.
  EXPECT_EQ(
      fetch(port_, {"GET", "127.0.0.1", "/v1/tunnels?machine_id=m1", {{"Authorization", "Bearer tok1"}}})
          .status,
      401);
  // Creating app1 for m2 works only because the revocation gave the name up. It also gives m2 a
  // second tunnel, which the machines table below counts.
  create("m2", "tok2", "app1");
  TestAgent again(port_);
  again.hello("m1", "tok1", {});
  EXPECT_EQ(again.waitClosed().value_or(std::pair{0, ""}).first, 4401);

  // A token offered as the machine ID (init's words swapped) is neither logged nor shown.
  TestAgent swapped(port_);
  // The first argument is the machine ID, so here the secret tok2 arrives in the field that would
  // normally be fit to log.
  swapped.hello("tok2", "m2", {});
  EXPECT_EQ(swapped.waitClosed().value_or(std::pair{0, ""}).first, 4401);
  // Two hellos have failed by now, m1's and the swapped one; the 401 from the control plane was
  // not a hello and does not count. Waiting for both makes sure their events are there before the
  // loop searches them for the token.
  waitForEvents("failed login from 127.0.0.1 in an agent's hello", 2);
  for (const auto& e : events()) EXPECT_EQ(e.find("tok2"), std::string::npos) << e;
  // The revoked machine's token at the control plane, its hello, and the swapped hello.
  const auto failed =
      fetch(admin_, {"GET", "127.0.0.1:" + std::to_string(admin_), "/api/failed-logins", {kAdminAuth}});
  // The entries stand in the order of the attempts. The first has no machine although its query
  // named m1, the second names m1, and the third shows null in place of the unknown ID, which is
  // how tok2 stays out of the answer.
  EXPECT_TRUE(std::regex_match(failed.body,
                               std::regex(R"(\[\{"at":"[-0-9T:]+Z","machine":null,"from":"127\.0\.0\.1"\},)"
                                          R"(\{"at":"[-0-9T:]+Z","machine":"m1","from":"127\.0\.0\.1"\},)"
                                          R"(\{"at":"[-0-9T:]+Z","machine":null,"from":"127\.0\.0\.1"\}\])")))
      << failed.body;

  const auto machines = adminCommand(admin_, {"machines"});
  EXPECT_EQ(machines.exitCode, 0) << machines.err;
  EXPECT_TRUE(std::regex_search(machines.out, std::regex(R"(\nm1 +revoked +- +0 +0 +0 +0 +1\n)")))
      << machines.out;
  // The 2 is kept plus app1, which m2 took over after the revocation.
  EXPECT_TRUE(std::regex_search(machines.out, std::regex(R"(\nm2 +offline +- +2 )"))) << machines.out;

  const auto deleted = adminCommand(admin_, {"delete-tunnel", kept});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted " + kept + "\n");
  struct Failure {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // Exit code 1 stands for a request the server refused, 2 for a command line that is wrong in
  // itself. The first two cases repeat calls that succeeded above, so they also show that a second
  // deletion or revocation is reported and not silently accepted.
  for (const auto& f : std::vector<Failure>{
           {{"delete-tunnel", kept}, 1, "delete-tunnel: 404 no tunnel \"" + kept + "\""},
           {{"revoke", "m1"}, 1, "revoke: 404 no machine \"m1\" may log in"},
           {{"revoke"}, 2, "revoke takes one argument"},
           {{"launch"}, 2, "unknown command launch"},
       }) {
    const auto r = adminCommand(admin_, f.args);
    EXPECT_EQ(r.exitCode, f.exitCode) << f.args[0];
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
  }
}

TEST_F(AdminTest, ARevocationSurvivesARestartUntilLifted) {
  ravesk::test::TempDir dir;
  Options opts;
  opts.adminHost = "127.0.0.1";
  opts.adminToken = kAdminToken;
  // Both starts use the same options, so the state file is what carries the revocation from the
  // first server to the second.
  opts.statePath = dir.file("state.db");
  ServerTest::start(opts);
  admin_ = server_->adminPort();
  ASSERT_EQ(adminCommand(admin_, {"revoke", "m1"}).exitCode, 0);
  // The order matters: stop() lets the server's loop end, join() waits until its thread has left
  // it, and only then may the server object be destroyed.
  server_->stop();
  thread_.join();
  server_.reset();

  ServerTest::start(opts);
  // The restarted server may listen on another port, so the old number must not be reused.
  admin_ = server_->adminPort();
  waitForEvents("machine m1 stays revoked", 1);
  TestAgent refused(port_);
  refused.hello("m1", "tok1", {});
  EXPECT_EQ(refused.waitClosed().value_or(std::pair{0, ""}).first, 4401);
  const auto machines =
      fetch(admin_, {"GET", "127.0.0.1:" + std::to_string(admin_), "/api/machines", {kAdminAuth}});
  // A revocation is kept apart from the configuration: m1 is still configured and yet refused.
  EXPECT_NE(machines.body.find(R"({"id":"m1","configured":true,"revoked":true)"), std::string::npos)
      << machines.body;

  const auto lifted = adminCommand(admin_, {"unrevoke", "m1"});
  EXPECT_EQ(lifted.exitCode, 0) << lifted.err;
  EXPECT_EQ(lifted.out, "unrevoked m1; it may log in again with its token\n");
  auto back = agent({}, "m1", "tok1");
  // A refused hello would end in a close with 4401, so a connection still open after 300 ms counts
  // as accepted.
  EXPECT_FALSE(back->waitClosed(std::chrono::milliseconds(300)).has_value());
  const auto again = adminCommand(admin_, {"unrevoke", "m1"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("unrevoke: 404 machine \"m1\" is not revoked"), std::string::npos) << again.err;
}

TEST_F(AdminTest, UnblockLiftsAnAddressRefusal) {
  start();
  const auto listWith = [](std::uint16_t port, const std::string& token) {
    return fetch(port,
                 {"GET", "127.0.0.1", "/v1/tunnels?machine_id=m1", {{"Authorization", "Bearer " + token}}});
  };
  // Ten wrong tokens are each answered 401. The next request gets 429 although its token is right,
  // so the refusal goes by address and is decided without regard to the token.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(listWith(port_, "guess-" + std::to_string(i)).status, 401) << i;
  ASSERT_EQ(listWith(port_, "tok1").status, 429);
  const auto api = [&](const std::string& method, const std::string& path) {
    return fetch(admin_, {method, "127.0.0.1:" + std::to_string(admin_), path, {kAdminAuth}, ""});
  };
  const auto listed = api("GET", "/api/refused-addresses");
  EXPECT_TRUE(std::regex_match(listed.body,
                               std::regex(R"(\[\{"address":"127\.0\.0\.1","refused_for_seconds":\d+\}\])")))
      << listed.body;

  // The address as a dual-stack listener would write it is the same address.
  const auto lifted = adminCommand(admin_, {"unblock", "::ffff:127.0.0.1"});
  EXPECT_EQ(lifted.exitCode, 0) << lifted.err;
  EXPECT_EQ(lifted.out, "127.0.0.1 may log in again\n");
  EXPECT_EQ(listWith(port_, "tok1").status, 200);
  EXPECT_EQ(api("GET", "/api/refused-addresses").body, "[]");
  waitForEvents("127.0.0.1 may log in again: its refusal was lifted", 1);

  struct Failure {
    std::string address;
    int status;
    std::string error;
  };
  // The first case repeats the unblock that just succeeded: lifting the refusal also dropped the
  // failures held against the address, so nothing is left to lift. The second text carries
  // backslashes because it is compared with the raw JSON.
  for (const auto& f : std::vector<Failure>{
           {"127.0.0.1", 404, "no failed logins are held against 127.0.0.1"},
           {"example.com", 400, R"(not an IP address: \"example.com\")"},
       }) {
    const auto r = api("POST", "/api/addresses/" + f.address + "/unblock");
    EXPECT_EQ(r.status, f.status) << f.address;
    EXPECT_EQ(r.body, R"({"error":")" + f.error + R"("})") << f.address;
  }
  EXPECT_EQ(api("GET", "/api/addresses/127.0.0.1/unblock").status, 405);
}

TEST_F(AdminTest, TunnelsOfMachinesNoLongerConfiguredGoInOneCall) {
  ravesk::test::TempDir dir;
  const auto file = dir.file("machines");
  // m3 is known only through this file, while m1 and m2 are not in it. Emptying the file later
  // therefore removes m3 alone.
  ravesk::test::writeFile(file, "m3 tok3\n", 0600);
  Options opts;
  opts.adminHost = "127.0.0.1";
  opts.adminToken = kAdminToken;
  opts.machinesFile = file;
  ServerTest::start(opts);
  admin_ = server_->adminPort();
  const auto orphan = create("m3", "tok3", "old");
  create("m1", "tok1", "stays");
  ravesk::test::writeFile(file, "", 0600);
  server_->reloadMachines();
  // The event tells that the reload has been applied; only after it may the queries below expect
  // m3 to be gone.
  waitForEvents("reloaded " + file + "; machines: m1 m2", 1);

  const auto json =
      fetch(admin_, {"GET", "127.0.0.1:" + std::to_string(admin_), "/api/tunnels", {kAdminAuth}});
  EXPECT_EQ(json.status, 200);
  EXPECT_NE(json.body.find(R"("host":")" + host("old") + R"(","url":"http://)" + host("old") +
                           R"(","machine":"m3","machine_configured":false,"online":false)"),
            std::string::npos)
      << json.body;
  const auto machines = adminCommand(admin_, {"machines"});
  EXPECT_TRUE(std::regex_search(machines.out, std::regex(R"(\nm3 +not configured +- +1 )"))) << machines.out;

  const auto r = adminCommand(admin_, {"delete-orphaned"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The tunnel of m1 has no agent either, but its machine is still configured. Being offline does
  // not make a tunnel orphaned, hence a count of 1 and the check below that "stays" is still
  // listed.
  EXPECT_EQ(r.out, "deleted 1 tunnel(s) " + orphan + "\n");
  EXPECT_EQ(visit("old").status, 404);
  EXPECT_NE(list("m1", "tok1").find(host("stays")), std::string::npos);
}

// A page of another site cannot use the API, nor read the metrics or health, through the
// visitor's browser: not by a request it sends (Origin, Sec-Fetch-Site), nor by a DNS name of its
// own that points at the admin address.
TEST_F(AdminTest, TheApiRefusesWhatAnotherSiteCouldSend) {
  start();
  const auto port = std::to_string(admin_);
  const auto self = this->self();
  struct Case {
    std::string host;
    std::vector<Header> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {self, {}, 200},
      {"localhost:" + port, {}, 200},
      {"[::1]:" + port, {}, 200},
      {self, {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {self, {{"Sec-Fetch-Site", "none"}}, 200},
      {self, {{"Origin", "http://evil.example"}}, 403},
      {self, {{"Origin", "null"}}, 403},
      {self, {{"Origin", "http://localhost:" + port}}, 403},
      {self, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {self, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"rebound.evil.example:" + port, {}, 403},
      {"127.0.0.1:1", {}, 403},
      {"127.0.0.1", {}, 403},
      {"", {}, 403},
  };
  for (const auto& c : cases) {
    // A copy, because the open paths below are fetched with c.headers, without the token.
    auto headers = c.headers;
    headers.push_back(kAdminAuth);  // the admin's own token does not make another site's request good
    EXPECT_EQ(fetch(admin_, {"GET", c.host, "/api/machines", headers}).status, c.status) << c.host;
    // The revocation is sent only where it must be refused. In an accepted case it would really
    // revoke m1, and the agent() at the end of the test could not log in.
    if (c.status == 403) {
      const auto r = fetch(admin_, {"POST", c.host, "/api/machines/m1/revoke", headers, ""});
      EXPECT_EQ(r.status, 403) << c.host;
      EXPECT_EQ(r.body, R"({"error":"refused: not a request of the admin address's own"})");
    }
    for (const char* open : {"/metrics", "/healthz"}) {
      const auto r = fetch(admin_, {"GET", c.host, open, c.headers});
      EXPECT_EQ(r.status, c.status) << c.host << " " << open;
      if (c.status == 403) {
        // The same refusal comes as plain text here and as a JSON object under /api/.
        EXPECT_EQ(r.body, "refused: not a request of the admin address's own\n");
      }
    }
  }
  // The dashboard, which reads the API from its own page, is served under the same rule.
  const auto page = fetch(admin_, {"GET", self, "/"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>ravesk-dorl-devserver dashboard</title>"), std::string::npos);
  EXPECT_EQ(fetch(admin_, {"GET", "rebound.evil.example:" + port, "/"}).status, 403);
  // None of the refused revocations took effect.
  agent();
}

// Lists and changes alike need the admin token; health, metrics and the page itself (which holds
// no data) need none.
TEST_F(AdminTest, TheApiNeedsTheAdminToken) {
  start();
  const auto self = "127.0.0.1:" + std::to_string(admin_);
  struct Case {
    std::string method, path;
  };
  // The last path does not exist and still has to give 401, so without the token a caller cannot
  // learn which API paths there are.
  const Case calls[] = {{"GET", "/api/machines"},
                        {"GET", "/api/tunnels"},
                        {"GET", "/api/failed-logins"},
                        {"GET", "/api/refused-addresses"},
                        {"POST", "/api/machines/m1/revoke"},
                        {"POST", "/api/addresses/127.0.0.1/unblock"},
                        {"DELETE", "/api/tunnels?orphaned=1"},
                        {"GET", "/api/nothing"}};
  // The match is exact: one character too many, a scheme in lower case and a scheme without a
  // token all fail like a missing header.
  const std::vector<std::vector<Header>> wrong = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer " + kAdminToken + "x"}},
      {{"Authorization", "bearer " + kAdminToken}},
      {{"Authorization", "Bearer tok1"}},  // a machine's token is no admin's
  };
  for (const auto& c : calls) {
    for (const auto& headers : wrong) {
      const auto r = fetch(admin_, {c.method, self, c.path, headers, ""});
      EXPECT_EQ(r.status, 401) << c.method << " " << c.path;
      EXPECT_EQ(r.header("WWW-Authenticate"), R"(Bearer realm="ravesk-dorl-devserver admin")");
      // The raw string needs the delimiter x because the text itself contains )" after TOKEN,
      // which would end a plain R"( literal early.
      EXPECT_EQ(r.body, R"x({"error":"the admin API needs the admin token (Authorization: Bearer TOKEN)"})x");
    }
  }
  agent();  // m1 was not revoked
  EXPECT_EQ(fetch(admin_, {"GET", self, "/api/machines", {kAdminAuth}}).status, 200);
  for (const char* open : {"/healthz", "/metrics", "/"})
    EXPECT_EQ(fetch(admin_, {"GET", self, open}).status, 200);

  // The command says what is wrong with its token.
  struct Failure {
    std::string file, err;
  };
  // The suffix makes a path that nothing has created, in a directory that does exist.
  const auto missing = tokenFile("") + "-missing";
  // The token inside is the right one, so only the file's mode can be the reason for the failure.
  const auto shared = tokenFile(kAdminToken, 0644);
  for (const auto& f : std::vector<Failure>{
           {tokenFile("not-the-token\n"),
            "machines: 401 the admin API needs the admin token (Authorization: Bearer TOKEN)"},
           {missing, "admin token file " + missing + ": No such file or directory"},
           {shared,
            "admin token file " + shared + ": others may read or write it; make it mode 0600 or 0640"},
           {tokenFile("\n"), ": empty"},
       }) {
    // Run directly and not through adminCommand, which would add its own valid token file.
    const auto r = ravesk::test::runProcess(
        {{RAVESK_DEVSERVER_BIN, "admin", "--admin", self, "--token-file", f.file, "machines"}, {}, "", ""});
    EXPECT_EQ(r.exitCode, 1) << f.file;
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
  }
  // The file may also come from the environment.
  const auto fromEnv = ravesk::test::runProcess({{RAVESK_DEVSERVER_BIN, "admin", "--admin", self, "machines"},
                                                 {{"RAVESK_ADMIN_TOKEN_FILE", tokenFile(kAdminToken)}},
                                                 "",
                                                 ""});
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
}

TEST_F(AdminTest, HealthOnItsOwnAddressOnly) {
  start();
  const auto ok = fetch(admin_, {"GET", self(), "/healthz"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\nravesk-dorl-devserver " + std::string(version()) + "\n");
  EXPECT_EQ(fetch(admin_, {"GET", self(), "/nothing"}).status, 404);
  // /metrics exists but is only for reading, so a POST gets 405 with the allowed methods, unlike
  // the 404 for an unknown path.
  const auto post = fetch(admin_, {"POST", self(), "/metrics", {}, ""});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  // Neither is served where visitors and agents connect.
  EXPECT_EQ(fetch(port_, {"GET", "127.0.0.1", "/healthz"}).status, 404);
  EXPECT_EQ(fetch(port_, {"GET", "127.0.0.1", "/metrics"}).status, 404);
  EXPECT_EQ(fetch(port_, {"GET", host("x"), "/metrics"}).status, 404);  // no such tunnel
}

TEST_F(AdminTest, MetricsCountRelaysAsAScraperReadsThem) {
  start();
  create("m1", "tok1", "app");
  create("m2", "tok2", "idle");  // no agent of m2 connects
  // Naming the host in the hello makes this agent serve app at once. Otherwise the unserved tunnel
  // would be offered to it as a tunnel_add, which relay would read in place of the visit.
  auto a = agent({host("app")});

  const auto fresh = fetch(admin_, {"GET", self(), "/metrics"});
  EXPECT_EQ(fresh.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = parseMetrics(fresh.body);
  EXPECT_EQ(before["ravesk_devserver_requests_total{answered_by=agent,code=2xx}"], 0);
  EXPECT_EQ(before["ravesk_devserver_relay_duration_seconds_count{}"], 0);

  // These four visits fix the numbers checked below: three 2xx and one 5xx from the agent, 8 bytes
  // of request body from the POST, and 5 + 5 + 5 + 0 = 15 bytes of answers.
  EXPECT_EQ(relay(*a, "app", 200, "hello").status, 200);
  EXPECT_EQ(relay(*a, "app", 201, "hello", "12345678").status, 201);
  EXPECT_EQ(relay(*a, "app", 200, "hello").status, 200);
  EXPECT_EQ(relay(*a, "app", 503, "").status, 503);
  // The replies are kept because the service writes these two bodies itself, and their sizes enter
  // the byte totals below.
  const auto notFound = visit("nope");
  EXPECT_EQ(notFound.status, 404);
  const auto unserved = visit("idle");
  EXPECT_EQ(unserved.status, 502);

  auto m = parseMetrics(fetch(admin_, {"GET", self(), "/metrics"}).body);
  EXPECT_EQ(m["ravesk_devserver_agents_connected{}"], 1);
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=online}"], 1);
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=offline}"], 1);
  EXPECT_EQ(m["ravesk_devserver_queued_requests{}"], 0);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=2xx}"], 3);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=5xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=4xx}"], 0);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=service,code=4xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=service,code=5xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_request_bytes_total{}"], 8);
  EXPECT_EQ(m["ravesk_devserver_answer_bytes_total{}"], 3 * 5 + notFound.body.size() + unserved.body.size());
  // Per tunnel host: the service's own 502 counts for the tunnel it named, the 404 for none.
  const auto app = "{host=" + host("app") + "}", idle = "{host=" + host("idle") + "}";
  EXPECT_EQ(m["ravesk_devserver_tunnel_requests_total" + app], 4);
  EXPECT_EQ(m["ravesk_devserver_tunnel_request_bytes_total" + app], 8);
  EXPECT_EQ(m["ravesk_devserver_tunnel_answer_bytes_total" + app], 15);
  EXPECT_EQ(m["ravesk_devserver_tunnel_requests_total" + idle], 1);
  EXPECT_EQ(m["ravesk_devserver_tunnel_answer_bytes_total" + idle], unserved.body.size());
  // count() is used because operator[] would insert a missing key and return 0, which looks the
  // same as a sample that is present with the value 0.
  EXPECT_EQ(m.count("ravesk_devserver_tunnel_requests_total{host=" + host("nope") + "}"), 0u);
  // Only the four requests that reached the agent have a relay duration; the buckets add up.
  EXPECT_EQ(m["ravesk_devserver_relay_duration_seconds_count{}"], 4);
  EXPECT_EQ(m["ravesk_devserver_relay_duration_seconds_bucket{le=+Inf}"], 4);
  // Buckets are cumulative, so this one can hold at most the 4 of le=+Inf. How many relays finish
  // within 5 ms depends on the machine, so no exact number is expected.
  EXPECT_LE(m["ravesk_devserver_relay_duration_seconds_bucket{le=0.005}"], 4);
  EXPECT_GT(m["ravesk_devserver_relay_duration_seconds_sum{}"], 0);

  // A request still waiting for its agent is queued; the agent's going away counts it out.
  auto waiting = std::async(std::launch::async, [&] { return visit("app"); });
  // Taking the request without answering it proves that it has reached the agent and is still open
  // when the metrics are read.
  ASSERT_TRUE(a->nextNonPing());
  EXPECT_EQ(
      parseMetrics(fetch(admin_, {"GET", self(), "/metrics"}).body)["ravesk_devserver_queued_requests{}"], 1);
  // The drop has to come before waiting.get(), since the visitor is answered only once the agent
  // is gone. Its 502 also shows that the server has noticed, so the page read next has the agent
  // and the queued request counted out.
  a->drop();
  EXPECT_EQ(waiting.get().status, 502);
  m = parseMetrics(fetch(admin_, {"GET", self(), "/metrics"}).body);
  EXPECT_EQ(m["ravesk_devserver_queued_requests{}"], 0);
  EXPECT_EQ(m["ravesk_devserver_agents_connected{}"], 0);
  // app has lost its only agent and joins idle, which never had one.
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=offline}"], 2);
}

}  // namespace
}  // namespace ravesk::devserver
