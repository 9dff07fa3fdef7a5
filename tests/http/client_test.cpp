#include "http/client.hpp"
#include "http/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/listener.hpp"
#include "support/matchers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk::http {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

HttpReply ok(const HttpRequest&) { return test::textReply(200, "ok"); }

class HttpClientTest : public ::testing::Test {
 protected:
  Result<Response> get(const std::string& url, const HeaderMap* headers = nullptr) {
    return Client::Default().Do(Context::background(),
                                Request{.method = "GET", .url = url, .headers = headers, .body = {}});
  }
  Result<Response> send(std::string method, const std::string& url, const HeaderMap& headers = {},
                        std::string_view body = {}) {
    return Client::Default().Do(
        Context::background(),
        Request{.method = std::move(method), .url = url, .headers = &headers, .body = body});
  }
  test::NoProxyEnv env_;
};

TEST(HttpUrl, ResolvesRedirectTargetsAsRfc3986Says) {
  const auto base = parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"HTTPS://x:8443/p", "https://x:8443/p"},
      {"/a b", "http://a/a%20b"},
  };
  for (const auto& [ref, want] : cases) {
    const auto r = parse(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(resolve(*base, *r).text(), want) << ref;
  }
  for (const char* bad : {"http://a:port/", "/%zz", "/\x01", "1:b/c"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST_F(HttpClientTest, UrlPiecesAreSentAsWritten) {
  HttpServer server(ok);
  struct Case {
    std::string suffix, wantTarget;
  };
  const Case cases[] = {
      {"", "/"},
      {"/a/../b/./c", "/a/../b/./c"},        // no dot-segment removal
      {"/a b", "/a%20b"},                    // a blank cannot stand on the request line
      {"/p%2Fq", "/p%2Fq"},                  // escapes kept as written
      {"/p?q=a b&r=%zz", "/p?q=a b&r=%zz"},  // the query byte for byte
      {"/p#frag", "/p"},
  };
  for (const auto& c : cases) {
    auto resp = get(server.url() + c.suffix);
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_THAT(server.last().head, StartsWith("GET " + c.wantTarget + " HTTP/1.1\r\n")) << c.suffix;
  }
}

TEST_F(HttpClientTest, RestCallsKeepTheirOwnContentTypeAndAccept) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.status = 201;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"id":"t1"})";
    return r;
  });
  const HeaderMap headers = {{"Authorization", {"Bearer tok"}},
                             {"Content-Type", {"application/json"}},
                             {"Accept", {"application/json"}}};
  auto resp = Client::Default().Do(
      Context::background(),
      Request{
          .method = "POST", .url = server.url() + "/v1/tunnels", .headers = &headers, .body = R"({"a":1})"});
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"id":"t1"})");
  const auto seen = server.last();
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.count("Accept"), 1u);
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST_F(HttpClientTest, ErrorsNameTheMethodAndTheUrlWithoutPassword) {
  const std::string port = std::to_string(test::closedPort());
  struct Case {
    std::string method, url, want;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:" + port + "/x", "Get \"http://127.0.0.1:" + port + "/x\": connection refused"},
      {"DELETE", "http://u:secret@127.0.0.1:" + port,
       "Delete \"http://u:***@127.0.0.1:" + port + "\": connection refused"},
      {"GET", "gopher://127.0.0.1:" + port + "/",
       "Get \"gopher://127.0.0.1:" + port + "/\": unsupported protocol scheme \"gopher\""},
      {"GET", "/relative", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"GET", "http:///nohost", "Get \"http:///nohost\": no host in request URL"},
  };
  for (const auto& c : cases) {
    auto resp = Client::Default().Do(
        Context::background(), Request{.method = c.method, .url = c.url, .headers = nullptr, .body = {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.want);
  }
}

TEST_F(HttpClientTest, ProxiesComeFromOurRulesNotFromCurls) {
  // The "proxy" is a test server: it sees every proxied request in absolute form.
  HttpServer proxy(ok);
  HttpServer direct(ok);
  const std::string proxyUrl = proxy.url();
  {
    test::EnvGuard env{{"http_proxy", proxyUrl}};
    ASSERT_TRUE(get("http://service.test/a?b=1"));
    EXPECT_THAT(proxy.last().head, StartsWith("GET http://service.test/a?b=1 HTTP/1.1\r\n"));
    EXPECT_EQ(proxy.last().header("Host"), "service.test");
    // The port is part of Host as written, also the default one.
    ASSERT_TRUE(get("http://service.test:80/"));
    EXPECT_EQ(proxy.last().header("Host"), "service.test:80");
    ASSERT_TRUE(get("http://service.test:/"));  // a port separator without digits is dropped
    EXPECT_EQ(proxy.last().header("Host"), "service.test");
    // Loopback never goes through a proxy.
    ASSERT_TRUE(get(direct.url() + "/d"));
    EXPECT_EQ(direct.last().target, "/d");
  }
  const auto before = proxy.requests().size();
  {
    // Variables that curl would read by itself (and apply to loopback too), but that are not ours.
    test::EnvGuard env{{"ALL_PROXY", proxyUrl},
                       {"all_proxy", proxyUrl},
                       {"http_proxy", proxyUrl},
                       {"NO_PROXY", std::nullopt}};
    ASSERT_TRUE(get(direct.url() + "/all"));
    EXPECT_EQ(direct.last().target, "/all");
  }
  EXPECT_EQ(proxy.requests().size(), before);
}

TEST_F(HttpClientTest, ProxyPortOutOfRangeIsAnErrorThatKeepsThePasswordOut) {
  for (const std::string port : {"70000", "131152", "18446744073709551696", "0"}) {
    test::EnvGuard env{{"http_proxy", "socks5://user:pw@127.0.0.1:" + port}};
    const auto resp = get("http://service.test/");
    ASSERT_FALSE(resp) << port;
    EXPECT_EQ(resp.error().message(),
              R"(Get "http://service.test/": proxy: invalid port ")" + port + R"(" in proxy URL)");
  }
}

TEST_F(HttpClientTest, SensitiveHeadersFollowSubdomainsOnly) {
  // Through a proxy, any host name reaches the test server.
  HttpServer proxy([](const HttpRequest& req) {
    const auto host = req.header("Host").value_or("");
    HttpReply r = test::textReply(302, "");
    if (host == "example.test") r.headers.emplace_back("Location", "http://api.example.test/2");
    if (host == "api.example.test") r.headers.emplace_back("Location", "http://other.test/3");
    if (host == "other.test") r.headers.emplace_back("Location", "http://example.test:80/4");
    if (req.target.ends_with("/4")) r = test::textReply(200, "done");
    return r;
  });
  test::EnvGuard env{{"HTTP_PROXY", proxy.url()}};
  const HeaderMap headers = {{"Authorization", {"Bearer t"}}, {"Cookie", {"c"}}};
  auto resp = get("http://example.test/1", &headers);
  ASSERT_THAT(resp, test::Succeeds());
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t");  // a subdomain of the first host
  EXPECT_EQ(reqs[2].count("Authorization"), 0u);           // another host
  EXPECT_EQ(reqs[2].count("Cookie"), 0u);
  EXPECT_EQ(reqs[3].count("Authorization"), 0u);  // and every hop after it, even back home
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithTheRightMethodAndBody) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false},     {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},      {"post", 302, "GET", false}, {"HEAD", 302, "HEAD", false},
      {"GET", 301, "GET", false},      {"PUT", 307, "PUT", true},   {"POST", 308, "POST", true},
      {"DELETE", 307, "DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    HttpServer server([&](const HttpRequest& req) {
      if (req.target == "/from") {
        HttpReply r = test::textReply(c.status, "moved");
        r.headers.emplace_back("Location", "/to?x=1");
        return r;
      }
      return test::textReply(200, "arrived");
    });
    auto resp = send(c.method, server.url() + "/from", {{"X-Keep", {"k"}}}, "payload");
    ASSERT_THAT(resp, test::Succeeds());
    EXPECT_EQ(resp->status, 200);
    if (c.method != "HEAD") {
      EXPECT_EQ(resp->body, "arrived");
    }
    ASSERT_EQ(server.requests().size(), 2u);
    const auto second = server.last();
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.target, "/to?x=1");
    EXPECT_EQ(second.body, c.wantBody ? "payload" : "");
    EXPECT_EQ(second.header("Content-Length"), c.wantBody ? std::optional<std::string>("7") : std::nullopt);
    EXPECT_EQ(second.header("X-Keep"), "k");
    EXPECT_EQ(second.header("Referer"), server.url() + "/from");
  }
}

