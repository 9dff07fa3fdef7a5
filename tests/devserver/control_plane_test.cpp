/*
 * Drives the tunnel API by passing request structs straight to handleApi, with no network between,
 * and checks the status, the JSON body and what the Registry holds afterwards. Requests change the
 * registry, so tests look tunnels up again through byHost, byId and tunnelsOf, and the order of
 * calls within a test matters. The later tests leave the API out and call the Registry itself for
 * host matching, agent routing, public URLs, machine replacement and tokens. Many bodies are
 * compared as exact strings, so the key order and spacing of the JSON are pinned too.
 */
#include "devserver/sessions/control_plane.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace ravesk::devserver {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so tunnels made in one test never count in
// another.
class ControlPlaneTest : public ::testing::Test {
 protected:
  // Two machines with valid tokens let a test act as the owner or as a stranger who is still
  // logged in. Port 7070 is not the default of http, so it shows up in hosts and has to be given
  // to byHost.
  Registry registry_{{{"m1", "tok1"}, {"m2", "tok2"}}, "localhost", 7070};

  // Adds the "Bearer " scheme itself, so callers pass the bare token; tests of the header's form
  // call handleApi directly. No policy is passed, so the default one applies.
  ApiResponse call(std::string method, std::string target, std::string token, std::string body = "") {
    return handleApi(registry_, {std::move(method), std::move(target), "Bearer " + token, std::move(body)});
  }
  // The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // An empty sub still sends the field as "", which the API takes as no name asked for.
  ApiResponse create(const std::string& machine, const std::string& token, const std::string& sub = "") {
    return call(
        "POST", "/v1/tunnels", token,
        R"({"machine_id":")" + machine + R"(","local_port":8080,"requested_subdomain":")" + sub + "\"}");
  }
};

TEST_F(ControlPlaneTest, CreateAnswersTheTunnel) {
  const auto res = create("m1", "tok1", "My-App");
  EXPECT_EQ(res.status, 201);
  // The name was sent as "My-App": the host is kept in lower case.
  const auto* t = registry_.byHost("my-app.localhost:7070");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(
      res.body,
      R"({"id":")" + t->id +
          R"(","host":"my-app.localhost:7070","url":"http://my-app.localhost:7070","status":"offline"})");
  // The port is the local_port that create() sends; the address is the agent machine's own
  // loopback.
  EXPECT_EQ(t->target(), "http://127.0.0.1:8080");
  // regex_match must match the whole ID, so this also pins its length: "tun_" and 16 hex digits,
  // 20 characters.
  EXPECT_TRUE(std::regex_match(t->id, std::regex("tun_[0-9a-f]{16}")));
}

TEST_F(ControlPlaneTest, SubdomainRules) {
  ASSERT_EQ(create("m1", "tok1", "app").status, 201);
  // Taken by any machine, in any letter case.
  for (const char* again : {"app", "APP"}) {
    // m2 has a valid token, so the refusal is about the name alone: 409, not 401 or 403.
    const auto res = create("m2", "tok2", again);
    EXPECT_EQ(res.status, 409);
    // The message quotes the name as it was sent, "APP" and not "app". The backslashes are part of
    // the expected JSON.
    EXPECT_EQ(res.body, std::string(R"({"error":"subdomain \")") + again + R"(\" is already taken"})");
  }
  // The machine that holds the name gets its tunnel back, in any letter case, forwarding to the
  // port it asks for now: how `expose --subdomain` finds its URL again after a restart.
  const auto first = registry_.byHost("app.localhost:7070");
  ASSERT_NE(first, nullptr);
  // A copy of the ID, to compare with after the loop has changed the tunnel.
  const auto id = first->id;
  for (const char* again : {"app", "APP"}) {
    const auto res =
        call("POST", "/v1/tunnels", "tok1",
             std::string(R"({"machine_id":"m1","local_port":9090,"requested_subdomain":")") + again + "\"}");
    // 200 instead of 201 tells the caller that the tunnel existed already; the ID in the body is
    // the old one.
    EXPECT_EQ(res.status, 200) << again;
    EXPECT_EQ(res.body,
              R"({"id":")" + id +
                  R"(","host":"app.localhost:7070","url":"http://app.localhost:7070","status":"offline"})");
  }
  // The tunnel was made with port 8080, so 9090 shows that asking again replaced the target.
  EXPECT_EQ(registry_.byId(id)->target(), "http://127.0.0.1:9090");
  EXPECT_EQ(registry_.tunnelsOf("m1").size(), 1u);
  // Not a DNS label, or none asked for: a random name.
  for (const char* sub : {"", "a.b", "-x", "has space"}) {
    const auto res = create("m1", "tok1", sub);
    // A name that cannot be used is no error: the request succeeds with another name, so callers
    // must read the host from the answer.
    ASSERT_EQ(res.status, 201) << sub;
    // One letter and seven letters or digits, so the random name is itself a valid DNS label.
    EXPECT_TRUE(std::regex_search(res.body, std::regex(R"("host":"[a-z][a-z0-9]{7}\.localhost:7070")")))
        << res.body;
  }
  // "app" and the four random names.
  EXPECT_EQ(registry_.tunnelsOf("m1").size(), 5u);
}

