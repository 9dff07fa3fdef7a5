/*
 * Forwards visitors' requests to small HTTP servers on the loopback interface and checks both what
 * reached the local service and what came back. A test builds a request with relayed(), passes it
 * to forwardRequest or forwardBounded together with the server's URL, then compares the server's
 * record and the returned answer. forwardRequest reports a failure as an error; forwardBounded
 * applies a time and a body limit and turns failures into answers of the agent's own, with an
 * outcome and a cause beside them. The later tests give it an AnswerStream as well, with a service
 * that sends its answer in timed pieces.
 */
#include "embeddedagent/forward.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/product.hpp"
#include "support/env.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/listener.hpp"
#include "support/matchers.hpp"

namespace ravesk::embeddedagent {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id and the host are fixed because tests look for them later: "req-1" has to come back in the
// answer, and public.example.test must appear in a rewritten Location but not in the Host header
// sent.
protocol::HTTPRequest relayed(std::string method, std::string path, std::string query = {},
                              protocol::HeaderMap headers = {}, std::string body = {}) {
  protocol::HTTPRequest r;
  r.RequestID = "req-1";
  r.Host = "public.example.test";
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Query = std::move(query);
  r.Headers = std::move(headers);
  r.Body = std::move(body);
  return r;
}

HttpReply ok(const HttpRequest&) { return test::textReply(200, "ok"); }

class ForwardTest : public ::testing::Test {
 protected:
  // Held for the whole of each test: curl takes proxies from environment variables, and a proxy
  // would stand between the client and the test servers.
  test::NoProxyEnv env_;
  Context ctx_ = Context::background();
};

// The relayed path counts as decoded text and is escaped exactly once, whatever it looks like. The
// query counts as raw and is copied byte for byte up to a "#".
TEST_F(ForwardTest, RequestLineCarriesTheEscapedPathAndTheRawQuery) {
  struct Case {
    std::string targetSuffix, path, query, wantTarget;
  };
  // In "/what?x#y" both marks belong to the path, so they become %3F and %23 and cannot start a
  // query or a fragment. Bytes outside ASCII are escaped one by one, and dot segments are left for
  // the local service to interpret.
  const Case cases[] = {
      {"", "/a/b", "", "/a/b"},
      {"/base/dir?tq=1", "/p", "", "/p"},  // the target's own path and query are dropped
      {"", "", "", "/"},
      {"", "no-lead", "", "/no-lead"},
      {"", "/a b", "", "/a%20b"},
      {"", "/100%", "", "/100%25"},
      {"", "/a%20b", "", "/a%2520b"},  // already escaped: escaped again
      {"", "/what?x#y", "", "/what%3Fx%23y"},
      {"", "/./a/../b", "", "/./a/../b"},
      {"", "/\xc3\xbc", "", "/%C3%BC"},
      {"", "/$&+,/:;=@-_.~", "", "/$&+,/:;=@-_.~"},
      {"", "/q", "a=1&b=%zz&c=\xc3\xbc", "/q?a=1&b=%zz&c=\xc3\xbc"},
      {"", "/q", "a#b", "/q?a"},  // a "#" ends the query
  };
  HttpServer server(ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " ? " + c.query);
    auto resp = forwardRequest(ctx_, server.url() + c.targetSuffix, relayed("GET", c.path, c.query));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->RequestID, "req-1");
    EXPECT_EQ(server.last().target, c.wantTarget);
    // The raw request line is compared too, which also pins the HTTP version.
    EXPECT_THAT(server.last().head, StartsWith("GET " + c.wantTarget + " HTTP/1.1\r\n"));
  }
}

// An empty method means GET. Any other is sent with its letter case kept, known to HTTP or not,
// because methods are case-sensitive.
TEST_F(ForwardTest, MethodIsSentAsRelayed) {
  HttpServer server(ok);
  for (const auto& [method, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "GET"}, {"get", "get"}, {"PoSt", "PoSt"}, {"PURGE", "PURGE"}, {"DELETE", "DELETE"}}) {
    auto resp = forwardRequest(ctx_, server.url(), relayed(method, "/m"));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(server.last().method, want);
  }
}

// The prefix of the message tells which stage refused: parsing the target, building the request,
// or forwarding it.
TEST_F(ForwardTest, BadTargetOrRequestFailsBeforeAnythingIsSent) {
  HttpServer server(ok);
  const std::string base = server.url();
  struct Case {
    std::string target;
    protocol::HTTPRequest req;
    std::string wantPrefix;
  };
  // A target without a scheme, with a bad port, a bad escape or a control byte fails at parsing. A
  // method that is no HTTP token, or a control byte in the query, fails at building. Unsupported
  // schemes and bad header names or values fail at forwarding; a value with a line break would
  // otherwise add a header line of its own.
  const Case cases[] = {
      {"http://127.0.0.1:abc", relayed("GET", "/"), "parse target: "},
      {"http://127.0.0.1/%zz", relayed("GET", "/"), "parse target: "},
      {"127.0.0.1:8080", relayed("GET", "/"), "parse target: "},
      {"http://127.0.0.1\x01", relayed("GET", "/"), "parse target: "},
      {base, relayed("GE T", "/"), "build request: "},
      {base, relayed("GET(", "/"), "build request: "},
      {base, relayed("GET", "/", "a\x01"), "build request: "},
      {"file:///etc/hostname", relayed("GET", "/"), "forward request: "},
      {"ftp://127.0.0.1:" + std::to_string(server.port()), relayed("GET", "/"), "forward request: "},
      {base, relayed("GET", "/", "", {{"Bad Name", {"x"}}}), "forward request: "},
      {base, relayed("GET", "/", "", {{"X-Split", {"a\r\nInjected: 1"}}}), "forward request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = forwardRequest(ctx_, c.target, c.req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith(c.wantPrefix));
    ASSERT_NE(resp.error().cause(), nullptr);  // the cause stays attached
  }
  EXPECT_EQ(server.requests().size(), 0u);
  // Not even a connection was opened, though the ftp case points at this server's port.
  EXPECT_EQ(server.connections(), 0u);

  auto scheme = forwardRequest(ctx_, "file:///etc/hostname", relayed("GET", "/"));
  // The URL in the message is the one built for the request: the target's own path is gone and the
  // relayed "/" stands in its place.
  EXPECT_EQ(scheme.error().message(),
            "forward request: Get \"file:///\": unsupported protocol scheme \"file\"");
}

TEST_F(ForwardTest, HostIsTheTargetsAndTheRelayedOneIsNeverSent) {
  HttpServer server(ok);
  const std::string port = std::to_string(server.port());
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {server.url(), "127.0.0.1:" + port}, {"http://localhost:" + port, "localhost:" + port}}) {
    auto resp = forwardRequest(ctx_, target, relayed("GET", "/", "", {{"Host", {"public.example.test"}}}));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(server.last().count("Host"), 1u);
    EXPECT_EQ(server.last().header("Host"), want);
  }
}