TEST_F(HttpClientTest, RedirectsCanBeReturnedInsteadOfFollowed) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target != "/from") return test::textReply(200, "arrived");
    HttpReply r = test::textReply(302, "moved");
    r.headers.emplace_back("Location", "/to");
    return r;
  });
  const HeaderMap none;
  auto resp = Client::Default().Do(Context::background(), Request{.method = "POST",
                                                                  .url = server.url() + "/from",
                                                                  .headers = &none,
                                                                  .body = "b",
                                                                  .followRedirects = false});
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers["Location"], std::vector<std::string>{"/to"});
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectChainsEndAtTenRequestsOrAtAnAnswerWithoutLocation) {
  HttpServer server([](const HttpRequest& req) {
    HttpReply r = test::textReply(302, "again");
    if (req.target == "/loop") r.headers.emplace_back("Location", "/loop");
    if (req.target == "/304") {
      r = test::textReply(304, "");
      r.headers = {{"Etag", "\"v1\""}};
    }
    return r;
  });
  auto loop = send("GET", server.url() + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Get \"" + server.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);

  auto noLocation = send("GET", server.url() + "/plain");
  ASSERT_THAT(noLocation, test::Succeeds());
  EXPECT_EQ(noLocation->status, 302);
  EXPECT_EQ(noLocation->body, "again");

  auto notModified = send("GET", server.url() + "/304");
  ASSERT_THAT(notModified, test::Succeeds());
  EXPECT_EQ(notModified->status, 304);
  EXPECT_EQ(notModified->headers["Etag"], std::vector<std::string>{"\"v1\""});
}