TEST_F(ControlPlaneTest, Authorization) {
  struct Case {
    std::string authorization;
    int status;
    std::string body;
    bool failedLogin = false;  // a token was offered and is no machine's: counted against the caller
  };
  // "tok" is a prefix of tok1 and "tok12" extends it, so a comparison that stops early would let
  // one of them in. "tok2" is a real token of the wrong machine: 403, and no failed login. The
  // last row shows that the scheme's case and extra spaces do not matter.
  const std::vector<Case> cases = {
      {"", 401, R"({"error":"missing bearer token"})"},
      {"Bearer", 401, R"({"error":"missing bearer token"})"},
      {"Basic dG9rMQ==", 401, R"({"error":"missing bearer token"})"},
      {"Bearer tok", 401, R"({"error":"invalid token"})", true},
      {"Bearer tok12", 401, R"({"error":"invalid token"})", true},
      {"Bearer tok2", 403, R"({"error":"the token does not belong to machine \"m1\""})"},
      {"bearer  tok1 ", 201, ""},
  };
  const std::string body = R"({"machine_id":"m1","local_port":1})";
  for (const auto& c : cases) {
    const auto create = handleApi(registry_, {"POST", "/v1/tunnels", c.authorization, body});
    EXPECT_EQ(create.status, c.status) << c.authorization;
    EXPECT_EQ(create.failedLogin, c.failedLogin) << c.authorization;
    // An empty body in the table means it is not compared: a success holds a random ID.
    if (!c.body.empty()) {
      EXPECT_EQ(create.body, c.body) << c.authorization;
    }
    // The same header must fare the same on another route; just the success code differs, 200 for
    // a list and 201 for a creation.
    const auto list = handleApi(registry_, {"GET", "/v1/tunnels?machine_id=m1", c.authorization, ""});
    EXPECT_EQ(list.status, c.status == 201 ? 200 : c.status) << c.authorization;
    EXPECT_EQ(list.failedLogin, c.failedLogin) << c.authorization;
  }
}