// The length is worked out from the body in hand: "hello" relayed with Content-Length 99 goes out
// with 5. An empty body is announced as 0 only for POST, PUT and PATCH in capitals, so "post"
// sends no length.
TEST_F(ForwardTest, ContentLengthIsTheClientsOwnAndNeverChunked) {
  struct Case {
    std::string method, body;
    protocol::HeaderMap headers;
    // No value means that the header must be absent, which differs from a length of "0".
    std::optional<std::string> wantLength;
  };
  const Case cases[] = {
      {"POST", "", {}, "0"},
      {"PUT", "", {}, "0"},
      {"PATCH", "", {}, "0"},
      {"post", "", {}, std::nullopt},
      {"GET", "", {}, std::nullopt},
      {"DELETE", "", {}, std::nullopt},
      {"GET", "abc", {}, "3"},
      {"POST", "hello", {{"Content-Length", {"99"}}, {"Transfer-Encoding", {"chunked"}}}, "5"},
      {"DELETE", "x", {{"Trailer", {"X-T"}}, {"content-length", {"7"}}}, "1"},
  };
  HttpServer server(ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    auto resp = forwardRequest(ctx_, server.url(), relayed(c.method, "/u", "", c.headers, c.body));
    ASSERT_THAT(resp, test::Succeeds());
    const auto seen = server.last();
    EXPECT_EQ(seen.header("Content-Length"), c.wantLength);
    // The visitor's own length must not remain beside the new one, even when its name came in
    // lower case; two lengths that disagree make the end of the body ambiguous.
    EXPECT_LE(seen.count("Content-Length"), 1u);
    // The body has already been gathered, so the visitor's chunked framing no longer describes how
    // it is sent.
    EXPECT_EQ(seen.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(seen.count("Trailer"), 0u);
    EXPECT_FALSE(seen.chunked);
    EXPECT_EQ(seen.body, c.body);
    // curl's own additions for a POST body stay out.
    EXPECT_EQ(seen.count("Content-Type"), 0u);
    EXPECT_EQ(seen.count("Expect"), 0u);
  }
}

TEST_F(ForwardTest, LargeBodyGoesWithoutExpectUnlessRelayed) {
  HttpServer server(ok);
  // Three MiB, a size at which curl by itself would add "Expect: 100-continue" and wait for an
  // interim answer.
  const std::string big(3 << 20, 'b');
  ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed("POST", "/big", "", {}, big)));
  EXPECT_EQ(server.last().count("Expect"), 0u);
  EXPECT_EQ(server.last().body.size(), big.size());

  ASSERT_TRUE(
      forwardRequest(ctx_, server.url(), relayed("PUT", "/big", "", {{"Expect", {"100-continue"}}}, big)));
  // Here the header goes out because the visitor sent it, and the body still has to arrive
  // complete.
  EXPECT_EQ(server.last().header("Expect"), "100-continue");
  EXPECT_EQ(server.last().body, big);
}

// Names keep the letter case in which they were relayed. Two values give two lines in their order,
// and a name with an empty list of values gives no line.
TEST_F(ForwardTest, RelayedHeadersAreWrittenUnderTheirNamesOneLinePerValue) {
  HttpServer server(ok);
  const protocol::HeaderMap headers = {
      {"X-lower-case", {"a", "b"}},
      {"x-UPPER", {"c"}},
      {"Empty", {""}},
      {"Padded", {"  v  "}},
      {"Authorization", {"Bearer "}},
      {"Nothing", {}},
      {"Connection", {"Upgrade"}},
      {"Upgrade", {"websocket"}},
  };
  ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed("GET", "/h", "", headers)));
  const auto seen = server.last();
  EXPECT_THAT(seen.head, HasSubstr("\r\nX-lower-case: a\r\nX-lower-case: b\r\n"));
  EXPECT_THAT(seen.head, HasSubstr("\r\nx-UPPER: c\r\n"));
  EXPECT_EQ(seen.count("Empty"), 1u);
  // Present with an empty value, as relayed, instead of dropped.
  EXPECT_EQ(seen.header("Empty"), "");
  // Blanks around a value are trimmed: "  v  " is sent as "v", and "Bearer " loses its last space.
  EXPECT_THAT(seen.head, HasSubstr("\r\nPadded: v\r\n"));
  EXPECT_THAT(seen.head, HasSubstr("\r\nAuthorization: Bearer\r\n"));
  EXPECT_EQ(seen.count("Nothing"), 0u);
  EXPECT_EQ(seen.header("Upgrade"), "websocket");  // relayed like any other header
  EXPECT_EQ(seen.count("Accept"), 0u);             // curl's "Accept: */*" stays out
}

TEST_F(ForwardTest, PlainGetSendsExactlyHostUserAgentAndAcceptEncoding) {
  HttpServer server(ok);
  ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed("GET", "/x")));
  // The whole head is compared, so an extra header, a changed order or different spacing fails the
  // test.
  EXPECT_EQ(server.last().head, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nUser-Agent: " + std::string(ravesk::productToken()) +
                                    "\r\nAccept-Encoding: gzip\r\n\r\n");
}

// The agent's own User-Agent is used only when none was relayed; of two relayed ones the first
// wins, and an empty one means sending none. Gzip is requested only when the visitor named no
// encoding and no range and the method is not HEAD, since part of a gzip body cannot be decoded
// alone and HEAD has no body.
TEST_F(ForwardTest, UserAgentAndAcceptEncodingRules) {
  struct Case {
    std::string method;
    protocol::HeaderMap headers;
    std::optional<std::string> wantAgent, wantEncoding;
  };
  const Case cases[] = {
      {"GET", {}, std::string(ravesk::productToken()), "gzip"},
      {"GET", {{"User-Agent", {"first", "second"}}}, "first", "gzip"},
      {"GET", {{"User-Agent", {""}}}, std::nullopt, "gzip"},
      {"GET", {{"Range", {"bytes=0-1"}}}, std::string(ravesk::productToken()), std::nullopt},
      {"HEAD", {}, std::string(ravesk::productToken()), std::nullopt},
      {"GET", {{"Accept-Encoding", {"br"}}}, std::string(ravesk::productToken()), "br"},
  };
  HttpServer server(ok);
  for (const auto& c : cases) {
    ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed(c.method, "/ua", "", c.headers)));
    const auto seen = server.last();
    EXPECT_EQ(seen.header("User-Agent"), c.wantAgent);
    EXPECT_LE(seen.count("User-Agent"), 1u);
    EXPECT_EQ(seen.header("Accept-Encoding"), c.wantEncoding);
    EXPECT_LE(seen.count("Accept-Encoding"), 1u);
  }
}