TEST_F(HttpClientTest, RedirectsOnlyToHttpAndHttps) {
  for (const std::string location : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    HttpServer server([&](const HttpRequest&) {
      HttpReply r = test::textReply(302, "");
      r.headers.emplace_back("Location", location);
      return r;
    });
    auto resp = send("GET", server.url() + "/");
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + location.substr(0, 4)));
    EXPECT_THAT(resp.error().message(), HasSubstr("unsupported protocol scheme"));
  }
  HttpServer bad([](const HttpRequest&) {
    HttpReply r = test::textReply(302, "");
    r.headers.emplace_back("Location", "http://127.0.0.1:notaport/");
    return r;
  });
  auto resp = send("GET", bad.url() + "/");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("failed to parse Location header"));
}

TEST_F(HttpClientTest, RefererNamesThePreviousUrlWithoutUserInfoUnlessGiven) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/one" || req.target == "/two?q") {
      HttpReply r = test::textReply(302, "");
      r.headers.emplace_back("Location", req.target == "/one" ? "two?q" : "/three");
      return r;
    }
    return test::textReply(200, "");
  });
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(send("GET", "http://user:pw@127.0.0.1:" + port + "/one"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].count("Referer"), 0u);
  EXPECT_EQ(reqs[1].header("Referer"), "http://127.0.0.1:" + port + "/one");
  EXPECT_EQ(reqs[2].header("Referer"), "http://127.0.0.1:" + port + "/two?q");
  // User information in the URL becomes Basic authentication.
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic dXNlcjpwdw==");

  ASSERT_TRUE(send("GET", server.url() + "/one", {{"Referer", {"https://visitor/"}}}));
  reqs = server.requests();
  for (std::size_t i = 3; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].count("Referer"), 1u);
    EXPECT_EQ(reqs[i].header("Referer"), "https://visitor/");
  }
}

TEST_F(HttpClientTest, GzipAnswerIsDecodedForRestCallsToo) {
  const std::string json = R"({"tunnels":[]})";
  HttpServer server([&](const HttpRequest& req) {
    HttpReply r;
    if (req.header("Accept-Encoding") == "gzip") {
      r.headers = {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}};
      const std::string packed = test::gzipped(json) + test::gzipped("\n");  // two members
      char size[16];
      std::snprintf(size, sizeof size, "%zx", packed.size());
      r.body = std::string(size) + "\r\n" + packed + "\r\n0\r\n\r\n";
    }
    return r;
  });
  auto resp = get(server.url());
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->body, json + "\n");
  EXPECT_TRUE(resp->headers.empty()) << resp->headers.begin()->first;
}

