// The control-plane client against a real HTTP server that records each request.
#include <gtest/gtest.h>

#include "controlplane/client.hpp"
#include "support/http_server.hpp"
#include "support/matchers.hpp"

namespace ravesk {
namespace {

using test::HttpReply;
using test::reply;

const Context kCtx = Context::background();

using Recorded = test::ReplyingServer;

// Assigning the headers replaces whatever reply() may have set, so JSON is the one content type
// sent.
HttpReply json(int status, std::string body) {
  auto r = reply(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST(ControlPlaneClient, RequestsAsSent) {
  Recorded r;
  // However many slashes end the base URL, the targets below stay the same; a slash left over
  // would show up as //v1/tunnels.
  for (const auto* slashes : {"", "/", "///"}) {
    const auto client = controlplane::NewClient(r.server.url() + slashes, "tok");

    // The server answers with whatever r.reply holds, so it is set before each call, and last() is
    // read after the call to see the request it caused.
    r.reply = json(201, R"({"id":"t1","host":"a.example","url":"https://a.example","status":"online"})");
    auto created = client.CreateTunnel(kCtx, {"m 1", 8080, ""});
    ASSERT_THAT(created, test::Succeeds());
    EXPECT_EQ(*created, (controlplane::Tunnel{"t1", "a.example", "https://a.example", "online"}));
    auto req = r.server.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/tunnels");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The empty subdomain is left out of the body instead of being sent as an empty string.
    EXPECT_EQ(req.body, R"({"machine_id":"m 1","local_port":8080})");
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));

    r.reply = json(200, "[]");
    ASSERT_TRUE(client.ListTunnels(kCtx, "m 1&x"));
    req = r.server.last();
    EXPECT_EQ(req.method, "GET");
    // In the query a space becomes + and & becomes %26. Unescaped, the & would end the machine ID
    // and start another parameter.
    EXPECT_EQ(req.target, "/v1/tunnels?machine_id=m+1%26x");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    // A GET has no body, so it must not declare a type for one.
    EXPECT_EQ(req.header("Content-Type"), std::nullopt);

    r.reply = reply(204, "");
    ASSERT_TRUE(client.DeleteTunnel(kCtx, "a/b c"));
    req = r.server.last();
    EXPECT_EQ(req.method, "DELETE");
    // Path escaping differs from the query's: the space becomes %20, and the slash becomes %2F so
    // that the ID stays a single path segment.
    EXPECT_EQ(req.target, "/v1/tunnels/a%2Fb%20c");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  }

  r.reply = json(201, "{}");
  // The client does not check its input: an empty token still sends the Authorization header, a
  // port of -1 goes out as it is, and a subdomain that is set does appear in the body.
  ASSERT_TRUE(controlplane::NewClient(r.server.url(), "").CreateTunnel(kCtx, {"", -1, "sub"}));
  EXPECT_EQ(r.server.last().header("Authorization"), "Bearer");
  EXPECT_EQ(r.server.last().body, R"({"machine_id":"","local_port":-1,"requested_subdomain":"sub"})");
}

TEST(ControlPlaneClient, Answers) {
  Recorded r;
  const auto client = controlplane::NewClient(r.server.url(), "tok");
  // Each reply is given to both CreateTunnel and ListTunnels, which expect an object and an array,
  // so one body can suit one call and fail the other.
  struct Case {
    HttpReply reply;
    std::string createError;  // empty: succeeds
    std::string listError;
    // A JSON null decodes to no list at all, which is kept apart from an empty one. The value is
    // not looked at in rows where listError is set.
    std::optional<std::size_t> listSize;  // nullopt: absent list
  };
  // The first row shows that text after the first JSON value is ignored here, whereas the
  // configuration loader rejects it. An empty body is an error for both calls, while null is an
  // error for neither.
  const Case cases[] = {
      {json(200, R"([{"id":"a","ID":"b","extra":{}},{}] trailing)"),
       "decode create tunnel response: cannot decode an array into a tunnel object", "", 2},
      {json(200, "null"), "", "", std::nullopt},
      {json(200, ""), "decode create tunnel response: unexpected EOF",
       "decode list tunnels response: unexpected EOF", 0},
      {json(200, R"({"id":5})"),
       "decode create tunnel response: field \"id\": cannot decode a number into a string",
       "decode list tunnels response: cannot decode an object into an array", 0},
      // A refusal is an error for create; list reads the body whatever the status.
      {json(401, R"({"error":"bad token"})"), "unexpected create tunnel status: 401",
       "decode list tunnels response: cannot decode an object into an array", 0},
      {json(500, "[]"), "unexpected create tunnel status: 500", "", 0},
  };
  for (const auto& c : cases) {
    r.reply = c.reply;
    auto created = client.CreateTunnel(kCtx, {"m", 1, ""});
    EXPECT_EQ(created ? "" : created.error().message(), c.createError) << c.reply.body;
    auto list = client.ListTunnels(kCtx, "m");
    EXPECT_EQ(list ? "" : list.error().message(), c.listError) << c.reply.body;
    if (list && c.listError.empty()) {
      EXPECT_EQ(list->has_value(), c.listSize.has_value()) << c.reply.body;
      // Two layers are unwrapped here: list is the result of the call, and *list is the optional
      // that is empty for null.
      if (*list && c.listSize) {
        EXPECT_EQ((*list)->size(), *c.listSize);
      }
    }
  }
  r.reply = json(200, R"([{"id":"a","ID":"b","Host":"h"}])");
  // Keys match in any letter case and the later one wins, so ID overrides id and the tunnel ends
  // up as b; Host fills the host field.
  EXPECT_EQ(client.ListTunnels(kCtx, "m")->value(), (std::vector<controlplane::Tunnel>{{"b", "h", "", ""}}));

  // Other success codes such as 200 and 202 are errors too; the call that succeeds in
  // RequestsAsSent is answered with 204.
  for (int status : {200, 202, 404}) {
    r.reply = reply(status, "{}");
    EXPECT_EQ(client.DeleteTunnel(kCtx, "x").error().message(),
              "unexpected delete tunnel status: " + std::to_string(status));
  }
}

// The errors stay as they are; what the service said rides along as their detail.
TEST(ControlPlaneClient, RefusalsCarryTheStatusAndTheServiceWords) {
  Recorded r;
  const auto client = controlplane::NewClient(r.server.url(), "tok");
  // An HTML page, as a proxy would send it, has no error field to quote. The expected detail is
  // therefore a fixed sentence, and none of the markup reaches the user.
  HttpReply gateway = reply(502, "<html><center>502 Bad Gateway</center></html>");
  gateway.headers = {{"Content-Type", "text/html"}};
  struct Case {
    HttpReply reply;
    std::string detail;
  };
  const Case cases[] = {
      {json(401, R"({"error":"invalid token"})"), "the service answered 401 Unauthorized: invalid token"},
      {json(429, R"({"error":"too many failed logins from this address; try again in 60s"})"),
       "the service answered 429 Too Many Requests: too many failed logins from this address; try again in "
       "60s"},
      {gateway, "502 Bad Gateway from a proxy in front of the service: the service may be down"},
  };
  // The three calls word their message differently, since list reports the failed decoding and the
  // others the status, but all must carry the same detail.
  for (const auto& c : cases) {
    r.reply = c.reply;
    const auto status = std::to_string(c.reply.status);
    auto created = client.CreateTunnel(kCtx, {"m", 1, ""});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "unexpected create tunnel status: " + status);
    EXPECT_EQ(created.error().detail(), c.detail);
    auto list = client.ListTunnels(kCtx, "m");
    ASSERT_FALSE(list);
    // Only the start is compared, because the rest depends on the body: the JSON refusals are
    // objects where an array belongs, and the gateway's page is not JSON.
    EXPECT_TRUE(list.error().message().starts_with("decode list tunnels response: "))
        << list.error().message();
    EXPECT_EQ(list.error().detail(), c.detail);
    auto deleted = client.DeleteTunnel(kCtx, "x");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "unexpected delete tunnel status: " + status);
    EXPECT_EQ(deleted.error().detail(), c.detail);
  }
  // A success that does not decode is no refusal, and an unexpected success status says nothing more.
  r.reply = json(200, R"({"id":5})");
  // Both replies here have status 200, so although the calls fail there is no refusal to explain
  // and the detail stays empty.
  EXPECT_EQ(client.ListTunnels(kCtx, "m").error().detail(), "");
  r.reply = reply(200, "{}");
  EXPECT_EQ(client.DeleteTunnel(kCtx, "x").error().detail(), "");
}

TEST(ControlPlaneClient, TransportAndBuildErrors) {
  // Without a base the URL is just /v1/tunnels. Building the request succeeds and sending it
  // fails, as the "send" prefix shows; the text that follows the prefix is left open.
  const auto empty = controlplane::NewClient("", "tok");
  EXPECT_TRUE(empty.CreateTunnel(kCtx, {}).error().message().starts_with(
      "send create tunnel request: Post \"/v1/tunnels\": "));
  EXPECT_TRUE(empty.ListTunnels(kCtx, "m").error().message().starts_with("send list tunnels request: Get "));
  EXPECT_TRUE(
      empty.DeleteTunnel(kCtx, "x").error().message().starts_with("send delete tunnel request: Delete "));

  // Relies on nothing listening on port 9 of the loopback address. The full message is compared,
  // including the URL with its query.
  const auto refused = controlplane::NewClient("http://127.0.0.1:9", "tok");
  EXPECT_EQ(
      refused.ListTunnels(kCtx, "m1").error().message(),
      "send list tunnels request: Get \"http://127.0.0.1:9/v1/tunnels?machine_id=m1\": connection refused");

  // The control character is caught while the URL is parsed, so the error says "build" and nothing
  // is sent. The message shows it as the visible text \x01, which keeps the raw byte off the
  // user's terminal and out of logs.
  const auto bad = controlplane::NewClient("http://x\x01y", "tok");
  EXPECT_EQ(
      bad.DeleteTunnel(kCtx, "x").error().message(),
      "build delete tunnel request: parse \"http://x\\x01y/v1/tunnels/x\": invalid control character in URL");
}

}  // namespace
}  // namespace ravesk