TEST_F(ControlPlaneTest, TunnelQuotaPerMachine) {
  // At most two tunnels for each machine, in place of the default limit.
  const ApiPolicy policy{2};
  auto createFor = [&](const std::string& machine, const std::string& token) {
    return handleApi(registry_,
                     {"POST", "/v1/tunnels", "Bearer " + token,
                      R"({"machine_id":")" + machine + R"(","local_port":8080})"},
                     policy);
  };
  const auto first = createFor("m1", "tok1");
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(createFor("m1", "tok1").status, 201);
  const auto refused = createFor("m1", "tok1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"machine \"m1\" has 2 tunnels, the most allowed; delete one first"})");
  // Zero means no waiting time is given: waiting would not help, as room comes from deleting a
  // tunnel.
  EXPECT_EQ(refused.retryAfter.count(), 0);
  // The refused request left nothing behind.
  EXPECT_EQ(registry_.tunnelsOf("m1").size(), 2u);
  EXPECT_EQ(createFor("m2", "tok2").status, 201) << "another machine has its own quota";
  // A deleted tunnel makes room again.
  std::smatch id;
  // The raw string needs its "re" delimiter, since the pattern itself holds a parenthesis followed
  // by a quote, which would end a plain one. The match points into first.body, so first must
  // outlive id.
  ASSERT_TRUE(std::regex_search(first.body, id, std::regex(R"re("id":"([^"]+)")re")));
  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id[1].str(), "tok1").status, 204);
  // One tunnel was left after the deletion, so this one is the second of two again.
  EXPECT_EQ(createFor("m1", "tok1").status, 201);
}

TEST_F(ControlPlaneTest, CreateRefusesBadBodies) {
  // An empty message means that just the status is checked. The second body gives the port as a
  // string, the third has text after the object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid request body: unexpected EOF"},
      {R"({"machine_id":"m1","local_port":"80"})", ""},
      {R"({"machine_id":"m1","local_port":80} x)", ""},
  };
  for (const auto& [body, message] : cases) {
    const auto res = call("POST", "/v1/tunnels", "tok1", body);
    EXPECT_EQ(res.status, 400) << body;
    if (!message.empty()) {
      EXPECT_EQ(res.body, R"({"error":")" + message + "\"}");
    }
  }
  // The values next to both ends of the allowed range, and a negative one.
  for (const char* port : {"0", "65536", "-1"}) {
    const auto res =
        call("POST", "/v1/tunnels", "tok1", std::string(R"({"machine_id":"m1","local_port":)") + port + "}");
    EXPECT_EQ(res.status, 400) << port;
    EXPECT_EQ(res.body, R"({"error":"local_port must be between 1 and 65535"})");
  }
  // Checked after all the refusals: none of them may have made a tunnel before failing.
  EXPECT_TRUE(registry_.tunnelsOf("m1").empty());
}

TEST_F(ControlPlaneTest, ListsTheMachinesTunnelsInCreationOrder) {
  // A registry of its own, for a machine name that needs escaping in a query and for port 80.
  Registry registry({{"dev box&1", "t1"}, {"m2", "t2"}}, "localhost", 80);
  // Made in the order b, other, a: the list must give b before a, which sorting by name would turn
  // round, and must leave out the tunnel of m2.
  for (const auto& [machine, token, sub] :
       {std::tuple{"dev box&1", "t1", "b"}, {"m2", "t2", "other"}, {"dev box&1", "t1", "a"}}) {
    (void)handleApi(registry, {"POST", "/v1/tunnels", std::string("Bearer ") + token,
                               std::string(R"({"machine_id":")") + machine +
                                   R"(","local_port":9,"requested_subdomain":")" + sub + "\"}"});
  }
  // Just this host gets an agent, so in the list "a" is online while "b" stays offline.
  registry.announce(7, "dev box&1", "a.localhost");
  // In a query "+" stands for a space and "%26" for "&", so the value decodes to "dev box&1". The
  // parameter x is ignored.
  const auto res = handleApi(registry, {"GET", "/v1/tunnels?x=1&machine_id=dev+box%261", "Bearer t1", ""});
  EXPECT_EQ(res.status, 200);
  const auto& ts = registry.tunnelsOf("dev box&1");
  ASSERT_EQ(ts.size(), 2u);
  // Port 80 is left out of hosts.
  EXPECT_EQ(res.body, R"([{"id":")" + ts[0]->id +
                          R"(","host":"b.localhost","url":"http://b.localhost","status":"offline"},)" +
                          R"({"id":")" + ts[1]->id +
                          R"(","host":"a.localhost","url":"http://a.localhost","status":"online"}])");

  // t1 is a valid token, but not m2's: 403. Without a machine_id there is nothing to check it
  // against: 400.
  EXPECT_EQ(handleApi(registry, {"GET", "/v1/tunnels?machine_id=m2", "Bearer t1", ""}).status, 403);
  EXPECT_EQ(handleApi(registry, {"GET", "/v1/tunnels", "Bearer t1", ""}).status, 400);
  // A machine without tunnels gets an empty array, not an error.
  const auto none = handleApi(registry_, {"GET", "/v1/tunnels?machine_id=m1", "Bearer tok1", ""});
  EXPECT_EQ(none.body, "[]");
}

