// The local-agent client against a real HTTP server that records each request.
#include <gtest/gtest.h>

#include "localagent/client.hpp"
#include "support/http_server.hpp"

namespace ravesk {
namespace {

using test::reply;

// Shared by every call below; a background context never fires, so no request here ends by
// cancellation.
const Context kCtx = Context::background();

using Recorded = test::ReplyingServer;

TEST(LocalAgentClient, RequestsAndStatuses) {
  Recorded r;
  // The base URL ends in two slashes, yet the targets below start with a single one, so the client
  // has to trim the whole run before it appends its path.
  const auto client = localagent::NewClient(r.server.url() + "//");

  r.reply = reply(200, "anything");
  ASSERT_TRUE(client.Status(kCtx));
  EXPECT_EQ(r.server.last().method, "GET");
  EXPECT_EQ(r.server.last().target, "/local/status");

  r.reply = reply(201, "");
  // Empty strings are still sent: the body must hold both keys, not an empty object.
  ASSERT_TRUE(client.AddTunnel(kCtx, {"", ""}));
  auto req = r.server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/local/tunnels");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"host":"","target":""})");

  r.reply = reply(204, "");
  // The host is one path segment, so its slash and question mark must arrive as %2F and %3F;
  // unescaped, "?c" would become a query.
  ASSERT_TRUE(client.RemoveTunnel(kCtx, "a/b?c"));
  EXPECT_EQ(r.server.last().method, "DELETE");
  EXPECT_EQ(r.server.last().target, "/local/tunnels/a%2Fb%3Fc");

  // Each call accepts its own status: 200 satisfies Status but not AddTunnel, which wants 201, or
  // RemoveTunnel, which wants 204.
  r.reply = reply(200, "");
  EXPECT_EQ(client.AddTunnel(kCtx, {"h", "t"}).error().message(), "unexpected add tunnel status: 200");
  EXPECT_EQ(client.RemoveTunnel(kCtx, "h").error().message(), "unexpected remove tunnel status: 200");
  r.reply = reply(404, "404 page not found\n");
  EXPECT_EQ(client.Status(kCtx).error().message(), "unexpected status response: 404");

  const auto down = localagent::NewClient("http://127.0.0.1:9");
  EXPECT_EQ(down.Status(kCtx).error().message(),
            "send status request: Get \"http://127.0.0.1:9/local/status\": connection refused");
}

}  // namespace
}  // namespace ravesk
