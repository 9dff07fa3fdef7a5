// Curl commands run by /bin/sh against a real HTTP server, which checks what arrived.
#include "inspector/curl_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "inspector/body_ring.hpp"
#include "inspector/exchange_view.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace ravesk::inspector {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// Each command runs under /bin/sh (dash here) against a server that records what came.
TEST(CurlCommand, SendsTheRecordedRequestUnderAPosixShell) {
  const std::string answerText = "the decoded answer\n";
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/gz") {
      HttpReply reply = test::reply(200, test::gzipped(answerText));
      reply.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}};
      return reply;
    }
    return test::reply(200, "ok");
  });
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\\x94'\"$(id)";

  const struct {
    const char* what;
    std::string method, path, query;
    protocol::HeaderMap headers;
    std::string body;
    std::string target;          // as the server should see it
    std::string typeSeen = "-";  // the Content-Type the server should see; "-": not checked, "": none
    std::string out = "ok";      // what curl should print
  } cases[] = {
      {"HEAD", "HEAD", "/h", "", {}, "", "/h", "-", ""},
      {"binary body", "POST", "/up", "", {{"Content-Type", {"application/octet-stream"}}}, binary, "/up"},
      {"body that names a file", "POST", "/f", "", {}, "@/etc/hostname", "/f", ""},
      {"text body with quotes and lines",
       "PUT",
       "/t",
       "",
       {{"Content-Type", {"text/plain"}}},
       "it's \"$HOME\" `id`\n\tline 2 \\\n",
       "/t",
       "text/plain"},
      {"carriage returns", "POST", "/crlf", "", {}, "a\r\nb\r\n", "/crlf"},
      {"gzip answer",
       "GET",
       "/gz",
       "",
       {{"Accept-Encoding", {"gzip, deflate, br, zstd"}}},
       "",
       "/gz",
       "-",
       answerText},
      {"escaped path, brackets and dots",
       "GET",
       "/a/../echo?x=1",
       "q[]=1&r={2}",
       {},
       "",
       "/a/../echo%3Fx=1?q[]=1&r={2}"},
      {"DELETE without a body", "DELETE", "/d", "", {}, "", "/d"},
      {"GET with a body", "GET", "/g", "", {}, "x=1", "/g"},
  };
  for (const auto& c : cases) {
    Exchange x;
    x.method = c.method;
    x.path = c.path;
    x.query = c.query;
    x.requestHeaders = c.headers;
    x.requestHeaders["Host"] = {"app.example.test"};
    x.requestHeaders["X-Quoted"] = {"it's \"q\" $HOME `x` \\"};
    x.requestHeaders["X-Empty"] = {""};
    x.requestBody = keepBody(std::string_view(c.body));
    const auto made = curlCommand(x, x.requestHeaders, server.url() + escapedTarget(x));
    ASSERT_TRUE(made) << c.what << ": " << made.error().message();
    const auto& cmd = *made;
    const auto before = server.received();
    test::ProcessSpec sh;
    sh.argv = {"/bin/sh", "-c", cmd};
    const auto run = test::runProcess(sh, std::chrono::seconds(10));
    ASSERT_EQ(run.exitCode, 0) << c.what << "\n" << cmd << "\n" << run.err;
    ASSERT_EQ(server.received(), before + 1) << c.what;
    const auto seen = server.last();
    EXPECT_EQ(seen.method, c.method) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.target, c.target) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.body, c.body) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.header("X-Quoted"), "it's \"q\" $HOME `x` \\") << c.what;
    EXPECT_EQ(seen.header("X-Empty"), "") << c.what;
    if (c.typeSeen != "-") {
      EXPECT_EQ(seen.header("Content-Type").value_or(""), c.typeSeen) << c.what;
    }
    if (c.method != "HEAD") {
      EXPECT_EQ(run.out, c.out) << c.what;
    }
  }
}

// A body past the first bytes kept in memory is sent whole from the disk ring; one that was not kept
// whole (no ring, or its rest written over by newer bodies) is refused, never sent as its prefix.
TEST(CurlCommand, SendsAWholeBodyFromDiskAndRefusesAPrefix) {
  HttpServer server([](const HttpRequest&) { return test::reply(200, "ok"); });
  std::string upload(3u << 20, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 7919) >> 5);
  const auto record = [&](std::string_view body, const std::shared_ptr<BodyRing>& ring) {
    Exchange x;
    x.method = "POST";
    x.path = "/upload";
    x.requestHeaders["Content-Type"] = {"multipart/form-data; boundary=x"};
    // In pieces, as a streamed upload reaches the recorder.
    BodyKeeper keeper(ring);
    for (std::size_t at = 0; at < body.size(); at += 48 << 10) keeper.add(body.substr(at, 48 << 10));
    x.requestBody = keeper.take();
    return x;
  };

  const auto ring = std::make_shared<BodyRing>(4u << 20);
  const auto old = record(upload, ring);
  const auto whole = curlCommand(old, old.requestHeaders, server.url() + "/upload");
  ASSERT_TRUE(whole) << whole.error().message();
  // Read by the shell as a pasted command is: no single argument may be this long.
  test::ProcessSpec sh;
  sh.argv = {"/bin/sh", "-s"};
  sh.stdin = *whole;
  const auto run = test::runProcess(sh, std::chrono::seconds(30));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(server.last().body == upload) << "the server got " << server.last().body.size() << " bytes";

  // A second upload wraps the ring: the first one's rest is gone, the second is whole.
  std::string second = upload;
  std::reverse(second.begin(), second.end());
  const auto fresh = record(second, ring);
  EXPECT_FALSE(keptWhole(old.requestBody));
  EXPECT_TRUE(keptWhole(fresh.requestBody));
  const auto refused = curlCommand(old, old.requestHeaders, server.url() + "/upload");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "the request cannot be copied as curl: only 65536 of its 3145728 body bytes were kept: the rest on "
      "disk was written over by newer bodies");
  const auto again = wholeBody(fresh.requestBody);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == second);

  const auto noRing = record(upload, nullptr);
  const auto prefixOnly = curlCommand(noRing, noRing.requestHeaders, server.url() + "/upload");
  ASSERT_FALSE(prefixOnly);
  EXPECT_EQ(prefixOnly.error().message(),
            "the request cannot be copied as curl: only 65536 of its 3145728 body bytes were kept");
}

}  // namespace
}  // namespace ravesk::inspector
