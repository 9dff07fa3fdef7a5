#include "http/client.hpp"
#include "http/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/env.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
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
  // The service accepts the connection but never answers the TLS greeting.
  HttpServer mute(ok);
  const std::string url = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
  auto resp = get(url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": tls handshake timeout");
  EXPECT_TRUE(resp.error().is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace ravesk::http
