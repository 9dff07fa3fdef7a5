#include "expose/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/tempdir.hpp"

namespace ravesk::expose {
namespace {

// Records every call in one log and fails the operations it is told to fail.
struct Fakes : LocalAgentClient, ControlPlaneClient {
  // Both clients write to this one log, which is what makes the order between agent calls and
  // control-plane calls visible.
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;  // operation -> error text
  Tunnel created{"t1", "one.example", "https://one.example", "online"};
  std::vector<Tunnel> list;

  // Looks the operation up by its short name, such as "add" or "delete": an entry becomes the
  // error, no entry means success. The methods write their log line before they come here, so a
  // failed operation still shows up in calls.
  Result<void> result(const std::string& op) {
    if (auto it = failures.find(op); it != failures.end()) return fail(it->second);
    return {};
  }
  Result<void> AddTunnel(const Context&, const AddTunnelRequest& r) override {
    // The password is logged only when there is one, so an expected line without " auth " also
    // proves that none was passed on.
    calls.push_back("add " + r.Host + " " + r.Target + (r.Auth.empty() ? "" : " auth " + r.Auth));
    return result("add");
  }
  Result<void> RemoveTunnel(const Context&, const std::string& host) override {
    calls.push_back("remove " + host);
    return result("remove");
  }
  Result<void> Status(const Context&) override {
    calls.push_back("status");
    return result("status");
  }
  Result<Tunnel> CreateTunnel(const Context&, const CreateTunnelRequest& r) override {
    // The brackets make a missing subdomain visible as "[]". The answer is the preset tunnel
    // whatever was requested, so tests that ask for "app" still see one.example.
    calls.push_back("create " + r.MachineID + " " + std::to_string(r.LocalPort) + " [" +
                    r.RequestedSubdomain + "]");
    if (auto st = result("create"); !st) return std::unexpected(st.error());
    return created;
  }
  Result<void> DeleteTunnel(const Context&, const std::string& id) override {
    calls.push_back("delete " + id);
    return result("delete");
  }
  Result<std::vector<Tunnel>> ListTunnels(const Context&, const std::string& machineID) override {
    // The machine ID goes only into the log and does not filter the list; "list m1" shows that the
    // configured machine was asked for.
    calls.push_back("list " + machineID);
    if (auto st = result("list"); !st) return std::unexpected(st.error());
    return list;
  }
};

// Serves both as the result of a run and as the expectation in the tables, whose brace lists
// depend on the order of these fields.
struct Outcome {
  std::string error;  // empty: success
  std::string out;
  std::vector<std::string> calls;
};

// The same object is passed once for each client interface. Port 4317 in the configuration is what
// makes "expose 4317" a refusal. The returned calls are a copy of the whole log, so a second run
// on the same object would also include the calls of the first.
Outcome run(Fakes& f, std::vector<std::string> args, std::string envAuth = "") {
  auto cmd = NewCommand(f, f, Config{"m1", 4317, std::move(envAuth)});
  std::ostringstream out;
  auto st = cmd.Execute(Context::background(), args, out);
  return {st ? "" : st.error().message(), out.str(), f.calls};
}

// A valid expose asks the agent for its status, creates the tunnel, registers it with the agent
// and only then prints the URL. Asking for the status first means that an agent which is down
// leaves no tunnel behind. Errors in the words themselves come before the first call, so their
// call lists are empty.
TEST(Command, DispatchAndExpose) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> failures;
    Outcome want;
  };
  const std::string kApiRefused =
      "port 4317 is the local agent's own API (its inspector shows every recorded request): it cannot be "
      "exposed";
  // The calls of a plain success for port 8080. The case of a failed registration reuses all three
  // and expects "delete t1" after them.
  const std::vector<std::string> happy = {"status", "create m1 8080 []",
                                          "add one.example http://127.0.0.1:8080"};
  // The port is read as a signed 64-bit number and passed on as parsed: 0, -5 and 70000 reach both
  // clients. 9223372036854775808 is one above the largest such number and fails, while
  // -9223372036854775808 is the smallest and passes. "+04317" reads as 4317 and meets the refusal.
  // A --subdomain that follows another word, lacks a value or is joined with "=" is ignored
  // without an error.
  const Case cases[] = {
      {{}, {}, {"missing command", "", {}}},
      {{"--help"}, {}, {"help should be handled by the CLI entrypoint", "", {}}},
      {{"LS"}, {}, {"unknown command: LS", "", {}}},
      {{""}, {}, {"unknown command: ", "", {}}},
      {{"expose"}, {}, {"missing port", "", {}}},
      {{"expose", "80x"}, {}, {"parse port: \"80x\" is not a base-10 integer", "", {}}},
      {{"expose", ""}, {}, {"parse port: \"\" is not a base-10 integer", "", {}}},
      {{"expose", "9223372036854775808"},
       {},
       {"parse port: \"9223372036854775808\" is out of the 64-bit integer range", "", {}}},
      {{"expose", "8080"}, {}, {"", "https://one.example\n", happy}},
      {{"expose", "+8080", "extra"}, {}, {"", "https://one.example\n", happy}},
      {{"expose", "0"},
       {},
       {"", "https://one.example\n", {"status", "create m1 0 []", "add one.example http://127.0.0.1:0"}}},
      {{"expose", "-5"},
       {},
       {"", "https://one.example\n", {"status", "create m1 -5 []", "add one.example http://127.0.0.1:-5"}}},
      {{"expose", "-9223372036854775808"},
       {},
       {"",
        "https://one.example\n",
        {"status", "create m1 -9223372036854775808 []",
         "add one.example http://127.0.0.1:-9223372036854775808"}}},
      {{"expose", "70000", "--subdomain", "app", "x"},
       {},
       {"",
        "https://one.example\n",
        {"status", "create m1 70000 [app]", "add one.example http://127.0.0.1:70000"}}},
      {{"expose", "80", "app", "--subdomain"},
       {},
       {"", "https://one.example\n", {"status", "create m1 80 []", "add one.example http://127.0.0.1:80"}}},
      {{"expose", "80", "--subdomain=app"},
       {},
       {"", "https://one.example\n", {"status", "create m1 80 []", "add one.example http://127.0.0.1:80"}}},
      // The agent's own API is refused before anything is asked or created.
      {{"expose", "4317"}, {}, {kApiRefused, "", {}}},
      {{"expose", "+04317", "--subdomain", "inspector"}, {}, {kApiRefused, "", {}}},
      {{"expose", "8080"}, {{"status", "agent down"}}, {"agent down", "", {"status"}}},
      {{"expose", "8080"}, {{"create", "cp down"}}, {"cp down", "", {"status", "create m1 8080 []"}}},
      // Registration fails: the new tunnel is deleted again, also when that delete fails too.
      {{"expose", "8080"},
       {{"add", "unexpected add tunnel status: 500"}, {"delete", "gone"}},
       {"unexpected add tunnel status: 500", "", {happy[0], happy[1], happy[2], "delete t1"}}},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so that no calls or failures carry over from the case before.
    Fakes f;
    f.failures = c.failures;
    const auto got = run(f, c.args);
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, c.want.error) << label;
    EXPECT_EQ(got.out, c.want.out) << label;
    EXPECT_EQ(got.calls, c.want.calls) << label;
  }
}