TEST_F(HttpClientTest, SafeFromSeveralThreads) {
  HttpServer server([](const HttpRequest& req) { return test::textReply(200, req.target); });
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = get(server.url() + path);
        if (resp && resp->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 100);
  EXPECT_LE(server.connections(), 8u);  // connections are reused, not opened per request
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
struct TestCertificate {
  test::TempDir dir;
  std::string cert = dir.file("cert.pem");
  std::string key = dir.file("key.pem");
  bool made = [&] {
    test::ProcessSpec launch;
    launch.argv = {"/usr/bin/openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-days",
                   "2",
                   "-subj",
                   "/CN=ravesk test",
                   "-addext",
                   "subjectAltName=IP:127.0.0.1",
                   "-keyout",
                   key,
                   "-out",
                   cert};
    auto r = test::runProcess(launch);
    return r.exitCode == 0;
  }();
};

TEST_F(HttpClientTest, DeadlineBoundsTheWholeExchangeAndDropsItsConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name;
    HttpReply reply;
    bool bodyError;
  };
  const Case cases[] = {
      {"no answer at all", test::rawReply("", false, true), false},
      {"a head and part of the body", test::rawReply(head + "some", false, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(
        [&](const HttpRequest& r) { return r.target == "/slow" ? c.reply : test::textReply(200, "ok"); });
    const auto start = std::chrono::steady_clock::now();
    auto resp = Client::Default().Do(Context::background(),
                                     Request{.method = "GET",
                                             .url = server.url() + "/slow",
                                             .deadline = start + std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(ErrorKind::Timeout));
    EXPECT_EQ(resp.error().is(ErrorKind::ResponseBody), c.bodyError);
    EXPECT_THAT(resp.error().message(), HasSubstr("time limit reached"));
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_THAT(get(server.url() + "/next"), test::Succeeds());
    EXPECT_EQ(server.connections(), 2u);  // the late connection was closed, not reused
  }
}

// A body from a source goes out as it is read, with its length; the pause limit bounds each wait
// for progress, not the whole upload; a failing source or a server that takes nothing ends it.
TEST_F(HttpClientTest, BodyFromASourceGoesOutAsItIsRead) {
  HttpServer server([](const HttpRequest& r) {
    return test::textReply(200,
                           std::to_string(r.body.size()) + " " + r.header("Content-Length").value_or("-"));
  });
  constexpr std::size_t kPiece = 100'000;
  struct Case {
    std::string name;
    int pieces;
    std::chrono::milliseconds gap;
    bool failAtEnd;
  };
  const Case cases[] = {
      {"quick", 30, std::chrono::milliseconds(0), false},
      {"slower in all than the pause limit", 8, std::chrono::milliseconds(80), false},
      {"a source that fails", 5, std::chrono::milliseconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int given = 0;
    BodySource source{.length = kPiece * c.pieces,
                      .read = [&](char* data, std::size_t size) -> Result<std::size_t> {
                        if (given == c.pieces - 1 && c.failAtEnd) return fail("the source broke");
                        if (given == c.pieces) return std::size_t{0};
                        std::this_thread::sleep_for(c.gap);
                        const auto n = std::min(size, kPiece);
                        std::fill_n(data, n, 'x');
                        if (n == kPiece) ++given;  // a smaller buffer gets the rest of the piece later
                        return n;
                      },
                      .pauseLimit = std::chrono::milliseconds(300)};
    auto resp = Client::Default().Do(
        Context::background(), Request{.method = "PUT", .url = server.url() + "/up", .source = &source});
    if (c.failAtEnd) {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), HasSubstr("the source broke"));
      continue;
    }
    ASSERT_THAT(resp, test::Succeeds());
    const auto total = std::to_string(kPiece * c.pieces);
    EXPECT_EQ(resp->body, total + " " + total);
  }

  // A server that takes nothing: the upload stops within the pause limit.
  test::Listener silent(1);
  ASSERT_TRUE(silent.ok());
  std::vector<char> block(1 << 20, 'y');
  BodySource endless{.length = std::uint64_t{1} << 40,
                     .read = [&](char* data, std::size_t size) -> Result<std::size_t> {
                       const auto n = std::min(size, block.size());
                       std::copy_n(block.data(), n, data);
                       return n;
                     },
                     .pauseLimit = std::chrono::milliseconds(300)};
  const auto start = std::chrono::steady_clock::now();
  auto resp = Client::Default().Do(Context::background(),
                                   Request{.method = "PUT", .url = silent.url() + "/", .source = &endless});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(ErrorKind::Timeout)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, BodyLimitStopsReadingAnAnswerThatGrowsPastIt) {
  const std::string big(1000, 'b');
  struct Case {
    std::string name;
    HttpReply reply;
    std::uint64_t limit;
    bool tooLarge;
  };
  const Case cases[] = {
      {"Content-Length over the limit", test::textReply(200, big), 999, true},
      {"Content-Length at the limit", test::textReply(200, big), 1000, false},
      {"chunked body growing past it",
       test::rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + big + "\r\n", false,
                      true),
       500, true},
      {"gzip body larger once decoded",
       test::rawReply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(test::gzipped(big).size()) + "\r\n\r\n" + test::gzipped(big)),
       999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    auto resp = Client::Default().Do(Context::background(),
                                     Request{.method = "GET", .url = server.url() + "/", .maxBody = c.limit});
    if (!c.tooLarge) {
      ASSERT_THAT(resp, test::Succeeds());
      EXPECT_EQ(resp->body, big);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(ErrorKind::TooLarge)) << resp.error().message();
    EXPECT_TRUE(resp.error().is(ErrorKind::ResponseBody));
    EXPECT_THAT(resp.error().message(), HasSubstr("larger than " + std::to_string(c.limit) + " bytes"));
  }
}

TEST_F(HttpClientTest, EndEarlyReturnsTheAnswerSoFarAndDropsItsConnection) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target == "/quiet")
      return test::rawReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, true);
    if (r.target == "/stream") {
      return test::rawReply(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n4\r\ndata\r\n", false,
          true);
    }
    return test::textReply(200, "whole");
  });
  const auto call = [&](const std::string& path,
                        std::function<bool(int, const HeaderMap&, std::string_view)> end) {
    return Client::Default().Do(
        Context::background(),
        Request{.method = "GET", .url = server.url() + path, .endEarly = std::move(end)});
  };
  // Ended inside the body: what came so far.
  auto stream = call("/stream", [](int status, const HeaderMap&, std::string_view body) {
    return status == 200 && body.find("\n\n") != std::string_view::npos && body.size() > 9;
  });
  ASSERT_THAT(stream, test::Succeeds());
  EXPECT_TRUE(stream->endedEarly);
  EXPECT_EQ(stream->body, "data: 1\n\ndata");
  // Asked again while nothing arrives.
  int asked = 0;
  const auto start = std::chrono::steady_clock::now();
  auto quiet = call("/quiet", [&](int, const HeaderMap&, std::string_view body) {
    ++asked;
    return body.empty() && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
  });
  ASSERT_THAT(quiet, test::Succeeds());
  EXPECT_TRUE(quiet->endedEarly);
  EXPECT_GE(asked, 3);
  // An answer that ends by itself is whole, and its connection is kept.
  auto whole = call("/whole", [](int, const HeaderMap&, std::string_view) { return false; });
  ASSERT_THAT(whole, test::Succeeds());
  EXPECT_FALSE(whole->endedEarly);
  EXPECT_EQ(whole->body, "whole");
  ASSERT_THAT(get(server.url() + "/again"), test::Succeeds());
  EXPECT_EQ(server.connections(), 3u);  // one each for the two ended early, one kept for the rest
}