// What a bounded forwarding says it sent is, line for line, what the local service received: the
// target's Host in place of the public one, the added Accept-Encoding, the visitor's framing
// replaced by the agent's own, an event stream's identity encoding.
TEST_F(ForwardTest, SentHeadersAreWhatTheLocalServiceReceived) {
  struct Case {
    std::string method, body;
    protocol::HeaderMap headers;
  };
  const Case cases[] = {
      {"GET", "", {{"Host", {"public.example.test"}}, {"Authorization", {"Basic YTpi"}}}},
      {"POST",
       "a=b",
       {{"Content-Length", {"99"}}, {"Transfer-Encoding", {"chunked"}}, {"X-Two", {"1", "2"}}}},
      {"POST", "", {{"User-Agent", {"curl/8"}}}},
      {"HEAD", "", {}},
      {"GET", "", {{"Accept", {"text/event-stream"}}, {"Accept-Encoding", {"br"}}}},
      {"GET", "", {{"Range", {"bytes=0-1"}}}},
  };
  HttpServer server(ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + ::testing::PrintToString(c.headers));
    // The headers of a case go to forwardBounded as relayed, framing and Host included, so that
    // the returned list has to show what became of them.
    const auto f =
        forwardBounded(ctx_, server.url(), relayed(c.method, "/s", "", c.headers, c.body), Limits{});
    ASSERT_EQ(f.response.Status, 200);
    // Checked before the value is read below, since a request that was not sent has no such list.
    ASSERT_TRUE(f.sentHeaders);
    const auto seen = server.last();
    EXPECT_EQ(*f.sentHeaders, seen.headers);
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  }
  // Nothing goes out for a body over the limit.
  const auto refused =
      forwardBounded(ctx_, server.url(), relayed("POST", "/s", "", {}, "xx"), Limits{.maxBody = 1});
  EXPECT_EQ(refused.response.Status, 413);
  EXPECT_FALSE(refused.sentHeaders);
}

// Decoding depends on who asked for gzip, not on the answer alone: the server replies the same
// both times, and only the request's Accept-Encoding differs.
TEST_F(ForwardTest, GzipIsUndoneOnlyWhenTheClientAskedForIt) {
  const std::string plain = "hello, compressed world\n";
  const std::string packed = test::gzipped(plain);
  HttpServer server([&](const HttpRequest&) {
    HttpReply r;
    // The coding is in capitals because its name has to match in any case.
    r.headers = {
        {"Content-Encoding", "GZIP"}, {"Content-Length", std::to_string(packed.size())}, {"X-Kept", "1"}};
    r.body = packed;
    return r;
  });
  auto decoded = forwardRequest(ctx_, server.url(), relayed("GET", "/z"));
  ASSERT_THAT(decoded, test::Succeeds());
  EXPECT_EQ(decoded->Body, plain);
  // The coding and the length described the packed bytes, so both are dropped with them; unrelated
  // headers such as X-Kept stay.
  EXPECT_FALSE(decoded->Headers.contains("Content-Encoding"));
  EXPECT_FALSE(decoded->Headers.contains("Content-Length"));
  EXPECT_EQ(decoded->Headers["X-Kept"], std::vector<std::string>{"1"});

  // The visitor accepts gzip itself, so the packed bytes, their length and the coding's original
  // spelling pass through.
  auto raw = forwardRequest(ctx_, server.url(), relayed("GET", "/z", "", {{"Accept-Encoding", {"gzip"}}}));
  ASSERT_THAT(raw, test::Succeeds());
  EXPECT_EQ(raw->Body, packed);
  EXPECT_EQ(raw->Headers["Content-Encoding"], std::vector<std::string>{"GZIP"});
  EXPECT_EQ(raw->Headers["Content-Length"], std::vector<std::string>{std::to_string(packed.size())});
}

TEST_F(ForwardTest, OtherContentEncodingsComeBackAsSent) {
  // curl would decode deflate by itself; only gzip, which we asked for, is ours to undo.
  const std::string body = "x\x9c\xcbH\xcd\xc9\xc9\x07\x00\x06,\x02\x15";  // zlib("hello")
  HttpServer server([&](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"Content-Encoding", "deflate"}};
    r.body = body;
    return r;
  });
  auto resp = forwardRequest(ctx_, server.url(), relayed("GET", "/d"));
  ASSERT_THAT(resp, test::Succeeds());
  // The bytes return still packed, with the header that tells the visitor how to unpack them.
  EXPECT_EQ(resp->Body, body);
  EXPECT_EQ(resp->Headers["Content-Encoding"], std::vector<std::string>{"deflate"});
}

// The status line has already arrived in each case, yet the whole exchange fails, so a partial
// body is not returned as if it were complete.
TEST_F(ForwardTest, BrokenBodiesFailAsReadResponseBody) {
  const std::string packed = test::gzipped(std::string(10000, 'a'));
  struct Case {
    std::string name, raw, wantMessage;
  };
  // The last three break off in different layers: inside the gzip data, after 9 of 100 announced
  // bytes, and after 3 of the 16 bytes (hexadecimal 10) that a chunk promised. They share one
  // message; bytes that are not gzip have their own.
  const Case cases[] = {
      {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip!!!!",
       "read response body: gzip: incorrect header check"},
      {"truncated gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() / 2),
       "read response body: unexpected EOF"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       "read response body: unexpected EOF"},
      {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "read response body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) {
      HttpReply r;
      r.raw = c.raw;
      // Closing ends the data. The truncated gzip answer has no length, so only the unfinished
      // gzip stream shows that something is lacking.
      r.close = true;
      return r;
    });
    auto resp = forwardRequest(ctx_, server.url(), relayed("GET", "/b"));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.wantMessage);
  }
}

