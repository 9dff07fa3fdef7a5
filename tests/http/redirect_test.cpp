/*
 * Checks the decisions made when a server answers with a redirect: whether to follow it, and what
 * the next request carries. nextHop takes the status, the current Hop, the URLs on both sides and
 * the Chain, and returns the next Hop or nothing. The tables vary one concern at a time: method
 * and body, then credentials, then the referer.
 */
#include "http/redirect.hpp"

#include <gtest/gtest.h>

namespace ravesk::http {
namespace {

Url url(const std::string& s) {
  auto u = parse(s);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the empty Url lets the test go on without dereferencing an empty result.
  EXPECT_TRUE(u) << s;
  return u ? *u : Url{};
}

// The defaults describe a first request: body sent, nothing dropped, no referer.
Hop hop(std::string method, bool sendBody = true, bool dropSensitive = false, std::string referer = {}) {
  return Hop{.method = std::move(method),
             .sendBody = sendBody,
             .dropSensitive = dropSensitive,
             .referer = std::move(referer)};
}

TEST(Redirect, WhatIsFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    EXPECT_TRUE(isRedirect(status, "/x")) << status;
    EXPECT_FALSE(isRedirect(status, "")) << status;  // no Location: the answer itself
  }
  // Being in the 3xx range is not enough: 300, 304, 305 and 306 are not followed even with a
  // Location.
  for (int status : {200, 300, 304, 305, 306, 309, 101}) EXPECT_FALSE(isRedirect(status, "/x")) << status;
}

TEST(Redirect, NextHopMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    bool sendBody;  // of the current hop
    std::string wantMethod;
    bool wantBody;
  };
  // 301 and 302 turn a POST into a GET, and 303 does so for a PUT but leaves HEAD alone; the body
  // goes in these rows. 307 and 308 keep the method and pass on sendBody as it was, so false stays
  // false.
  const Case cases[] = {
      {301, "POST", true, "GET", false},   {302, "POST", true, "GET", false},
      {303, "PUT", true, "GET", false},    {303, "HEAD", true, "HEAD", false},
      {302, "GET", true, "GET", false},    {302, "get", true, "GET", false},  // methods compare by case
      {307, "POST", true, "POST", true},   {308, "PATCH", true, "PATCH", true},
      {307, "POST", false, "POST", false},  // a body dropped earlier stays dropped
  };
  const Url from = url("http://a.test/1");
  const Url to = url("http://a.test/2");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    const auto next = nextHop(c.status, hop(c.method, c.sendBody), from, to,
                              Chain{.firstHost = "a.test", .explicitReferer = false});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->method, c.wantMethod);
    EXPECT_EQ(next->sendBody, c.wantBody);
  }
  // A status that is no redirect yields no hop at all, even with valid URLs.
  EXPECT_FALSE(nextHop(200, hop("GET"), from, to, Chain{.firstHost = "a.test", .explicitReferer = false}));
}

TEST(Redirect, CredentialsStayWithinTheFirstHostsDomain) {
  struct Case {
    std::string to;
    bool droppedBefore;
    bool wantDropped;
  };
  // Hosts are compared with Chain::firstHost. A subdomain must end in a dot plus that host:
  // "api.example.test" does, "badexample.test" does not. The row that returns to the first host
  // with droppedBefore set shows that the flag is carried along, not worked out afresh.
  const Case cases[] = {
      {"http://example.test/", false, false},
      {"https://EXAMPLE.test:8443/", false, false},  // scheme and port do not matter, case neither
      {"http://api.example.test/", false, false},    // a subdomain
      {"http://deep.api.example.test/", false, false},
      {"http://badexample.test/", false, true},  // not a subdomain, only the same ending
      {"http://other.test/", false, true},
      {"http://example.test/", true, true},  // once dropped, dropped for good
      {"http://[::1]/", false, true},
  };
  const Url from = url("http://example.test/a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const auto next = nextHop(302, hop("GET", true, c.droppedBefore), from, url(c.to),
                              Chain{.firstHost = "example.test", .explicitReferer = false});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dropSensitive, c.wantDropped);
  }
  EXPECT_TRUE(isDomainOrSubdomain("::1", "::1"));
  // "a.::1" ends in ".::1", so a plain suffix comparison would accept it.
  EXPECT_FALSE(isDomainOrSubdomain("a.::1", "::1"));  // an IPv6 literal has no subdomains
}

TEST(Redirect, RefererIsThePreviousUrlWithoutUserinfo) {
  struct Case {
    std::string from, to;
    bool explicitReferer;
    std::string want;
  };
  // User information and fragment are removed, while port and query stay. Going from http to https
  // still sends a referer; the opposite direction does not.
  const Case cases[] = {
      {"http://u:pw@a.test:8080/p?q=1#frag", "http://a.test/2", false, "http://a.test:8080/p?q=1"},
      {"https://a.test/s", "https://a.test/2", false, "https://a.test/s"},
      {"http://a.test/s", "https://a.test/2", false, "http://a.test/s"},
      {"https://a.test/s", "http://a.test/2", false, ""},  // from https to http: none
      {"http://a.test/s", "http://a.test/2", true, ""},    // the caller's own Referer stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const auto next = nextHop(301, hop("GET", true, false, "http://older/"), url(c.from), url(c.to),
                              Chain{.firstHost = "a.test", .explicitReferer = c.explicitReferer});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->referer, c.want);
  }
}

}  // namespace
}  // namespace ravesk::http
