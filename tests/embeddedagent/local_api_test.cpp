/*
 * Drives the agent's local HTTP API in process, handing a method, target, headers and body
 * straight to `handle` and checking the answer. Two side effects are checked along with it: the
 * table of registrations, which the test shares with the API and reads afterwards, and the
 * envelopes passed to the send path, which a recorder keeps as wire text. The larger case tables
 * run once without the inspector's routes and once with them. Tests about a machine name or a
 * password file attach it to the API first and send requests after that.
 */
#include "embeddedagent/local_api.hpp"

#include <gtest/gtest.h>

#include "embeddedagent/local_server.hpp"
#include "embeddedagent/password_file.hpp"
#include "support/tempdir.hpp"

namespace ravesk::embeddedagent {
namespace {

// A send path that records every envelope and can be told to fail.
struct Recorder {
  // Filled before the failure check in `func`, so a send that fails is listed here too; the rows
  // answered with 502 rely on that to show that an announcement was attempted.
  std::vector<std::string> sent;  // wire text of each envelope
  bool failing = false;
  SendFunc func() {
    // The closure holds a pointer to this recorder, not a copy, which is how a test can read
    // `sent` after the API has used the function. The recorder therefore has to be alive whenever
    // the API sends.
    return [this](const protocol::Envelope& env) -> Result<void> {
      sent.push_back(protocol::Encode(env));
      if (failing) return fail("write: broken pipe");
      return {};
    };
  }
};

// Headers that pass the API's caller check: a loopback Host and no Origin. Tests on other subjects
// use them so that they don't end in a 403.
const Fields kLocal = {{"Host", "127.0.0.1:4317"}, {"User-Agent", "cli"}};

// The API as the agent runs it, with the inspector's routes beside the others (on port 4317), or
// without them: the other routes answer the same either way.
LocalAPI makeAPI(std::shared_ptr<targets> table, SendFunc send, bool inspector) {
  // Both branches pass port 4317, because the API compares a target's port with its own when it
  // decides whether a registration points back at itself.
  if (!inspector) return newLocalAPI(std::move(table), std::move(send), 4317);
  auto settings = std::make_shared<inspector::InspectorSettings>();
  // This is the inspector's recorder, a different type from the `Recorder` above. The bool
  // parameter called `inspector` doesn't hide the namespace, as the lookup of a name before `::`
  // skips variables.
  settings->recorder = std::make_shared<inspector::Recorder>();
  settings->port = 4317;
  return LocalAPI(std::move(table), std::move(send), 4317, std::move(settings));
}

// Each case once without the inspector and once with it.
template <class T, std::size_t N>
std::vector<std::pair<T, bool>> withAndWithoutInspector(const T (&cases)[N]) {
  // Holds copies of the cases, with the whole list for false first and then the whole list for
  // true. Eight cases give sixteen pairs, and a failure in the second half alone points at the
  // inspector's routes.
  std::vector<std::pair<T, bool>> out;
  for (const bool inspector : {false, true}) {
    for (const auto& c : cases) out.emplace_back(c, inspector);
  }
  return out;
}

// The exact header list of a plain-text answer, order included, since the comparison is between
// whole lists.
const Fields kText = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

// One request and everything it may change. Rows are filled by position, so a new field has to go
// into each row at the same place.
struct Row {
  const char* what;
  std::string method;
  std::string target;
  std::string body;
  bool sendFails = false;
  // expected
  int status;
  std::string responseBody;
  std::vector<std::string> sent;
  std::map<std::string, std::string> table;  // host -> target after the call
};

TEST(LocalAPI, Routes) {
  const auto add = [](std::string host, std::string target) {
    std::string s = R"({"type":"tunnel_add","tunnel_add":{"host":")" + host + "\"";
    if (!target.empty()) s += R"(,"target":")" + target + "\"";
    return s + "}}\n";
  };
  const auto removed = [](std::string host) {
    return R"({"type":"tunnel_remove","tunnel_remove":{"host":")" + host + "\"}}\n";
  };
  const Row rows[] = {
      {"status, any method",
       "DELETE",
       "/local/status?x=1",
       "",
       false,
       200,
       "{\"ok\":true}\n",
       {},
       {{"old", "http://o"}}},
      {"status with trailing slash",
       "GET",
       "/local/status/",
       "",
       false,
       404,
       "404 page not found\n",
       {},
       {{"old", "http://o"}}},
      {"unknown path", "GET", "/", "", false, 404, "404 page not found\n", {}, {{"old", "http://o"}}},
      {"add needs POST",
       "GET",
       "/local/tunnels",
       "{}",
       false,
       405,
       "method not allowed\n",
       {},
       {{"old", "http://o"}}},
      {"method is case-sensitive",
       "post",
       "/local/tunnels",
       "{}",
       false,
       405,
       "method not allowed\n",
       {},
       {{"old", "http://o"}}},
      {"DELETE on the add route",
       "DELETE",
       "/local/tunnels",
       "",
       false,
       405,
       "method not allowed\n",
       {},
       {{"old", "http://o"}}},
      {"empty body", "POST", "/local/tunnels", "", false, 400, "invalid json\n", {}, {{"old", "http://o"}}},
      {"host is a number",
       "POST",
       "/local/tunnels",
       R"({"host":1,"target":"http://t"})",
       false,
       400,
       "invalid json\n",
       {},
       {{"old", "http://o"}}},
      {"array body", "POST", "/local/tunnels", "[]", false, 400, "invalid json\n", {}, {{"old", "http://o"}}},
      {"add",
       "POST",
       "/local/tunnels",
       R"({"host":"a.example","target":"http://127.0.0.1:3000/"})",
       false,
       201,
       "",
       {add("a.example", "http://127.0.0.1:3000/")},
       {{"old", "http://o"}, {"a.example", "http://127.0.0.1:3000"}}},
      {"null body: no target",
       "POST",
       "/local/tunnels",
       "null",
       false,
       400,
       "{\"error\":\"target scheme \\\"\\\" is neither http nor https\"}\n",
       {},
       {{"old", "http://o"}}},
      {"upper-case keys, extras, trailing text",
       "POST",
       "/local/tunnels",
       R"({"HOST":"b","Target":"http://localhost:8080","x":[1]} junk)",
       false,
       201,
       "",
       {add("b", "http://localhost:8080")},
       {{"old", "http://o"}, {"b", "http://localhost:8080"}}},
      {"notify fails: kept anyway",
       "POST",
       "/local/tunnels",
       R"({"host":"c","target":"http://127.0.0.1:1"})",
       true,
       502,
       "failed to notify router\n",
       {add("c", "http://127.0.0.1:1")},
       {{"old", "http://o"}, {"c", "http://127.0.0.1:1"}}},
      {"remove", "DELETE", "/local/tunnels/old", "", false, 204, "", {removed("old")}, {}},
      {"remove the empty host",
       "DELETE",
       "/local/tunnels/",
       "",
       false,
       204,
       "",
       {removed("")},
       {{"old", "http://o"}}},
      {"remove an unknown host",
       "DELETE",
       "/local/tunnels/nope",
       "",
       false,
       204,
       "",
       {removed("nope")},
       {{"old", "http://o"}}},
      {"encoded slash",
       "DELETE",
       "/local/tunnels/a%2Fb",
       "",
       false,
       204,
       "",
       {removed("a/b")},
       {{"old", "http://o"}}},
      {"deeper path",
       "DELETE",
       "/local/tunnels/a/b%20c",
       "",
       false,
       204,
       "",
       {removed("a/b c")},
       {{"old", "http://o"}}},
      {"remove needs DELETE",
       "PUT",
       "/local/tunnels/old",
       "",
       false,
       405,
       "method not allowed\n",
       {},
       {{"old", "http://o"}}},
      {"POST on the remove route",
       "POST",
       "/local/tunnels/",
       "{}",
       false,
       405,
       "method not allowed\n",
       {},
       {{"old", "http://o"}}},
      {"remove notify fails",
       "DELETE",
       "/local/tunnels/old",
       "",
       true,
       502,
       "failed to notify router\n",
       {removed("old")},
       {}},
  };
  for (const auto& [row, inspector] : withAndWithoutInspector(rows)) {
    if (inspector && row.target == "/") continue;  // the inspector's page
    // The table, recorder and API are made anew for each row, because rows add or remove hosts and
    // would otherwise depend on their order.
    auto table = newTargets();
    table->set("old", "http://o");
    Recorder rec;
    // A failed send doesn't undo the change to the table: with 502 the added host `c` stays and
    // the removed host `old` is gone.
    rec.failing = row.sendFails;
    const auto api = makeAPI(table, rec.func(), inspector);
    const auto res = api.handle({row.method, row.target, kLocal, row.body});
    EXPECT_EQ(res.status, row.status) << row.what;
    EXPECT_EQ(res.body, row.responseBody) << row.what;
    EXPECT_EQ(rec.sent, row.sent) << row.what;
    // Copied into an ordered map so that the order in which the table lists its hosts doesn't
    // matter.
    std::map<std::string, std::string> got;
    for (const auto& h : table->hosts()) got[h] = *table->get(h);
    EXPECT_EQ(got, row.table) << row.what;

    // Picks out the plain-text answers: there is a body, the status isn't 200, and the body isn't
    // a JSON error, which starts with a brace. The empty 201 and 204 answers are left out, as they
    // carry no content type.
    if (!row.responseBody.empty() && row.status != 200 && !row.responseBody.starts_with("{")) {
      EXPECT_EQ(res.headers, kText) << row.what;
    }
    if (row.status == 200) {
      EXPECT_EQ(res.headers, (Fields{{"Content-Type", "application/json"}}));
    }
    // A 201 has an empty body but still announces a length of 0; a 204 must not carry
    // Content-Length at all, by the HTTP standard.
    EXPECT_EQ(res.contentLength, row.status != 204) << row.what;
  }
}

