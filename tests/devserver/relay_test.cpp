/*
 * Calls the relay's helper functions directly, with no server or connection. They cover a
 * visitor's request on its way to the agent (splitting the target, filtering the headers, encoding
 * the message around its body), the agent's answer on its way back, and the access log line. Input
 * that cannot be relayed comes back as an empty or failed result, which the tests check beside the
 * good cases.
 */
#include "devserver/relay/relay.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace ravesk::devserver {
namespace {

TEST(RelayTest, SplitTarget) {
  using P = std::pair<std::string, std::string>;
  // An absolute target loses its scheme and host, and an absent path becomes "/". A '+' in the
  // path stays a plus, since only percent escapes are decoded. "%zz" is not hexadecimal and "%2"
  // lacks its second digit, so both give no result at all.
  const std::vector<std::pair<std::string, std::optional<P>>> cases = {
      {"/", P{"/", ""}},
      {"/a%20b/c%2Fd?x=1+2&y=%20", P{"/a b/c/d", "x=1+2&y=%20"}},  // path decoded, query raw
      {"/p+q?", P{"/p+q", ""}},
      {"http://h.localhost:7070/abs?q", P{"/abs", "q"}},
      {"http://h.localhost:7070", P{"/", ""}},
      {"*", P{"*", ""}},
      {"/bad%zz", std::nullopt},
      {"/cut%2", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(splitTarget(target), want) << target;
}

TEST(RelayTest, RequestHeadersDropHopByHopAndGatherRepeats) {
  // Connection names X-Secret, so that header belongs to this hop and must go too, although it is
  // spelled x-secret on its own line.
  const std::vector<HeaderLine> lines = {
      {"host", "app.localhost:7070"},
      {"X-TRACE-id", "1"},
      {"Connection", "keep-alive, X-Secret"},
      {"x-secret", "s"},
      {"Upgrade", "h2c"},
      {"Transfer-Encoding", "chunked"},
      {"Accept", "a"},
      {"accept", "b"},
      {"Content-Length", "3"},
      {"Keep-Alive", "timeout=5"},
      {"Proxy-Authorization", "Basic cDpx"},
      {"Weird Name", "v"},
  };
  // Names come out in one canonical spelling, as X-TRACE-id becomes X-Trace-Id. That is how Accept
  // and accept meet in one entry, with their values in order of arrival. A name with a blank has
  // no such spelling and stays as it is.
  const protocol::HeaderMap want = {
      {"Accept", {"a", "b"}}, {"Content-Length", {"3"}}, {"Host", {"app.localhost:7070"}},
      {"X-Trace-Id", {"1"}},  {"Weird Name", {"v"}},
  };
  EXPECT_EQ(requestHeaders(lines), want);
}

TEST(RelayTest, ResponseForDropsHopByHopAndKeepsTheLength) {
  protocol::HTTPResponse res;
  res.Status = 201;
  res.Headers = {{"Content-Length", {"999"}},
                 {"Transfer-Encoding", {"chunked"}},
                 {"Connection", {"close, X-Hop"}},
                 {"X-Hop", {"1"}},
                 {"Proxy-Authenticate", {"Basic realm=\"agent side\""}},
                 {"Set-Cookie", {"a=1", "b=2"}},
                 {"X-Bad", {"line\r\nInjected: 1"}},
                 {"Bad Name", {"x"}},
                 {"X-Empty", {""}}};
  res.Body = "hello";
  const auto out = responseFor("GET", res).value();
  EXPECT_EQ(out.status, 201);
  EXPECT_TRUE(out.hasBody);
  EXPECT_EQ(out.contentLength, 999u);  // the body may still be on its way: its length is the agent's
  // The length is handed over in contentLength and so is absent from this list. X-Hop goes because
  // Connection names it, X-Bad because its line break would start a header of its own, and Bad
  // Name because a header name cannot hold a blank. Each cookie keeps its own line, as Set-Cookie
  // values cannot be joined with commas.
  EXPECT_EQ(out.headers,
            (std::vector<HeaderLine>{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}}));
}

TEST(RelayTest, ResponseForContentLength) {
  struct Case {
    std::string method;
    std::int64_t status;
    std::vector<std::string> lengths;
    // Empty when no usable length is known, which is a separate matter from whether a body
    // follows.
    std::optional<std::uint64_t> contentLength;
    bool hasBody;
  };
  // A length must consist of digits once blanks around it are trimmed, so "+5" and "-1" do not
  // count. The 23-digit value exceeds 64 bits, whose maximum has 20 digits. An unusable length
  // does not fail the answer. A 204 loses its length, while a 304 keeps it without a body.
  const std::vector<Case> cases = {
      {"GET", 200, {" 1234 "}, 1234, true},
      {"HEAD", 200, {"1234"}, 1234, false},  // HEAD keeps the length of the body it does not get
      {"GET", 304, {"1234"}, 1234, false},
      {"GET", 204, {"1234"}, std::nullopt, false},
      {"GET", 200, {"5", "5"}, 5, true},
      {"GET", 200, {"5", "6"}, std::nullopt, true},  // lengths that disagree: none is trusted
      {"GET", 200, {"12a"}, std::nullopt, true},
      {"GET", 200, {"+5"}, std::nullopt, true},
      {"GET", 200, {"-1"}, std::nullopt, true},
      {"GET", 200, {""}, std::nullopt, true},
      {"GET", 200, {"99999999999999999999999"}, std::nullopt, true},
      {"GET", 200, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    protocol::HTTPResponse res;
    res.Status = c.status;
    // The lower-case name shows that the header is found whatever its case. Being the sole header,
    // it leaves the list empty below.
    if (!c.lengths.empty()) res.Headers = {{"content-length", c.lengths}};
    const auto out = responseFor(c.method, res).value();
    EXPECT_EQ(out.contentLength, c.contentLength) << c.method << " " << c.status << " " << c.lengths.size();
    EXPECT_EQ(out.hasBody, c.hasBody) << c.method << " " << c.status;
    EXPECT_TRUE(out.headers.empty());
  }
  // 101 and 199 are interim statuses, which cannot end a request; 199 and 1000 lie just outside
  // the range of final three-digit ones.
  for (const std::int64_t bad : {0, 101, 199, 1000, -200}) {
    protocol::HTTPResponse res;
    res.Status = bad;
    EXPECT_FALSE(responseFor("GET", res).has_value()) << bad;
  }
}

TEST(RelayTest, EncodeAroundBodySpellsTheMessage) {
  // Bodies of every length modulo 3, one that holds the stand-in's own bytes, and headers whose
  // values look like base64.
  for (const std::string& body : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string(3, '\0'), std::string(100001, 'x')}) {
    protocol::Envelope env;
    env.Type = protocol::type::HTTPRequest;
    // Three zero bytes encode to "AAAA", the same text as the query and the start of the X-Tag
    // value. The split must still fall at the body and not at one of these look-alikes.
    env.HTTPRequest =
        protocol::HTTPRequest{"req_1", "a.localhost", "POST", "/p", "q=AAAA", {{"X-Tag", {"AAAA\""}}}, body};
    const auto parts = encodeAroundBody(env);
    // Joined with the encoded body, the two parts must equal the ordinary encoding byte for byte.
    // The short bodies cover the padding: "a" becomes "YQ==", "ab" becomes "YWI=" and "abc"
    // becomes "YWJj".
    EXPECT_EQ(parts.head + base64::encode(body) + parts.tail, protocol::Encode(env)) << body.size();
  }
}

TEST(RelayTest, AccessLogLine) {
  const auto line = accessLogLine(std::chrono::system_clock::now(), "192.0.2.7", "app.localhost:7070", "GET",
                                  "/x", 200, 12, std::chrono::milliseconds(7));
  // The time at the front changes with each run, so the fixed end is compared here and the length
  // of the whole line below.
  EXPECT_TRUE(line.ends_with(" 192.0.2.7 app.localhost:7070 GET /x 200 12 7ms")) << line;
  EXPECT_EQ(line.size(), std::string("2026/01/02 03:04:05").size() +
                             std::string(" 192.0.2.7 app.localhost:7070 GET /x 200 12 7ms").size());
  // What the visitor sent cannot break the line, and a missing client or host keeps its column.
  const auto odd = accessLogLine(std::chrono::system_clock::now(), "", "a\r\nb.localhost", "GET", "/x\ny\x1b",
                                 404, 0, std::chrono::milliseconds(1));
  // The raw literal holds real backslashes: a carriage return is logged as the two characters \r,
  // and the escape byte as the four characters \x1b.
  EXPECT_TRUE(odd.ends_with(R"( - a\r\nb.localhost GET /x\ny\x1b 404 0 1ms)")) << odd;
}

}  // namespace
}  // namespace ravesk::devserver