TEST_F(ControlPlaneTest, Delete) {
  ASSERT_EQ(create("m1", "tok1", "app").status, 201);
  // The ID is copied, as the record goes away with the deletion below.
  const auto id = registry_.byHost("app.localhost:7070")->id;
  // Three refusals with three reasons: no such tunnel, a tunnel of another machine, a token of no
  // machine. The tunnel must survive them all.
  EXPECT_EQ(call("DELETE", "/v1/tunnels/nope", "tok1").status, 404);
  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id, "tok2").status, 403);
  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id, "bad").status, 401);
  EXPECT_NE(registry_.byId(id), nullptr);

  const auto res = call("DELETE", "/v1/tunnels/" + id, "tok1");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  // The answer carries the removed tunnel along, since the registry can no longer be asked for its
  // host.
  ASSERT_TRUE(res.removed.has_value());
  EXPECT_EQ(res.removed->host, "app.localhost:7070");
  EXPECT_EQ(registry_.byHost("app.localhost:7070"), nullptr);
  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id, "tok1").status, 404);
  // The ID is one escaped path segment.
  const auto escaped = call("DELETE", "/v1/tunnels/a%2Fb", "tok1");
  // The path is split before it is decoded, so "%2F" stays within the ID and comes back as a slash
  // in the message. A plain slash would make it another route.
  EXPECT_EQ(escaped.body, R"({"error":"no tunnel \"a/b\""})");
}

TEST_F(ControlPlaneTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(call("GET", "/v1/other", "tok1").status, 404);
  EXPECT_EQ(call("GET", "/v1/tunnels/a/b", "tok1").status, 404);
  // The path is known but not the method: 405 with the methods that work there, where an unknown
  // path gives 404.
  const auto put = call("PUT", "/v1/tunnels", "tok1");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, "GET, POST");
  // Answered by the route alone: no tunnel "x" exists, yet the allowed method is named.
  EXPECT_EQ(call("GET", "/v1/tunnels/x", "tok1").allow, "DELETE");
}

TEST(RegistryTest, HostsAndRouting) {
  // The domain is given in mixed case, and the lookups below still match.
  Registry r({{"m1", "a"}, {"m2", "b"}}, "Localhost", 7070);
  const auto* t1 = r.create("m1", 1, "one");
  ASSERT_NE(r.create("m2", 2, "two"), nullptr);
  EXPECT_EQ(r.byHost("ONE.localhost:7070"), t1);
  EXPECT_EQ(r.byHost("one.localhost"), nullptr);  // the port is part of the host
  // This asks about the form of the host, not about a tunnel: nobody made "x" or "a.b". Unlike in
  // byHost, the port may be missing.
  EXPECT_TRUE(r.isIngressHost("x.LOCALHOST:7070"));
  EXPECT_TRUE(r.isIngressHost("a.b.localhost"));
  // The bare domain and IP addresses are no tunnel hosts, nor is a name that merely ends in the
  // same letters without a dot before them.
  for (const char* h : {"localhost:7070", "127.0.0.1:7070", "[::1]:7070", "xlocalhost", ""}) {
    EXPECT_FALSE(r.isIngressHost(h)) << h;
  }

  // An agent serves only its own machine's hosts; the last to announce a host serves it.
  EXPECT_FALSE(r.announce(1, "m1", "two.localhost:7070"));
  EXPECT_TRUE(r.announce(1, "m1", "One.localhost:7070"));
  EXPECT_EQ(t1->agent, 1u);
  EXPECT_TRUE(r.announce(2, "m1", "one.localhost:7070"));
  EXPECT_EQ(t1->agent, 2u);
  r.withdraw(1, "one.localhost:7070");  // not the one serving: no change
  EXPECT_EQ(t1->agent, 2u);
  // When an agent goes, what it served is left without one; the tunnel itself stays.
  r.agentGone(2);
  EXPECT_EQ(t1->agent, kNoAgent);

  // Agent 3 takes the tunnels of m1 that nobody serves. That is t1 alone, as "two" belongs to m2.
  // Agent 4 then finds nothing left to adopt.
  const auto adopted = r.adoptUnserved(3, "m1");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0], t1);
  EXPECT_TRUE(r.adoptUnserved(4, "m1").empty());
  // Withdrawn by the agent that serves it, so this time it takes effect.
  r.withdraw(3, "one.localhost:7070");
  EXPECT_EQ(t1->agent, kNoAgent);
}