// The options after the port come in any order as long as they follow one another; a password
// is never dropped silently: where it cannot be used, nothing is created.
TEST(Command, ExposeWithAPassword) {
  test::TempDir dir;
  // Only the first line counts, without its line ending: "carol:from file\r\n" must arrive as
  // "carol:from file", with the blank inside kept.
  test::writeFile(dir.file("auth"), "carol:from file\r\nsecond line\n");
  test::writeFile(dir.file("bad"), "no-colon\n");
  // Builds the calls of a successful expose of port 80. An empty auth leaves out the suffix, just
  // as the log line in AddTunnel does.
  const auto added = [](std::string sub, std::string auth) {
    return std::vector<std::string>{
        "status", "create m1 80 [" + sub + "]",
        "add one.example http://127.0.0.1:80" + (auth.empty() ? "" : " auth " + auth)};
  };
  // The common end of the messages; the words before it name where the password came from: --auth,
  // --auth-file or RAVESK_AUTH.
  const std::string kForm = "a tunnel password is written USER:PASSWORD, both parts not empty";
  struct Case {
    std::vector<std::string> words;  // after "expose 80"
    std::string envAuth;
    std::string error;  // empty: success with `calls`
    std::vector<std::string> calls;
  };
  // Colons after the first are allowed, so "alice:p:w" is passed on whole. An option wins over the
  // environment: with both given, alice:pw is used and env:pw is not. Each refused case expects no
  // calls at all, not even the status request.
  const Case cases[] = {
      {{"--auth", "alice:pw"}, "", "", added("", "alice:pw")},
      {{"--auth", "alice:p:w", "--subdomain", "app"}, "", "", added("app", "alice:p:w")},
      {{"--subdomain", "app", "--auth", "alice:pw", "extra"}, "", "", added("app", "alice:pw")},
      {{"--auth-file", dir.file("auth")}, "", "", added("", "carol:from file")},
      {{}, "env:pw", "", added("", "env:pw")},
      {{"--auth", "alice:pw"}, "env:pw", "", added("", "alice:pw")},
      {{"--auth"},
       "",
       "--auth is not used here: write it right after the port or another option, with its "
       "value as the next word",
       {}},
      {{"app", "--auth", "alice:pw"},
       "",
       "--auth is not used here: write it right after the port or another "
       "option, with its value as the next word",
       {}},
      {{"--auth=alice:pw"},
       "",
       "--auth=alice:pw is not used here: write it right after the port or another "
       "option, with its value as the next word",
       {}},
      {{"--auth", "alice"}, "", "--auth: " + kForm, {}},
      {{"--auth", ":pw"}, "", "--auth: " + kForm, {}},
      {{"--auth", "alice:"}, "", "--auth: " + kForm, {}},
      {{"--auth", "alice:p\nw"}, "", "--auth: a tunnel password holds no control characters", {}},
      {{"--auth-file", dir.file("bad")}, "", "--auth-file: " + kForm, {}},
      {{}, "nocolon", "RAVESK_AUTH: " + kForm, {}},
  };
  for (const auto& c : cases) {
    Fakes f;
    std::vector<std::string> args = {"expose", "80"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto got = run(f, args, c.envAuth);
    const auto label = ::testing::PrintToString(c.words);
    EXPECT_EQ(got.error, c.error) << label;
    EXPECT_EQ(got.calls, c.calls) << label;
  }
  Fakes f;
  // Kept out of the table because only the start of this message is fixed; the rest may depend on
  // how opening the file failed.
  const auto missing = run(f, {"expose", "80", "--auth-file", dir.file("none")});
  EXPECT_TRUE(missing.error.starts_with("--auth-file: ")) << missing.error;
  EXPECT_TRUE(missing.calls.empty());
}

// An explicit port wins, otherwise the scheme gives 80 or 443, and 0 stands for no usable port.
// 99999 is above 65535 and must give 0, not the 34463 that cutting it to 16 bits would leave.
TEST(Command, LocalAPIPortFromTheAgentURL) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"http://127.0.0.1:4317", 4317},
      {"http://127.0.0.1:4317/", 4317},
      {"http://localhost", 80},
      {"HTTPS://[::1]", 443},
      {"http://127.0.0.1:99999", 0},
      {"unix:/run/agent", 0},
      {"not a url", 0},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(localAPIPort(url), port) << url;
}