TEST_F(HttpClientTest, HttpsWithTheTrustStoreFromTheEnvironment) {
  TestCertificate tc;
  ASSERT_TRUE(tc.made) << "openssl could not make a certificate";
  HttpServer plain(ok);
  HttpServer tls(
      [&](const HttpRequest& req) {
        if (req.target == "/down") {
          HttpReply r = test::textReply(302, "");
          r.headers.emplace_back("Location", plain.url() + "/landed");
          return r;
        }
        return test::textReply(200, "secure");
      },
      test::TlsFiles{tc.cert, tc.key});

  {
    // Not in the system's store: the certificate check fails before anything is sent.
    test::EnvGuard env{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
    auto resp = get(tls.url() + "/");
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + tls.url() + "/\": tls: "));
    EXPECT_TRUE(tls.requests().empty());
  }
  test::EnvGuard env{{"SSL_CERT_FILE", tc.cert}};
  auto resp = get(tls.url() + "/x");
  ASSERT_THAT(resp, test::Succeeds());
  EXPECT_EQ(resp->body, "secure");
  EXPECT_EQ(tls.last().header("Host"), "127.0.0.1:" + std::to_string(tls.port()));

  // From https to http: no Referer.
  auto down = get(tls.url() + "/down");
  ASSERT_THAT(down, test::Succeeds());
  EXPECT_EQ(plain.last().target, "/landed");
  EXPECT_EQ(plain.last().count("Referer"), 0u);
}

TEST_F(HttpClientTest, TlsHandshakeHasItsOwnLimit) {
  // A listener that never accepts: the kernel completes the connection and nobody ever answers the
  // TLS greeting. (An HTTP server would answer 400 whenever the greeting's random bytes happen to
  // hold a line end.)
  test::Listener silent;
  ASSERT_TRUE(silent.ok());
  const std::string url = silent.url("https") + "/";
  auto resp = get(url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": tls handshake timeout");
  EXPECT_TRUE(resp.error().is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace ravesk::http
