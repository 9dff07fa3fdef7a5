// What the inspector shows of an exchange: hidden credentials, decoded answers, and curl commands
// run by /bin/sh against a real HTTP server, which checks what arrived.
#include "embeddedagent/exchange_view.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/ascii.hpp"

#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace ravesk::embeddedagent {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// Header names match in any case. An authorization value of two words keeps its first, the scheme,
// so "Bearer abc.def" shows as "Bearer [redacted]", while one without a space is hidden whole.
// Cookie pairs keep their names, a bare cookie word is hidden, and Set-Cookie hides the cookie's
// value but keeps attributes such as Path.
TEST(Redaction, HidesSecretsAndKeepsWhatTellsThemApart) {
  const struct {
    const char* name;
    const char* value;
    const char* shown;
  } cases[] = {
      {"Authorization", "Bearer abc.def", "Bearer [redacted]"},
      {"authorization", "opaque-token", "[redacted]"},
      {"Proxy-Authorization", "Basic dXNlcjpwdw==", "Basic [redacted]"},
      {"Cookie", "sid=s3cret; theme=dark;flag", "sid=[redacted]; theme=[redacted]; [redacted]"},
      {"Set-Cookie", "sid=s3cret; Path=/; HttpOnly", "sid=[redacted]; Path=/; HttpOnly"},
      {"X-Api-Key", "not a header we know", "not a header we know"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedValue(c.name, c.value), c.shown) << c.name;

  const protocol::HeaderMap h = {{"Cookie", {"a=1", "b=2"}}, {"Accept", {"*/*"}}};
  // With false each value of a header is redacted by itself, so two Cookie lines stay two values.
  EXPECT_EQ(shownHeaders(h, false),
            (protocol::HeaderMap{{"Cookie", {"a=[redacted]", "b=[redacted]"}}, {"Accept", {"*/*"}}}));
  // With true the map comes back unchanged, secrets included.
  EXPECT_EQ(shownHeaders(h, true), h);
}

// The sign of windowBits picks the wrapping: 15 adds the zlib header and checksum, -15 gives bare
// deflate data. Servers send either under the name "deflate", so the decoder is tested with both.
std::string deflated(const std::string& data, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate() call with Z_FINISH can write everything;
  // total_out then gives the real length.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that compresses only a little, so that its compressed form is longer than the kept part.
std::string noisyText(std::size_t n) {
  // The seed is fixed, and the standard defines this generator's output, so each run gets the same
  // text. A random choice among 26 letters needs about 4.7 of 8 bits, so three limits' worth of
  // text packs to roughly 1.8 limits.
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(DecodeBody, UndoesTheContentEncodingOfWhatWasKept) {
  const std::string text = "{\"hello\":\"world\"}\n";
  const auto bigText = noisyText(3 * Recorder::kBodyLimit);
  const auto bigGzip = test::gzipped(bigText);
  // Without this the "cut while kept" case would hold a complete gzip body and test nothing about
  // cutting.
  ASSERT_GT(bigGzip.size(), Recorder::kBodyLimit);
  const struct {
    const char* what;
    std::string encoding;
    std::string body;
    std::string decoded;  // the start of it when `cut`
    bool cut;
    std::string error;  // its start
  } cases[] = {
      {"gzip", "gzip", test::gzipped(text), text, false, ""},
      {"x-gzip, any case", " X-Gzip", test::gzipped(text), text, false, ""},
      {"deflate as zlib", "deflate", deflated(text, 15), text, false, ""},
      {"bare deflate", "deflate", deflated(text, -15), text, false, ""},
      {"cut while kept", "gzip", bigGzip, bigText, true, ""},
      {"a bomb stops at the limit", "gzip", test::gzipped(std::string(kDecodedLimit + 10, '0')),
       std::string(kDecodedLimit, '0'), true, ""},
      {"not gzip", "gzip", "plain text", "", false, "the body is not valid gzip data"},
      {"ends early", "gzip", test::gzipped(text).substr(0, 12), "", false, "the gzip data ends early"},
      {"unknown coding", "br", "\x1b\x03", "", false, "the agent does not decode br"},
  };
  for (const auto& c : cases) {
    // The body passes through keepBody first, as a recorded one does, so the large gzip body
    // reaches the decoder already shortened.
    const auto d = decodeBody(keepBody(std::string_view(c.body)), {{"Content-Encoding", {c.encoding}}});
    // The reported coding is the header's value without leading spaces and in lower case: "
    // X-Gzip" gives "x-gzip".
    EXPECT_EQ(d.encoding, ascii::lower(c.encoding.substr(c.encoding.find_first_not_of(' ')))) << c.what;
    // Each string starts with the empty string, so the second half is what makes an unexpected
    // error fail where none is wanted.
    EXPECT_TRUE(d.error.starts_with(c.error) && (d.error.empty() == c.error.empty()))
        << c.what << ": " << d.error;
    EXPECT_EQ(d.cut, c.cut) << c.what;
    if (c.cut) {
      // An empty result would match the empty prefix compared next, so some output is demanded
      // first.
      EXPECT_GT(d.bytes.size(), 0u) << c.what;
      // How far a cut body decodes is not fixed, only that it is a true start of the text. Output
      // longer than the expected string fails as well, which holds the bomb to kDecodedLimit.
      EXPECT_EQ(d.bytes, c.decoded.substr(0, d.bytes.size())) << c.what;
    } else {
      EXPECT_EQ(d.bytes, c.decoded) << c.what;
    }
  }
  // A missing header and "identity" both mean that there is nothing to undo, so neither a coding
  // nor an error is reported.
  for (const protocol::HeaderMap& none : {protocol::HeaderMap{}, {{"Content-Encoding", {"identity"}}}}) {
    const auto d = decodeBody(keepBody(std::string_view("abc")), none);
    EXPECT_TRUE(d.encoding.empty());
    EXPECT_TRUE(d.error.empty());
  }
}

// The recorded path is in decoded form and is escaped again, so its "?" becomes %3F and its "%"
// becomes %25. The query is kept raw and copied as it is: brackets and an existing %20 stay
// untouched.
TEST(EscapedTarget, IsWhatTheAppReceived) {
  Exchange x;
  x.path = "/echo?x=1";  // relayed decoded: the visitor sent /echo%3Fx=1
  EXPECT_EQ(escapedTarget(x), "/echo%3Fx=1");
  x.path = "/a b/%";
  x.query = "q=[1]&r=%20";
  EXPECT_EQ(escapedTarget(x), "/a%20b/%25?q=[1]&r=%20");
}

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
  // Holds each byte value once, NUL and newline included, then a literal backslash sequence, both
  // quotes and a command substitution, which would change if the shell expanded them.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\\x94'\"$(id)";

  // Several cases aim at curl's own habits: a leading "@" in data names a file, dot segments in a
  // path are squeezed, brackets and braces are patterns, and data turns the method into POST.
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
    // An unquoted or wrongly quoted part would expand, end the string or swallow the closing
    // quote.
    x.requestHeaders["X-Quoted"] = {"it's \"q\" $HOME `x` \\"};
    // curl removes a header given as a name and a colon with nothing after it, so an empty value
    // needs another form.
    x.requestHeaders["X-Empty"] = {""};
    x.requestBody = keepBody(std::string_view(c.body));
    const auto cmd = curlCommand(x, x.requestHeaders, server.url() + escapedTarget(x));
    const auto before = server.received();
    test::ProcessSpec sh;
    sh.argv = {"/bin/sh", "-c", cmd};
    const auto run = test::runProcess(sh, std::chrono::seconds(10));
    ASSERT_EQ(run.exitCode, 0) << c.what << "\n" << cmd << "\n" << run.err;
    // Exactly one request per command, which also makes last() below the one that this command
    // sent.
    ASSERT_EQ(server.received(), before + 1) << c.what;
    const auto seen = server.last();
    EXPECT_EQ(seen.method, c.method) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.target, c.target) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.body, c.body) << c.what << "\n" << cmd;
    EXPECT_EQ(seen.header("X-Quoted"), "it's \"q\" $HOME `x` \\") << c.what;
    EXPECT_EQ(seen.header("X-Empty"), "") << c.what;
    if (c.typeSeen != "-") {
      // A missing header reads as "", so the "@/etc/hostname" case fails if curl adds its form
      // type for posted data.
      EXPECT_EQ(seen.header("Content-Type").value_or(""), c.typeSeen) << c.what;
    }
    if (c.method != "HEAD") {
      EXPECT_EQ(run.out, c.out) << c.what;
    }
  }
}

}  // namespace
}  // namespace ravesk::embeddedagent