// The URL is printed as the control plane returned it. An empty one is neither an error nor
// replaced by the host, which is still set here.
TEST(Command, ExposeWithEmptyURLWritesAnEmptyLine) {
  Fakes f;
  f.created.URL = "";
  EXPECT_EQ(run(f, {"expose", "1"}).out, "\n");
}

// Each tunnel gives one line with ID, URL and status; the host is not shown. Empty fields keep
// their separators, so the second tunnel prints as "b" and two blanks. An empty list prints
// nothing, and a word after "ls" is ignored.
TEST(Command, List) {
  Fakes f;
  EXPECT_EQ(run(f, {"ls"}).out, "");
  f.list = {{"a", "a.example", "https://a.example", "online"}, {"b", "b.example", "", ""}};
  const auto got = run(f, {"ls", "ignored"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "a https://a.example online\nb  \n");

  Fakes failing;
  failing.failures = {{"list", "send list tunnels request: boom"}};
  EXPECT_EQ(run(failing, {"ls"}).error, "send list tunnels request: boom");
}

TEST(Command, ListReportsAFailedWrite) {
  Fakes f;
  f.list = {{"a", "h", "u", "s"}};
  auto cmd = NewCommand(f, f, Config{"m1"});
  std::ostringstream out;
  // With badbit set beforehand, each write to the stream fails. A stream reports this only through
  // its state by default, so the command has to look at that state to return an error.
  out.setstate(std::ios::badbit);
  auto st = cmd.Execute(Context::background(), std::vector<std::string>{"ls"}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write output: ")) << st.error().message();
}

// Stopping lists the tunnels, picks one, deletes it at the control plane and then removes its host
// from the agent. A failed delete ends the sequence, so the agent keeps the host; a failed remove
// is reported although the tunnel is already deleted.
TEST(Command, Stop) {
  // The entries overlap on purpose: "two.example" is the host of the second and the ID of the
  // third. The last has a URL without a scheme, which can be matched only as plain text.
  const std::vector<Tunnel> tunnels = {
      {"id1", "one.example:8443", "https://one.example:8443", "online"},
      {"id2", "two.example", "https://two.example", "online"},
      {"two.example", "three.example", "https://three.example", "online"},
      {"x", "other", "custom-url", "offline"},
  };
  struct Case {
    std::vector<Tunnel> list;
    std::vector<std::string> args;
    std::map<std::string, std::string> failures;
    Outcome want;
  };
  // Without an identifier the command goes ahead only when the list holds exactly one tunnel; none
  // or four give the same error, and that is known only after listing. The port is part of the
  // host, so "one.example" does not match "one.example:8443".
  const Case cases[] = {
      {tunnels, {"stop", "id2", "more"}, {}, {"", "", {"list m1", "delete id2", "remove two.example"}}},
      {tunnels,
       {"stop", "three.example"},
       {},
       {"", "", {"list m1", "delete two.example", "remove three.example"}}},
      // A full URL reduces to host and port and matches through the host.
      {tunnels,
       {"stop", "https://one.example:8443/some/path?q"},
       {},
       {"", "", {"list m1", "delete id1", "remove one.example:8443"}}},
      // List order decides before field order: "two.example" is the host of id2 and the ID of the third.
      {tunnels, {"stop", "two.example"}, {}, {"", "", {"list m1", "delete id2", "remove two.example"}}},
      {tunnels, {"stop", "custom-url"}, {}, {"", "", {"list m1", "delete x", "remove other"}}},
      {tunnels,
       {"stop", "https://nowhere.example/x"},
       {},
       {"tunnel not found: nowhere.example", "", {"list m1"}}},
      {tunnels, {"stop", "one.example"}, {}, {"tunnel not found: one.example", "", {"list m1"}}},
      {tunnels, {"stop"}, {}, {"missing tunnel identifier", "", {"list m1"}}},
      {{}, {"stop"}, {}, {"missing tunnel identifier", "", {"list m1"}}},
      {{tunnels[1]}, {"stop"}, {}, {"", "", {"list m1", "delete id2", "remove two.example"}}},
      {{tunnels[1]},
       {"stop"},
       {{"delete", "unexpected delete tunnel status: 500"}},
       {"unexpected delete tunnel status: 500", "", {"list m1", "delete id2"}}},
      {{tunnels[1]},
       {"stop"},
       {{"remove", "unexpected remove tunnel status: 404"}},
       {"unexpected remove tunnel status: 404", "", {"list m1", "delete id2", "remove two.example"}}},
      {tunnels,
       {"stop"},
       {{"list", "decode list tunnels response: x"}},
       {"decode list tunnels response: x", "", {"list m1"}}},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.list = c.list;
    f.failures = c.failures;
    const auto got = run(f, c.args);
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error, c.want.error) << label;
    // Stopping prints nothing whether it succeeds or fails, so the expected output is fixed here
    // for the whole table.
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.calls, c.want.calls) << label;
  }
}

// Where the text has an authority, only host and port remain; user part, path, query and fragment
// go. A leading "//" is enough for that, a bare "host:port" is not. Text with an empty host, or
// that does not parse, comes back unchanged, so IDs such as "tun_123" can still be compared as
// they are.
TEST(Command, NormalizeTunnelIdentifier) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://app.example.com/path?q=1#f", "app.example.com"},
      {"http://user:pw@app.example.com:8080/", "app.example.com:8080"},
      {"//app.example.com/x", "app.example.com"},
      {"app.example.com", "app.example.com"},
      {"app.example.com:8080", "app.example.com:8080"},  // no scheme: no authority
      {"tun_123", "tun_123"},
      {"http:///nohost", "http:///nohost"},
      {"http://bad host/", "http://bad host/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTunnelIdentifier(in), want) << in;
}

}  // namespace
}  // namespace ravesk::expose