TEST_F(ForwardTest, RedirectsGoBackToTheVisitorAsTheyCame) {
  // Exactly one request reaches the local service; the answer keeps its status, every header line
  // in order (each cookie of a login included) and its body, and the Location stays as it was
  // unless it names the local service itself.
  struct Case {
    std::string method;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"POST", 302, "/home"},
      {"GET", 301, "/admin/"},
      {"POST", 303, "/done?x=1"},
      {"POST", 307, "/again"},
      {"PUT", 308, "/moved"},
      {"GET", 302, "/loop"},
      {"HEAD", 302, "/head"},
      {"GET", 302, "file:///etc/hostname"},
      {"GET", 302, "http://127.0.0.1:notaport/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.location);
    HttpServer server([&](const HttpRequest&) {
      HttpReply r = test::textReply(c.status, "see elsewhere");
      // Appended as separate lines, so the two cookies below must come back as two values in this
      // order, not joined or reduced to the last.
      r.headers.emplace_back("Location", c.location);
      r.headers.emplace_back("Set-Cookie", "session=abc; Path=/; HttpOnly");
      r.headers.emplace_back("Set-Cookie", "flash=welcome");
      return r;
    });
    auto resp = forwardRequest(ctx_, server.url(), relayed(c.method, "/from", "", {}, "user=a&pw=b"));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(resp->Status, c.status);
    EXPECT_EQ(resp->Headers["Location"], std::vector<std::string>{c.location});
    EXPECT_EQ(resp->Headers["Set-Cookie"],
              (std::vector<std::string>{"session=abc; Path=/; HttpOnly", "flash=welcome"}));
    // HEAD answers carry no body, even though the handler supplies the same text for it.
    EXPECT_EQ(resp->Body, c.method == "HEAD" ? "" : "see elsewhere");
    // A followed redirect would show up as a second request here. The file: and bad-port locations
    // would make following fail instead.
    EXPECT_EQ(server.requests().size(), 1u);
    // The connection stays usable: the redirect's body was read to its end.
    ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed("GET", "/next")));
    // Still one connection after the second request. Unread bytes of the redirect would have
    // forced a new one.
    EXPECT_EQ(server.connections(), 1u);
  }
}

// A Location is rewritten only if its scheme and port equal the target's and its host is a
// loopback name or address. Scheme and authority then give way to "//" and the public host, and a
// browser fills in the scheme of the page it is on.
TEST_F(ForwardTest, LocationOnTheLocalOriginBecomesSchemeRelativeOnThePublicHost) {
  HttpServer other(ok);  // another service on this machine: never asked for anything
  const std::string port = "3000";
  const std::string target = "http://127.0.0.1:" + port;
  const std::string pub = "app.tunnel.example:8443";
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/x", "//" + pub + "/x"},
      {"http://localhost:3000/a/b?c=d#e", "//" + pub + "/a/b?c=d#e"},
      {"HTTP://LocalHost:3000/x", "//" + pub + "/x"},
      {"http://[::1]:3000/x", "//" + pub + "/x"},
      {"http://127.0.0.1:3000", "//" + pub},
      {"http://127.0.0.1:3000?q", "//" + pub + "?q"},
      {"https://elsewhere.example/x", "https://elsewhere.example/x"},
      {"https://127.0.0.1:3000/x", "https://127.0.0.1:3000/x"},  // not the scheme the app was called with
      {other.url() + "/secret", other.url() + "/secret"},        // another local port
      {"http://127.0.0.1/x", "http://127.0.0.1/x"},
      {"http://127.0.0.1:30000/x", "http://127.0.0.1:30000/x"},
      {"http://user@127.0.0.1:3000/x", "http://user@127.0.0.1:3000/x"},
      // Any loopback spelling the agent accepts names this machine; shorthands are left alone.
      {"http://127.0.0.2:3000/x", "//" + pub + "/x"},
      {"http://LOCALHOST.:3000/x", "//" + pub + "/x"},
      {"http://[0:0::1]:3000/x", "//" + pub + "/x"},
      {"http://127.1:3000/x", "http://127.1:3000/x"},
      {"http://localhost.evil.example:3000/x", "http://localhost.evil.example:3000/x"},
      {"/relative", "/relative"},
      {"//127.0.0.1:3000/x", "//127.0.0.1:3000/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicLocation(c.location, target, pub), c.want) << c.location;
  }
  // With no public host there is nothing to put in its place, so the location is left alone.
  EXPECT_EQ(publicLocation("http://127.0.0.1:3000/x", target, ""), "http://127.0.0.1:3000/x");
  // The ports agree, as a target without one means 80 for http, but api.local is not a loopback
  // name.
  EXPECT_EQ(publicLocation("http://api.local:80/x", "http://localhost", pub), "http://api.local:80/x");
  // Port 443 is the default for https, so the location without a port and the target with one name
  // the same origin.
  EXPECT_EQ(publicLocation("https://localhost/x", "https://localhost:443", pub), "//" + pub + "/x");

  // And through forwarding, with the relayed Host as the public host.
  HttpServer app([&](const HttpRequest& req) {
    // The app's port arrives in the X-Port header of the request, so the handler need not refer to
    // the server it is being passed to.
    HttpReply r = test::textReply(302, "");
    r.headers.emplace_back("Location", req.target == "/in"
                                           ? "http://localhost:" + req.header("X-Port").value_or("") + "/home"
                                           : other.url() + "/secret");
    return r;
  });
  auto in =
      forwardRequest(ctx_, app.url(), relayed("GET", "/in", "", {{"X-Port", {std::to_string(app.port())}}}));
  ASSERT_THAT(in, test::Succeeds());
  // The public host is the Host that relayed() sets, and the port of the local service is gone
  // with the rest of its authority.
  EXPECT_EQ(in->Headers["Location"], std::vector<std::string>{"//public.example.test/home"});
  auto out = forwardRequest(ctx_, app.url(), relayed("GET", "/out"));
  ASSERT_THAT(out, test::Succeeds());
  EXPECT_EQ(out->Headers["Location"], std::vector<std::string>{other.url() + "/secret"});
  // Its URL was only passed back to the visitor, not visited.
  EXPECT_EQ(other.requests().size(), 0u);
}

// The length of a HEAD answer says what a GET would return. Waiting for those 1234 bytes would
// hang, and dropping the header would lose what the visitor asked for.
TEST_F(ForwardTest, HeadAnswerHasNoBodyButKeepsItsHeaders) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.headers = {{"Content-Length", "1234"}, {"X-Head", "yes"}};
    return r;
  });
  auto resp = forwardRequest(ctx_, server.url(), relayed("HEAD", "/file"));
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->Status, 200);
  EXPECT_TRUE(resp->Body.empty());
  EXPECT_EQ(resp->Headers["Content-Length"], std::vector<std::string>{"1234"});
  EXPECT_EQ(resp->Headers["X-Head"], std::vector<std::string>{"yes"});
}