// Behind a proxy: URLs name the public address, and a Host header may carry its port or not,
// whichever the proxy passes on.
TEST(RegistryTest, PublicURL) {
  // `matching` holds Host headers that must find the tunnel, `other` those that must not.
  struct Case {
    PublicURL url;
    std::string host, url_;
    std::vector<std::string> matching, other;
  };
  // Without a port the scheme's default counts, so https matches a bare host and ":443", but not
  // 7070, where the server itself listens. With port 8443 the bare host still matches, but ":443"
  // does not.
  const std::vector<Case> cases = {
      {{"https", "tunnels.example.com", std::nullopt},
       "app.tunnels.example.com",
       "https://app.tunnels.example.com",
       {"app.tunnels.example.com", "APP.Tunnels.example.com:443"},
       {"app.tunnels.example.com:7070", "app.tunnels.example.com:80"}},
      {{"https", "tunnels.example.com", 8443},
       "app.tunnels.example.com:8443",
       "https://app.tunnels.example.com:8443",
       {"app.tunnels.example.com:8443", "app.tunnels.example.com"},
       {"app.tunnels.example.com:443", "app.tunnels.example.com:7070"}},
      {{"http", "t.test", std::nullopt},
       "app.t.test",
       "http://app.t.test",
       {"app.t.test:80", "app.t.test"},
       {"app.t.test:7070"}},
  };
  for (const auto& c : cases) {
    // "ignored" and 7070 appear in no expected host: the public URL takes the place of both.
    Registry r({{"m1", "a"}}, "ignored", 7070, c.url);
    const auto* t = r.create("m1", 1, "app");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->url, c.url_);
    for (const auto& h : c.matching) {
      EXPECT_EQ(r.byHost(h), t) << h;
      EXPECT_TRUE(r.isIngressHost(h)) << h;
    }
    for (const auto& h : c.other) EXPECT_EQ(r.byHost(h), nullptr) << h;
    EXPECT_FALSE(r.isIngressHost(c.url.host));     // the control plane and the agent server
    EXPECT_EQ(r.create("m1", 2, "APP"), nullptr);  // taken, whatever the port
  }
}

TEST(RegistryTest, ReplacingMachines) {
  Registry r({{"m1", "a"}, {"m2", "b"}, {"m3", "c"}}, "localhost", 7070);
  // Kept across the replacement, so the last check can tell that the tunnel is still the same
  // object.
  const auto* t = r.create("m1", 1, "one");
  // m1 goes, m2 keeps its token, m3 gets a new one, m4 comes.
  EXPECT_EQ(r.replaceMachines({{"m2", "b"}, {"m3", "c2"}, {"m4", "d"}}),
            (std::vector<std::string>{"m1", "m3"}));
  // The returned names are those whose old token stopped working, by removal or by change; m2 and
  // the new m4 are not among them.
  EXPECT_FALSE(r.authenticate("m1", "a"));
  EXPECT_EQ(r.machineByToken("a"), nullptr);
  EXPECT_FALSE(r.authenticate("m3", "c"));
  EXPECT_TRUE(r.authenticate("m3", "c2"));
  EXPECT_TRUE(r.authenticate("m4", "d"));
  EXPECT_EQ(r.byHost("one.localhost:7070"), t);  // the tunnel waits for its machine to come back
}

TEST(RegistryTest, Tokens) {
  // One token is the beginning of the other, so a lookup that compares prefixes would confuse the
  // machines.
  Registry r({{"m1", "secret"}, {"m2", "secret2"}}, "localhost", 80);
  EXPECT_EQ(r.machineByToken("secret")->id, "m1");
  EXPECT_EQ(r.machineByToken("secret2")->id, "m2");
  EXPECT_EQ(r.machineByToken("secre"), nullptr);
  EXPECT_EQ(r.machineByToken(""), nullptr);
  EXPECT_TRUE(r.authenticate("m1", "secret"));
  EXPECT_FALSE(r.authenticate("m1", "secret2"));
  EXPECT_FALSE(r.authenticate("m3", "secret"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  // The second view is two bytes long, with a NUL at its end. A comparison that stops at NUL would
  // call them equal.
  EXPECT_FALSE(constantTimeEqual("a", std::string_view("a\0", 2)));
  EXPECT_FALSE(constantTimeEqual("ab", "ac"));
  // Two digits for each byte.
  EXPECT_EQ(randomHex(32).size(), 64u);
  EXPECT_NE(randomHex(16), randomHex(16));
}

}  // namespace
}  // namespace ravesk::devserver