// Doubled slashes, `.` and `..` are resolved before a route is chosen, and the client is sent to
// the clean path with its query kept. `/local/x/../tunnels/h/` loses `x/..` but keeps the final
// slash, which matters because the text after `/local/tunnels/` is the host.
TEST(LocalAPI, CleansPathsWithARedirect) {
  const auto api = newLocalAPI(
      newTargets(), [](const protocol::Envelope&) -> Result<void> { return {}; }, 4317);
  const std::pair<std::string, std::string> cases[] = {
      {"/local//tunnels", "/local/tunnels"},
      {"/local/./status?a=b", "/local/status?a=b"},
      {"/local/x/../tunnels/h/", "/local/tunnels/h/"},
      {"//local/status", "/local/status"},
  };
  for (const auto& [target, location] : cases) {
    // DELETE is redirected just as GET would be, even where the clean path wouldn't accept the
    // method.
    const auto res = api.handle({"DELETE", target, kLocal, ""});
    EXPECT_EQ(res.status, 301) << target;
    // Stops here when there are no headers, since `back()` on an empty list is undefined.
    ASSERT_FALSE(res.headers.empty());
    EXPECT_EQ(res.headers.back(), (std::pair<std::string, std::string>{"Location", location})) << target;
  }
}

// A browser adds Origin to a cross-site POST, and a page whose name resolves to this machine sends
// its own name as Host. So any Origin is refused, even the API's own address or `null`, and Host
// must name the loopback. The port may be missing, case and a final dot don't count, but `4317x`
// is no port, `localhost.evil.example` isn't localhost, and a second Host header spoils a good
// first one.
TEST(LocalAPI, RefusesWhatBrowsersSend) {
  struct Case {
    Fields headers;
    bool refused;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:4317"}}, false},
      {{{"Host", "localhost"}}, false},
      {{{"host", "LOCALHOST.:4317"}}, false},
      {{{"Host", "[::1]:4317"}}, false},
      {{{"Host", "127.0.0.1:4317"}, {"Origin", "http://127.0.0.1:4317"}}, true},
      {{{"Host", "127.0.0.1:4317"}, {"origin", "null"}}, true},
      {{}, true},
      {{{"Host", "evil.example:4317"}}, true},
      {{{"Host", "localhost.evil.example"}}, true},
      {{{"Host", "127.0.0.1:4317x"}}, true},
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, true},
  };
  for (const auto& [c, inspector] : withAndWithoutInspector(cases)) {
    auto table = newTargets();
    Recorder rec;
    const auto api = makeAPI(table, rec.func(), inspector);
    const auto res =
        api.handle({"POST", "/local/tunnels", c.headers, R"({"host":"h","target":"http://127.0.0.1:3000"})"});
    // The headers themselves serve as the label, as these cases have no name.
    const auto label = ::testing::PrintToString(c.headers);
    if (c.refused) {
      EXPECT_EQ(res.status, 403) << label;
      EXPECT_EQ(res.body, "forbidden\n") << label;
      // The request is a valid registration apart from its headers, so an empty table and an empty
      // send list show that the refusal comes before any effect.
      EXPECT_TRUE(table->hosts().empty()) << label;
      EXPECT_TRUE(rec.sent.empty()) << label;
    } else {
      EXPECT_EQ(res.status, 201) << label;
    }
  }
}

// Registrations go by the same rule as the targets the service announces: a service on this machine,
// never the API itself, whose inspector would otherwise be published with every recorded exchange.
TEST(LocalAPI, RegistersOnlyTargetsOnThisMachineOtherThanItself) {
  const std::pair<std::string, std::string> refused[] = {
      {"http://127.0.0.1:4317", "target port 4317 is the agent's own local API"},
      {"http://localhost:4317/local/requests", "target port 4317 is the agent's own local API"},
      {"http://[::1]:4317", "target port 4317 is the agent's own local API"},
      {"http://169.254.169.254/latest", R"(target host \"169.254.169.254\" is not a loopback address)"},
      {"http://192.168.1.10:8080", R"(target host \"192.168.1.10\" is not a loopback address)"},
      {"http://127.1:3000", R"(target host \"127.1\" is not a loopback address)"},
      {"file:///etc/passwd", R"(target scheme \"file\" is neither http nor https)"},
      {"t", R"(target scheme \"\" is neither http nor https)"},
  };
  for (const auto& [c, inspector] : withAndWithoutInspector(refused)) {
    const auto& [target, error] = c;
    auto table = newTargets();
    // The same host is registered beforehand, so a refused request that had replaced or dropped
    // the entry would be noticed.
    table->set("a.example", "http://127.0.0.1:3000");
    Recorder rec;
    const auto api = makeAPI(table, rec.func(), inspector);
    const auto res =
        api.handle({"POST", "/local/tunnels", kLocal, R"({"host":"a.example","target":")" + target + "\"}"});
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.headers,
              (Fields{{"Content-Type", "application/json"}, {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(res.body, "{\"error\":\"" + error + "\"}\n") << target;
    EXPECT_EQ(*table->get("a.example"), "http://127.0.0.1:3000") << target;  // left as it was
    EXPECT_TRUE(rec.sent.empty()) << target;
  }
}

// The status names the machine the agent serves, when it has one a header can carry.
TEST(LocalAPI, StatusNamesTheMachine) {
  // An id with a line break would end the header early and start another one, so it is left out
  // just like an empty id, and the status still answers 200.
  for (const auto& [id, want] : std::vector<std::pair<std::string, Fields>>{
           {"", {{"Content-Type", "application/json"}}},
           {"laptop", {{"Content-Type", "application/json"}, {"X-Ravesk-Machine", "laptop"}}},
           {"bad\r\nid", {{"Content-Type", "application/json"}}}}) {
    auto api = makeAPI(newTargets(), Recorder().func(), true);
    // Has to come before the request, as the answer is built from the id known at that moment.
    api.servingMachine(id);
    const auto res = api.handle({"GET", "/local/status", kLocal, ""});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, want) << id;
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
  }
}

// A password is kept with the registration and never announced; one without a colon is refused.
TEST(LocalAPI, KeepsATunnelPasswordToItself) {
  auto table = newTargets();
  Recorder rec;
  const auto api = makeAPI(table, rec.func(), true);
  auto res = api.handle({"POST", "/local/tunnels", kLocal,
                         R"({"host":"a.example","target":"http://127.0.0.1:3000","auth":"u:p"})"});
  EXPECT_EQ(res.status, 201);
  ASSERT_TRUE(table->credential("a.example"));
  // The stored credential is checked through `passwordMatches` and not compared as text, so the
  // test doesn't depend on the form it is kept in.
  EXPECT_TRUE(passwordMatches(*table->credential("a.example"), "u:p"));
  ASSERT_EQ(rec.sent.size(), 1u);
  // The recorded text is what would leave the machine, so the password must not occur anywhere in
  // it.
  EXPECT_EQ(rec.sent[0].find("u:p"), std::string::npos) << rec.sent[0];

  res = api.handle({"POST", "/local/tunnels", kLocal,
                    R"({"host":"b.example","target":"http://127.0.0.1:3000","auth":"nocolon"})"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"auth is not of the form user:password\"}\n");
  // A malformed password refuses the whole registration; serving the host without one would open
  // it to everybody.
  EXPECT_EQ(table->get("b.example"), std::nullopt);

  res = api.handle({"DELETE", "/local/tunnels/a.example", kLocal, ""});
  EXPECT_EQ(res.status, 204);
  // Removing the host drops its credential too, so a later registration under that name doesn't
  // inherit the old password.
  EXPECT_EQ(table->credential("a.example"), std::nullopt);
}

// With a password file, a registration's password is kept there and goes with a withdrawal; one
// that cannot be kept is refused, and the host is not served.
TEST(LocalAPI, KeepsTunnelPasswordsForTheNextAgent) {
  test::TempDir dir;
  auto table = newTargets();
  Recorder rec;
  auto api = makeAPI(table, rec.func(), true);
  auto file = std::make_shared<PasswordFile>(dir.file("tunnel-passwords"));
  // Registrations made before this call would not be in the file, so it comes ahead of the first
  // `add`.
  api.keepPasswordsIn(file);
  // Sends the `auth` key even when the password is empty, which is how a host is registered again
  // without one.
  const auto add = [&](std::string_view host, std::string_view auth) {
    return api.handle({"POST", "/local/tunnels", kLocal,
                       R"({"host":")" + std::string(host) + R"(","target":"http://127.0.0.1:3000","auth":")" +
                           std::string(auth) + R"("})"});
  };
  EXPECT_EQ(add("a.example", "u:p").status, 201);
  EXPECT_EQ(add("b.example", "v:q").status, 201);
  // A second `PasswordFile` on the same path reads what was really written, as the next agent
  // would, without help from the object that the API uses.
  auto kept = PasswordFile(file->path()).load();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_TRUE(passwordMatches(kept->at("a.example"), "u:p"));
  // Registering again with an empty password must erase the kept one. Together with the removal of
  // `a.example` this leaves no entries, so the check for an empty file covers both ways of
  // dropping a password.
  EXPECT_EQ(add("b.example", "").status, 201);  // opened again
  EXPECT_EQ(api.handle({"DELETE", "/local/tunnels/a.example", kLocal, ""}).status, 204);
  EXPECT_TRUE(PasswordFile(file->path()).load()->empty());

  // An ordinary file in the place of a directory makes the path impossible to create, even for a
  // user whom file permissions wouldn't stop.
  test::writeFile(dir.file("not-a-dir"), "");
  api.keepPasswordsIn(std::make_shared<PasswordFile>(dir.file("not-a-dir") + "/tunnel-passwords"));
  // The failure to keep the password is reported as 500 and the host stays unregistered, so it
  // isn't served with a password that would be lost at the next start.
  EXPECT_EQ(add("c.example", "u:p").status, 500);
  EXPECT_EQ(table->get("c.example"), std::nullopt);
}

}  // namespace
}  // namespace ravesk::embeddedagent