// Header names come back with each word capitalised, and values of repeated lines are gathered
// under one name in their order, even when the lines differed in letter case.
TEST_F(ForwardTest, ResponseHeadersAreCanonicalGatheredAndFreeOfFraming) {
  struct Case {
    std::string name, raw;
    int wantStatus;
    protocol::HeaderMap wantHeaders;
    std::string wantBody;
  };
  // The second case has two interim answers: neither their status nor the Link header may show in
  // the result. In the third, "hello" and "!" are joined, Transfer-Encoding goes away with the
  // chunks, and the field sent after the body is not added to the headers.
  const Case cases[] = {
      {"repeated lines",
       "HTTP/1.1 404 Not Found\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\ncontent-TYPE: text/x\r\n"
       "X-Multi-Word-Name: v\r\nContent-Length: 2\r\n\r\nno",
       404,
       {{"Set-Cookie", {"a=1", "b=2"}},
        {"Content-Type", {"text/x"}},
        {"X-Multi-Word-Name", {"v"}},
        {"Content-Length", {"2"}}},
       "no"},
      {"interim answers are consumed",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok",
       200,
       {{"X-Final", {"1"}}, {"Content-Length", {"2"}}},
       "ok"},
      {"chunked, with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n"
       "X-T: after\r\n\r\n",
       200,
       {{"Trailer", {"X-T"}}},
       "hello!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) { return test::rawReply(c.raw); });
    auto resp = forwardRequest(ctx_, server.url(), relayed("GET", "/"));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(resp->Status, c.wantStatus);
    EXPECT_EQ(resp->Headers, c.wantHeaders);
    EXPECT_EQ(resp->Body, c.wantBody);
  }
}

// Only the chunk framing could be removed here, which would leave gzip data that no remaining
// header describes. The exchange fails instead, naming the codings.
TEST_F(ForwardTest, UnsupportedTransferEncodingFailsTheExchange) {
  HttpServer server([](const HttpRequest&) {
    return test::rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", true);
  });
  auto resp = forwardRequest(ctx_, server.url(), relayed("GET", "/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "forward request: Get \"" + server.url() +
                                        "/\": unsupported transfer encoding: \"gzip, chunked\"");
}

TEST_F(ForwardTest, UpgradeAnswerIsNotCarriedAndDoesNotHoldTheCaller) {
  HttpServer server([](const HttpRequest&) {
    // The service switches protocols and keeps the connection open, as a WebSocket server would.
    return test::rawReply(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, true);
  });
  // A safety net only: if the upgrade held the call, the watchdog ends it and the test fails.
  auto ctx = Context::withCancel();
  // The context is captured by value, yet cancelling either copy reaches the other: the cancel
  // after the call also ends this thread's wait early.
  std::thread watchdog([ctx] {
    (void)ctx.waitFor(std::chrono::seconds(20));
    ctx.cancel();
  });
  auto resp =
      forwardRequest(ctx, server.url(),
                     relayed("GET", "/ws", "", {{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}}));
  // Read before the cancel on the next line, which would make done() true in every run.
  const bool heldUntilWatchdog = ctx.done();
  ctx.cancel();
  // Joined before the first ASSERT, since a fatal failure returns from the test and destroying a
  // running std::thread ends the program.
  watchdog.join();
  ASSERT_FALSE(heldUntilWatchdog);
  ASSERT_THAT(resp, test::Succeeds());
  // The visitor gets an ordinary answer with the agent's own status, not the 101, because nothing
  // would carry the switched protocol afterwards.
  EXPECT_EQ(resp->Status, kUpgradeNotCarriedStatus);
  EXPECT_EQ(resp->RequestID, "req-1");
  EXPECT_THAT(resp->Body, HasSubstr("upgrade"));

  // The dropped connection is not reused: the next request opens a fresh one and succeeds.
  HttpServer next(ok);
  ASSERT_TRUE(forwardRequest(ctx_, next.url(), relayed("GET", "/")));
}

TEST_F(ForwardTest, ConnectionFailuresHaveNoResponse) {
  const std::string target = "http://127.0.0.1:" + std::to_string(test::closedPort());
  // Nothing listens on this port, so the connection itself fails; the message holds the method,
  // the full URL and the reason.
  auto refused = forwardRequest(ctx_, target, relayed("POST", "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "forward request: Post \"" + target + "/x\": connection refused");

  // This server accepts and reads the request, then closes without a single byte of answer. Only
  // the start of the message is compared, so the reason after it is left open.
  HttpServer silent([](const HttpRequest&) { return test::rawReply("", true); });
  auto closed = forwardRequest(ctx_, silent.url(), relayed("GET", "/"));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message(), StartsWith("forward request: Get \"" + silent.url() + "/\": "));
}

// An error status is still an answer from the local service, so the call succeeds and the visitor
// sees the 503 and its text.
TEST_F(ForwardTest, ErrorStatusesAreRelayedAsSuccess) {
  HttpServer server([](const HttpRequest&) { return test::textReply(503, "busy"); });
  auto resp = forwardRequest(ctx_, server.url(), relayed("GET", "/"));
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->Status, 503);
  EXPECT_EQ(resp->Body, "busy");
}

TEST_F(ForwardTest, CancellationEndsTheExchangeAtAnyPoint) {
  // Before anything is sent.
  {
    HttpServer server(ok);
    auto ctx = Context::withCancel();
    ctx.cancel();
    auto resp = forwardRequest(ctx, server.url(), relayed("GET", "/"));
    ASSERT_FALSE(resp);
    // The kind of the error tells a cancelled exchange from a failed one.
    EXPECT_TRUE(resp.error().is(ErrorKind::Canceled));
    EXPECT_EQ(server.requests().size(), 0u);
  }
  struct Case {
    std::string name;
    HttpReply reply;
    std::string wantMessage;
  };
  // The prefix depends on how far the answer had come: before its head the forwarding failed,
  // after it the reading of the body did. Both servers hold the connection open, so only the
  // cancel can end the call.
  const Case cases[] = {
      {"waiting for the answer", test::rawReply("", false, true),
       "forward request: Get \"{url}/\": context canceled"},
      {"reading the body", test::rawReply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", false, true),
       "read response body: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    auto ctx = Context::withCancel();
    std::thread canceller([&] {
      // Cancelling waits until the request has arrived; otherwise the call could end before
      // anything was sent, which is the case tested above.
      server.waitForRequests(1, std::chrono::seconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the answer's head arrive
      ctx.cancel();
    });
    auto resp = forwardRequest(ctx, server.url(), relayed("GET", "/"));
    canceller.join();
    ASSERT_FALSE(resp);
    std::string want = c.wantMessage;
    // Each case starts a server on a port of its own, so the URL can be filled in only now. The
    // second message has no placeholder and stays as written.
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, server.url());
    EXPECT_EQ(resp.error().message(), want);
    EXPECT_TRUE(resp.error().is(ErrorKind::Canceled));
  }
}

TEST_F(ForwardTest, IdleConnectionsAreReused) {
  HttpServer server(ok);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(forwardRequest(ctx_, server.url(), relayed("GET", "/")));
  // Each answer was read to its end before the next request, so one connection serves all three.
  EXPECT_EQ(server.connections(), 1u);

  // A service that closes its side after answering without saying so: the next request finds the
  // kept connection dead and goes out on a new one.
  HttpServer closing([](const HttpRequest&) {
    // The answer has a length and no "Connection: close", so under HTTP/1.1 the client may keep a
    // connection that the server then closes.
    return test::rawReply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye", true);
  });
  for (int i = 0; i < 2; ++i) {
    auto resp = forwardRequest(ctx_, closing.url(), relayed("GET", "/"));
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(resp->Body, "bye");
    ASSERT_TRUE(closing.waitForRequests(i + 1, std::chrono::seconds(10)));
  }
  // One connection per request: the dead one does not turn the second call into an error.
  EXPECT_EQ(closing.connections(), 2u);
}

TEST_F(ForwardTest, LimitsComeFromTheEnvironment) {
  struct Case {
    // A null pointer leaves the variable unset, while "" sets it to nothing; both give the
    // defaults of 60 seconds and 1 GiB.
    test::EnvValue timeout, maxBody;
    std::optional<long long> wantMs;
    std::optional<std::uint64_t> wantBytes;
    std::string wantError;
  };
  // Sizes use powers of 1024, so "64M" is 64 times 2^20 and "1k" is 1024; times are compared in
  // milliseconds, so "2m" gives 120000. A zero timeout is accepted as zero, not replaced by the
  // default. An unknown word or unit is an error that names the variable and its text.
  const Case cases[] = {
      {nullptr, nullptr, 60'000, 1ull << 30, ""},
      {"", "", 60'000, 1ull << 30, ""},
      {"90s", "64M", 90'000, 64ull << 20, ""},
      {"2m", "1048576", 120'000, 1048576, ""},
      {"0", "1k", 0, 1024, ""},
      {"500ms", nullptr, 500, 1ull << 30, ""},
      {"soon", nullptr, {}, {}, "RAVESK_FORWARD_TIMEOUT \"soon\": not a number: \"soon\""},
      {nullptr, "1T", {}, {}, "RAVESK_FORWARD_MAX_BODY \"1T\": not a number: \"1T\""},
  };
  for (const auto& c : cases) {
    test::EnvGuard env{{kTimeoutVariable, c.timeout}, {kMaxBodyVariable, c.maxBody}};
    auto limits = limitsFromEnvironment();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(limits);
      EXPECT_EQ(limits.error().message(), c.wantError);
      // A failed result holds no limits, so the checks below must not run for it.
      continue;
    }
    ASSERT_THAT(limits, test::Succeeds());
    EXPECT_EQ(limits->timeout.count(), *c.wantMs);
    EXPECT_EQ(limits->maxBody, *c.wantBytes);
  }
}

// What the agent's own answers may not say: where the local service is.
void expectNoLocalAddress(const Forwarded& f, const HttpServer& server) {
  EXPECT_EQ(f.response.Body.find("127.0.0.1"), std::string::npos) << f.response.Body;
  // The port is looked for by itself too, since it would give the service away even without the
  // address.
  EXPECT_EQ(f.response.Body.find(std::to_string(server.port())), std::string::npos) << f.response.Body;
  EXPECT_EQ(f.response.RequestID, "req-1");
  // The detail withheld from the visitor has to be kept in the cause instead.
  EXPECT_FALSE(f.cause.empty());
}

TEST_F(ForwardTest, BoundedForwardingAnswersForTheLocalServiceWhenItFails) {
  const std::string big(4096, 'b');
  // "/silent" sends nothing and "/trickle" stops after 3 of 10 bytes, both with the connection
  // left open, so only the time limit ends them.
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/silent") return test::rawReply("", false, true);
    if (r.target == "/trickle")
      return test::rawReply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true);
    if (r.target == "/big") return test::textReply(200, big);
    if (r.target == "/upgrade")
      return test::rawReply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, true);
    return test::textReply(200, "fine");
  });
  // The cases lie just past these limits or well past them: an upload of 1001 bytes is one too
  // many, and "/big" answers with 4096.
  const Limits limits{.timeout = std::chrono::milliseconds(400), .maxBody = 1000};
  struct Case {
    std::string path, body;
    // Passed to forwardBounded as its own argument: the request is refused with 413 although the
    // body handed over is empty and so within maxBody.
    bool overLimit;
    Outcome want;
    int status;
  };
  const Case cases[] = {
      {"/silent", "", false, Outcome::TimedOut, 504},
      {"/trickle", "", false, Outcome::TimedOut, 504},
      {"/big", "", false, Outcome::AnswerTooLarge, 502},
      {"/upload", std::string(1001, 'u'), false, Outcome::RequestTooLarge, 413},
      {"/upload", "", true, Outcome::RequestTooLarge, 413},
      {"/upgrade", "", false, Outcome::UpgradeNotCarried, kUpgradeNotCarriedStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = server.received();
    const auto start = std::chrono::steady_clock::now();
    auto f = forwardBounded(ctx_, server.url(), relayed("POST", c.path, "", {}, c.body), limits, c.overLimit);
    // Far above the 400ms limit, to allow for a slow machine, but low enough to notice a call that
    // hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(f.outcome, c.want);
    EXPECT_EQ(f.response.Status, c.status);
    expectNoLocalAddress(f, server);
    if (c.want == Outcome::RequestTooLarge) {
      EXPECT_EQ(server.received(), before);  // never sent
    }
    // The next request is answered, on a fresh connection when the last one was given up.
    auto next = forwardBounded(ctx_, server.url(), relayed("GET", "/fine"), limits);
    EXPECT_EQ(next.outcome, Outcome::Relayed);
    EXPECT_EQ(next.response.Body, "fine");
    EXPECT_EQ(next.cause, "");
  }
  // The exact text the visitor sees: status, reason and one general sentence, without a URL.
  EXPECT_EQ(forwardBounded(ctx_, server.url(), relayed("GET", "/silent"), limits).response.Body,
            "504 Gateway Timeout: the local service did not answer in time\n");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
  auto refused = forwardBounded(ctx_, closed, relayed("GET", "/"), limits);
  // The visitor's text does not say why; "connection refused" is found only in the cause.
  EXPECT_EQ(refused.outcome, Outcome::Unreachable);
  EXPECT_EQ(refused.response.Status, 502);
  EXPECT_EQ(refused.response.Body, "502 Bad Gateway: the local service could not be reached\n");
  EXPECT_THAT(refused.cause, HasSubstr("connection refused"));

  // An answer of exactly the limit, and one without a time limit, are relayed whole.
  auto atLimit =
      forwardBounded(ctx_, server.url(), relayed("GET", "/big"), Limits{.timeout = {}, .maxBody = 4096});
  // The body limit is inclusive: 4096 bytes pass a limit of 4096. An empty timeout means no time
  // limit.
  EXPECT_EQ(atLimit.outcome, Outcome::Relayed);
  EXPECT_EQ(atLimit.response.Body, big);
}

// A live stream has no end to wait for, so after about a second the call returns what has arrived,
// cut after the last blank line. This applies only to a GET whose Accept names the event-stream
// type, and only if the answer's bytes are not encoded.
TEST_F(ForwardTest, EventStreamAskedForByEventSourceIsRelayedInPiecesAtEventBoundaries) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Wraps data as one HTTP chunk, whose size is written in hexadecimal: 10 bytes give "a".
  const auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  struct Case {
    std::string name, method, accept, stream;
    Outcome want;
    std::string wantBody;
  };
  // Two complete events, each ended by a blank line. The first case adds "id: 3" and half a data
  // line, which must not be delivered because the event is unfinished.
  const std::string events = "id: 1\ndata: a\n\nid: 2\ndata: b\ndata: c\n\n";
  const std::string gzipHead = head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A line may end in LF, CRLF or CR alone, so the blank line between events has three forms.
  // "data: x\r\n\r\ndata: y\r\n" is cut after the first pair of line ends, because the second
  // event still lacks its blank line. The Accept value matches in any letter case.
  const Case cases[] = {
      {"LF, a partial event held back", "GET", "text/event-stream",
       chunkedHead + chunk(events + "id: 3\ndata: par"), Outcome::EventStreamPiece, events},
      {"CRLF", "GET", "text/event-stream", chunkedHead + chunk("data: x\r\n\r\ndata: y\r\n"),
       Outcome::EventStreamPiece, "data: x\r\n\r\n"},
      {"CR", "GET", "TEXT/EVENT-STREAM", chunkedHead + chunk("data: x\r\rdata: y\r\r: comment"),
       Outcome::EventStreamPiece, "data: x\r\rdata: y\r\r"},
      {"no event yet: an empty piece at about a second", "GET", "text/event-stream",
       chunkedHead + chunk("data: x"), Outcome::EventStreamPiece, ""},
      {"a length of its own is set to the piece's", "GET", "text/event-stream",
       head + "Content-Length: 1000\r\n\r\ndata: x\n\ndata: y", Outcome::EventStreamPiece, "data: x\n\n"},
      {"not asked for as a stream", "GET", "*/*", chunkedHead + chunk(events), Outcome::TimedOut, ""},
      {"a POST is never cut", "POST", "text/event-stream", chunkedHead + chunk(events), Outcome::TimedOut,
       ""},
      // Blank lines cannot be found in compressed bytes: such a stream waits for its end like any answer.
      {"an encoded stream is never cut", "GET", "text/event-stream",
       gzipHead + chunk(test::gzipped(events + "\n\n\n\n")), Outcome::TimedOut, ""},
      {"identity is no coding", "GET", "text/event-stream",
       head + "Content-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(events + "data: p"),
       Outcome::EventStreamPiece, events},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open after these bytes, so the end of the answer does not come and the
    // call has to decide by time.
    HttpServer server([&](const HttpRequest&) { return test::rawReply(c.stream, false, true); });
    const auto start = std::chrono::steady_clock::now();
    auto f = forwardBounded(
        ctx_, server.url(),
        relayed(c.method, "/events", "", {{"Accept", {c.accept}}, {"accept-encoding", {"gzip, br"}}}),
        Limits{.timeout = std::chrono::milliseconds(2500), .maxBody = 1 << 20});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(f.outcome, c.want);
    // A stream asked for is asked for uncompressed, in place of what the visitor accepts.
    const bool asksForStream = c.method == "GET" && c.accept != "*/*";
    EXPECT_EQ(server.last().header("Accept-Encoding"), asksForStream ? "identity" : "gzip, br");
    EXPECT_EQ(server.last().count("Accept-Encoding"), 1u);
    if (c.want != Outcome::EventStreamPiece) continue;
    EXPECT_EQ(f.response.Status, 200);
    EXPECT_EQ(f.response.Body, c.wantBody);
    EXPECT_EQ(f.response.Headers["Content-Type"],
              std::vector<std::string>{"text/event-stream; charset=utf-8"});
    if (c.stream.find("Content-Length") != std::string::npos) {
      // The app announced 1000 bytes, but the piece "data: x\n\n" has 9; with the old number the
      // visitor would wait for 991 more.
      EXPECT_EQ(f.response.Headers["Content-Length"],
                std::vector<std::string>{std::to_string(c.wantBody.size())});
    }
    EXPECT_EQ(f.cause, "");
  }

  // A stream that its app ends is relayed whole.
  HttpServer ending(
      [&](const HttpRequest&) { return test::rawReply(chunkedHead + chunk(events) + "0\r\n\r\n"); });
  auto whole = forwardBounded(ctx_, ending.url(),
                              relayed("GET", "/", "", {{"Accept", {"text/event-stream"}}}), Limits{});
  // The final empty chunk ends the stream, so it counts as a complete answer and not as a piece.
  EXPECT_EQ(whole.outcome, Outcome::Relayed);
  EXPECT_EQ(whole.response.Body, events);

  // So is one that the app compressed all the same, as it came: the visitor's client decodes it.
  const std::string packed = test::gzipped(events);
  HttpServer compressing(
      [&](const HttpRequest&) { return test::rawReply(gzipHead + chunk(packed) + "0\r\n\r\n"); });
  auto encoded = forwardBounded(ctx_, compressing.url(),
                                relayed("GET", "/", "", {{"Accept", {"text/event-stream"}}}), Limits{});
  EXPECT_EQ(encoded.outcome, Outcome::Relayed);
  EXPECT_EQ(encoded.response.Body, packed);
  EXPECT_EQ(encoded.response.Headers["Content-Encoding"], std::vector<std::string>{"gzip"});
}

// What a forwarding passed to its stream.
struct Collected final : AnswerStream {
  // Stays empty until start() is called, which lets a test tell an answer that was not streamed
  // from one with an empty body.
  std::optional<protocol::HTTPResponse> head;
  std::string body;
  // Both methods report success, so in these tests it is not the receiver that stops a forwarding.
  Result<void> start(const protocol::HTTPResponse& h) override {
    head = h;
    return {};
  }
  Result<void> part(std::string_view bytes) override {
    body.append(bytes);
    return {};
  }
};

// A local service for one connection: after the request it sends `head`, then each piece after
// its pause, then closes.
class Dribbler {
 public:
  using Piece = std::pair<std::chrono::milliseconds, std::string>;
  Dribbler(std::string head, std::vector<Piece> pieces) {
    // A non-fatal check, because the fatal kind returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(listener_.ok());
    // The thread outlives the constructor's arguments, so it takes ownership of the head and the
    // pieces.
    thread_ = std::thread([this, head = std::move(head), pieces = std::move(pieces)] {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string in;
      // A blank line ends the request's head. The tests send no body to this service, so there is
      // nothing more to read.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (const auto& [pause, bytes] : pieces) {
        std::this_thread::sleep_for(pause);
        // The client may have given up during the pause. MSG_NOSIGNAL turns the broken connection
        // into an error that ends the loop; otherwise a SIGPIPE would kill the test program.
        if (::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    });
  }
  // The listener is shut down before the join, so that a thread still waiting for a connection is
  // woken; joining first could wait without end.
  ~Dribbler() {
    listener_.shutdown();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return listener_.url(); }

 private:
  // Declared before the thread that uses it, so it is built first and destroyed last.
  test::Listener listener_{1};
  std::thread thread_;
};

// An answer with a length goes to the stream as it arrives; the time limit bounds each pause in
// its body, not the whole; a break or a long pause cuts it where it stopped. Any other answer is
// held and returned whole, as without a stream.
TEST_F(ForwardTest, AnswerWithALengthStreamsAndIsCutWhereItStops) {
  using namespace std::chrono_literals;
  // The answers have 6 bytes and the body limit is 4, so a case can stream whole only if that
  // limit is not applied to streamed answers.
  const Limits limits{.timeout = 1000ms, .maxBody = 4};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::vector<Dribbler::Piece> pieces;
    bool streamed, cut;
    std::string body;
  };
  // In the second case 2500ms of silence exceeds the 1000ms limit, so "cdef" comes too late and
  // the stream ends at "ab". The last case has no length: its 6 bytes are held, exceed 4, and
  // nothing reaches the stream.
  const Case cases[] = {
      {"pauses shorter than the limit, the whole longer",
       head,
       {{0ms, "ab"}, {400ms, "cd"}, {400ms, "ef"}, {400ms, ""}},
       true,
       false,
       "abcdef"},
      {"a pause longer than the limit", head, {{0ms, "ab"}, {2500ms, "cdef"}}, true, true, "ab"},
      {"the service closes halfway", head, {{0ms, "ab"}}, true, true, "ab"},
      {"no length: held, past the body limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{0ms, "6\r\nabcdef\r\n0\r\n\r\n"}},
       false,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dribbler service(c.head, c.pieces);
    Collected stream;
    auto f = forwardBounded(ctx_, service.url(), relayed("GET", "/file"), limits, false, &stream);
    EXPECT_EQ(f.streamed, c.streamed);
    EXPECT_EQ(stream.head.has_value(), c.streamed);
    EXPECT_EQ(f.cut, c.cut) << f.cause;
    if (c.streamed) {
      // A cause is given exactly when the answer was cut.
      EXPECT_EQ(f.cause.empty(), !c.cut) << f.cause;
    }
    EXPECT_EQ(stream.body, c.body);
    if (c.streamed) {
      EXPECT_EQ(stream.head->RequestID, "req-1");
      EXPECT_EQ(stream.head->Status, 200);
      // The head was passed on before the break, so its length still says 6 after only "ab"; the
      // receiver can tell from it that bytes are lacking.
      EXPECT_EQ(stream.head->Headers.at("Content-Length"), std::vector<std::string>{"6"});
      // Streamed bytes are not kept a second time in the returned answer.
      EXPECT_EQ(f.response.Body, "");
    } else {
      EXPECT_EQ(f.outcome, Outcome::AnswerTooLarge);
    }
  }
}

// A gzip answer decoded for a visitor that did not ask for gzip has no length: it is held as it
// decodes, like any answer without one, then passed on whole; past the body limit (however small
// it came) or when it does not decode, the visitor gets the agent's own answer and nothing of it.
TEST_F(ForwardTest, DecodedGzipAnswerIsHeldAsItDecodes) {
  using namespace std::chrono_literals;
  std::string plain;
  // At least 3 MiB of text, which exceeds the 1 MiB limit of one case and stays below the 64 MiB
  // of the others.
  for (int i = 0; plain.size() < (3u << 20); ++i) plain += "line " + std::to_string(i) + " of a large text\n";
  const std::string packed = test::gzipped(plain);
  const std::string withLength =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-Kept: 1\r\nContent-Length: " +
      std::to_string(packed.size()) + "\r\n\r\n";
  // With neither a length nor chunks the body ends where the connection does. A cut then looks
  // like a normal end, and only the incomplete gzip data reveals it.
  const std::string untilClose = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-Kept: 1\r\n\r\n";
  struct Case {
    std::string name;
    std::string head, body;
    std::uint64_t maxBody;
    std::string cause;  // empty: passed on whole
  };
  const Case cases[] = {
      {"with a length", withLength, packed, 64 << 20, ""},
      {"until the connection ends", untilClose, packed, 64 << 20, ""},
      {"decoding past the body limit", withLength, packed, 1 << 20, "answer body larger than 1048576 bytes"},
      {"not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n", "not gzip!!!!",
       64 << 20, "gzip: incorrect header check"},
      {"cut short", untilClose, packed.substr(0, packed.size() / 2), 64 << 20, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dribbler service(c.head, {{0ms, c.body}});
    Collected stream;
    // Ten seconds, while the service sends without a pause, so that the body limit or the decoding
    // decides each case and not the time.
    const Limits limits{.timeout = 10s, .maxBody = c.maxBody};
    auto f = forwardBounded(ctx_, service.url(), relayed("GET", "/text"), limits, false, &stream);
    if (c.cause.empty()) {
      EXPECT_TRUE(f.streamed);
      EXPECT_FALSE(f.cut) << f.cause;
      ASSERT_TRUE(stream.head.has_value());
      // The stream receives plain text, so headers that describe the packed form would mislead its
      // reader.
      EXPECT_FALSE(stream.head->Headers.contains("Content-Encoding"));
      EXPECT_FALSE(stream.head->Headers.contains("Content-Length"));
      EXPECT_EQ(stream.head->Headers.at("X-Kept"), std::vector<std::string>{"1"});
      // Compared as a truth value so that a failure prints the size instead of megabytes of text.
      EXPECT_TRUE(stream.body == plain) << stream.body.size() << " bytes";
    } else {
      EXPECT_FALSE(f.streamed);
      // start() was not called, so no status has gone out yet and the agent can still answer with
      // its own 502.
      EXPECT_FALSE(stream.head.has_value());
      EXPECT_EQ(stream.body, "");
      EXPECT_EQ(f.response.Status, 502);
      EXPECT_NE(f.cause.find(c.cause), std::string::npos) << f.cause;
    }
  }
}

}  // namespace
}  // namespace ravesk::embeddedagent
