/*
 * Checks how an outgoing request's header section is put together and which caller headers are
 * refused. The first two tests hand an OutgoingRequest to requestHead, flatten the result with
 * render and compare the whole text, so a missing, extra or reordered line fails just as a wrong
 * value does. The other two feed tables of names and values to canonicalHeaderName, isToken and
 * checkHeaders. The tests share no state and can run in any order.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace ravesk::http {
namespace {

// The header section as it goes out: one "Name: value" line each, Content-Length last.
std::string render(const RequestHead& head) {
  std::string out;
  // Lines keep the order of head.lines, so the expected strings pin order as well as content. An
  // empty value still prints its name, colon and space, as in "X-Blank: ".
  for (const auto& [name, value] : head.lines) out.append(name).append(": ").append(value).append("\n");
  // Tests whether a length is present, not whether it is nonzero: an empty PUT holds 0 and prints
  // "Content-Length: 0", while an empty DELETE holds no value and prints nothing.
  if (head.contentLength)
    out.append("Content-Length: ").append(std::to_string(*head.contentLength)).append("\n");
  return out;
}

// One row of the table: the request's parts as a caller would give them, and the full text render
// must return for them. `what` is printed when the row fails.
struct HeadCase {
  const char* what;
  std::string method, url;
  HeaderMap headers;
  std::string body;
  std::string want;
};

TEST(RequestHead, SendsTheCallersHeadersAndOnlyWhatHttpNeeds) {
  // Built from productToken() so that the rows hold when the token changes. Rows in which the
  // caller supplies a User-Agent entry leave it out of their expected text.
  const std::string ua = "User-Agent: " + std::string(productToken()) + "\n";
  // The rows share one order: Host, User-Agent, the remaining headers, Accept-Encoding, then the
  // length. Entries of the caller come out sorted by name, not as written: X-Empty is listed
  // before X-Blank but expected after it. The large body is 2 << 20 bytes, which gives the 2097152
  // in its Content-Length.
  const HeadCase cases[] = {
      {"nothing of the client's own: no Accept, Expect or Content-Type",
       "GET",
       "http://h/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\n"},
      {"a POST body: its length, still no form Content-Type or Expect",
       "POST",
       "http://h/",
       {},
       std::string(2 << 20, 'x'),
       "Host: h\n" + ua + "Accept-Encoding: gzip\nContent-Length: 2097152\n"},
      {"the caller's Accept and Content-Type go out as given",
       "POST",
       "http://h/",
       {{"Accept", {"application/json"}}, {"Content-Type", {"application/json"}}},
       "{}",
       "Host: h\n" + ua +
           "Accept: application/json\nContent-Type: application/json\nAccept-Encoding: gzip\n"
           "Content-Length: 2\n"},
      {"Host keeps the port as written, the default one too",
       "GET",
       "https://H.test:443/p?q",
       {},
       "",
       "Host: H.test:443\n" + ua + "Accept-Encoding: gzip\n"},
      {"an IPv6 literal keeps its brackets",
       "GET",
       "http://[::1]:80/",
       {},
       "",
       "Host: [::1]:80\n" + ua + "Accept-Encoding: gzip\n"},
      {"a port separator without digits is dropped",
       "GET",
       "http://h:/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\n"},
      {"framing entries of the caller are never sent, in any spelling",
       "POST",
       "http://h/",
       {{"Host", {"evil"}},
        {"content-length", {"99"}},
        {"Transfer-Encoding", {"chunked"}},
        {"TRAILER", {"X"}},
        {"X-Keep", {"1"}}},
       "abc",
       "Host: h\n" + ua + "X-Keep: 1\nAccept-Encoding: gzip\nContent-Length: 3\n"},
      {"values trimmed, one line per value, empty values kept",
       "GET",
       "http://h/",
       {{"X-Empty", {""}}, {"X-Blank", {" \t "}}, {"X-Multi", {" a b \t", "c"}}},
       "",
       "Host: h\n" + ua + "X-Blank: \nX-Empty: \nX-Multi: a b\nX-Multi: c\nAccept-Encoding: gzip\n"},
      {"the caller's User-Agent: its first value only",
       "GET",
       "http://h/",
       {{"User-Agent", {" tool/2 ", "other/1"}}},
       "",
       "Host: h\nUser-Agent: tool/2\nAccept-Encoding: gzip\n"},
      {"an empty User-Agent sends none",
       "GET",
       "http://h/",
       {{"User-Agent", {""}}},
       "",
       "Host: h\nAccept-Encoding: gzip\n"},
      {"a User-Agent entry without values sends none",
       "GET",
       "http://h/",
       {{"User-Agent", {}}},
       "",
       "Host: h\nAccept-Encoding: gzip\n"},
      {"the caller's Accept-Encoding: none of ours",
       "GET",
       "http://h/",
       {{"Accept-Encoding", {"br"}}},
       "",
       "Host: h\n" + ua + "Accept-Encoding: br\n"},
      {"a Range (any spelling): no gzip",
       "GET",
       "http://h/",
       {{"range", {"bytes=0-1"}}},
       "",
       "Host: h\n" + ua + "range: bytes=0-1\n"},
      {"HEAD: no gzip, no Content-Length even with a body", "HEAD", "http://h/", {}, "abc", "Host: h\n" + ua},
      {"an empty PUT announces 0",
       "PUT",
       "http://h/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\nContent-Length: 0\n"},
      {"an empty PATCH announces 0",
       "PATCH",
       "http://h/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\nContent-Length: 0\n"},
      {"an empty DELETE announces nothing",
       "DELETE",
       "http://h/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\n"},
      {"methods compare by case: an empty post announces nothing",
       "post",
       "http://h/",
       {},
       "",
       "Host: h\n" + ua + "Accept-Encoding: gzip\n"},
      {"a GET with a body sends its length",
       "GET",
       "http://h/",
       {},
       "abc",
       "Host: h\n" + ua + "Accept-Encoding: gzip\nContent-Length: 3\n"},
      {"user information becomes Basic credentials, decoded first",
       "GET",
       "http://u:p%40ss@h/",
       {},
       "",
       "Host: h\n" + ua + "Authorization: Basic dTpwQHNz\nAccept-Encoding: gzip\n"},
      {"the caller's Authorization wins over the URL's",
       "GET",
       "http://u:p@h/",
       {{"Authorization", {"Bearer t"}}},
       "",
       "Host: h\n" + ua + "Authorization: Bearer t\nAccept-Encoding: gzip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto url = parse(c.url);
    // ASSERT leaves the whole test, so a URL that does not parse also skips the rows after it. It
    // has to stand before *url is read below.
    ASSERT_TRUE(url);
    // These two redirect fields stay at their neutral values here; the next test sets them. The
    // header map is passed by address and lives in `cases`, which outlasts the call.
    const OutgoingRequest req{.method = c.method,
                              .url = *url,
                              .headers = &c.headers,
                              .body = c.body,
                              .dropSensitive = false,
                              .referer = {}};
    const auto head = requestHead(req);
    EXPECT_EQ(render(head), c.want);
    // The expected flag is derived from the expected text: true when the exact gzip line is in it,
    // false for the caller's "br", for a range and for HEAD. The text cannot tell who asked for
    // gzip, so a row with a caller's own "Accept-Encoding: gzip" would need a separate
    // expectation.
    EXPECT_EQ(head.askedGzip, c.want.find("Accept-Encoding: gzip\n") != std::string::npos);
  }
}

// With dropSensitive set, the caller's Authorization, both cookie entries and Www-Authenticate
// disappear, the lower-case "cookie2" included, while X-Keep survives.
TEST(RequestHead, RedirectedRequestsDropCredentialsAndAddTheReferer) {
  const auto url = parse("http://u:p@other.test/");
  ASSERT_TRUE(url);
  const HeaderMap headers = {{"Authorization", {"Bearer t"}},
                             {"Cookie", {"c"}},
                             {"cookie2", {"d"}},
                             {"Www-Authenticate", {"x"}},
                             {"X-Keep", {"1"}}};
  const auto head = requestHead({.method = "GET",
                                 .url = *url,
                                 .headers = &headers,
                                 .body = {},
                                 .dropSensitive = true,
                                 .referer = "http://from/"});
  // The Authorization line here comes from the user information in the target URL, not from the
  // caller: dropping the caller's "Bearer t" leaves room for it. Referer goes after the kept
  // headers and before Accept-Encoding.
  EXPECT_EQ(render(head),
            "Host: other.test\nUser-Agent: " + std::string(productToken()) +
                "\nAuthorization: Basic dTpw\nX-Keep: 1\nReferer: http://from/\nAccept-Encoding: gzip\n");
  // A null header map counts as no headers, and an empty referer adds no line. The URL's
  // credentials still go out.
  const auto noHeaders = requestHead(
      {.method = "GET", .url = *url, .headers = nullptr, .body = {}, .dropSensitive = false, .referer = {}});
  EXPECT_EQ(noHeaders.lines.size(), 4u);  // Host, User-Agent, Authorization, Accept-Encoding
}

TEST(HeaderNames, CanonicalFormAndTokens) {
  // A letter at the start or after a hyphen becomes upper case and other letters lower case. An
  // underscore starts no new word, so "x_y" becomes "X_y". Names that are not tokens, such as one
  // with a space or non-ASCII bytes, come back unchanged.
  const std::pair<std::string, std::string> canonical[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"1abc", "1abc"},
      {"bad name", "bad name"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : canonical) EXPECT_EQ(canonicalHeaderName(in), want) << in;

  for (const char* good : {"GET", "get", "PURGE", "X-Y", "!#$%&'*+-.^_`|~", "a1"})
    EXPECT_TRUE(isToken(good)) << good;
  // One sample for each kind of refusal: the empty string, a space, separators, bytes outside
  // ASCII, a control character and a quote.
  for (const char* bad : {"", "GE T", "GET(", "a:b", "a/b", "\xc3\xa9", "a\tb", "a\"b"}) {
    EXPECT_FALSE(isToken(bad)) << bad;
  }
}

TEST(HeaderValues, CheckedBeforeAnythingIsSent) {
  struct Case {
    HeaderMap headers;
    std::string want;  // empty: accepted
  };
  // Tabs, UTF-8 bytes and empty values pass; line breaks, NUL and DEL do not. X-Split has a good
  // first value, so its row fails if checking stops there. The NUL value needs its explicit length
  // of 3: built from the bare literal it would end at "a" and be accepted.
  const Case cases[] = {
      {{{"X-Tab", {"a\tb"}}, {"X-Utf8", {"\xc3\xbc"}}, {"X-Empty", {""}}}, ""},
      {{{"Bad Name", {"x"}}}, "invalid header field name \"Bad Name\""},
      {{{"", {"x"}}}, "invalid header field name \"\""},
      {{{"X-Split", {"ok", "a\r\nInjected: 1"}}}, "invalid header field value for \"X-Split\""},
      {{{"X-Nul", {std::string("a\0b", 3)}}}, "invalid header field value for \"X-Nul\""},
      {{{"X-Del", {"a\x7f"}}}, "invalid header field value for \"X-Del\""},
  };
  for (const auto& c : cases) {
    const auto st = checkHeaders(&c.headers);
    // Success is mapped to an empty string, so one comparison covers both outcomes and error() is
    // read only after a failure.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
  EXPECT_TRUE(checkHeaders(nullptr));
}

}  // namespace
}  // namespace ravesk::http
