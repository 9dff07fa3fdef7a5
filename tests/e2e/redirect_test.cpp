// Redirects of a local app reach the visitor through the real development service and agent: a
// login that sets its cookie on a redirect works, and a redirect never makes the agent fetch
// anything for a stranger. The binary runs in a network namespace of its own.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using test::DevServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::Machine;
using test::visit;

// Set by main before the tests run and read in SetUp: empty means the private network was entered,
// anything else is the reason it was not.
std::string gNetworkProblem;

// "name.localhost:PORT" of a public URL.
std::string hostOf(const std::string& url) { return url.substr(url.find("://") + 3); }

HttpReply redirect(int status, const std::string& location,
                   std::vector<std::pair<std::string, std::string>> more = {}) {
  HttpReply r = test::textReply(status, "redirecting");
  r.headers.emplace_back("Location", location);
  r.headers.insert(r.headers.end(), more.begin(), more.end());
  return r;
}

// What a browser ends on: a client that keeps cookies and follows redirects itself.
struct Landing {
  long status = 0;
  std::string url, body, error;
};

// The write callback of libcurl, which may call it several times for one body, so it appends. It
// must return the full byte count: any other number makes the transfer fail with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Landing browse(const std::string& url, const std::string& postBody) {
  Landing l;
  CURL* curl = curl_easy_init();
  static const std::regex portOf(R"(^http://[^/:]+:(\d+).*$)");
  curl_slist* connectTo =
      curl_slist_append(nullptr, ("::127.0.0.1:" + std::regex_replace(url, portOf, "$1")).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so the list is freed after the transfer has ended.
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  // An empty proxy also overrides proxy variables in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Makes the first request a POST. libcurl does not copy the body, so postBody must outlive the
  // transfer. After a 302 it goes on with a GET, as browsers do.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &l.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (const auto rc = curl_easy_perform(curl); rc != CURLE_OK) l.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &l.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the handle, so it is copied before the cleanup.
  if (effective != nullptr) l.url = effective;
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
  return l;
}

class Redirects : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so no server or agent is started outside the
  // private network.
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
};

TEST_F(Redirects, ReachTheVisitorSoThatLoginsWorkAndNothingElseIsFetched) {
  HttpServer internal([](const HttpRequest&) { return test::textReply(200, "internal-only secret"); });
  // The handler needs the app's own port, which is known only once the server exists. It is
  // captured by reference and set below, before the tunnel is exposed.
  std::uint16_t appPort = 0;
  HttpServer app([&](const HttpRequest& r) {
    const bool loggedIn = r.header("Cookie").value_or("").find("session=abc") != std::string::npos;
    // Must stay ahead of the plain /login case, which would answer the POST with the form and set
    // no cookie.
    if (r.method == "POST" && r.target == "/login") {
      return redirect(302, "/home", {{"Set-Cookie", "session=abc; Path=/; HttpOnly"}});
    }
    // A client that lost the cookie is sent back to /login and ends there on the form, so the
    // landing checks below tell the two outcomes apart.
    if (r.target == "/home") return loggedIn ? test::textReply(200, "welcome home") : redirect(302, "/login");
    if (r.target == "/login") return test::textReply(200, "login form");
    if (r.target == "/admin") return redirect(301, "/admin/");
    if (r.target == "/out") return redirect(302, internal.url() + "/secret");
    if (r.target == "/submit") return redirect(307, "/submitted");
    if (r.target == "/absolute") return redirect(302, "http://127.0.0.1:" + std::to_string(appPort) + "/x");
    if (r.target == "/localhost")
      return redirect(303, "http://localhost:" + std::to_string(appPort) + "/y?z=1");
    if (r.target == "/external") return redirect(302, "https://elsewhere.example/x");
    return test::textReply(404, "no such page");
  });
  appPort = app.port();
  DevServer dev;
  Machine m(dev.init());
  const auto url = m.expose(std::to_string(app.port()));
  const auto host = hostOf(url);

  // The login answer itself, as a visitor who follows nothing sees it.
  auto login = visit(url + "/login", "POST", "user=u&password=p");
  EXPECT_EQ(login.status, 302) << login.error;
  EXPECT_EQ(login.headers["location"], "/home");
  EXPECT_EQ(login.headers["set-cookie"], "session=abc; Path=/; HttpOnly");
  EXPECT_EQ(login.body, "redirecting");

  // A browser-like client ends logged in on /home.
  auto landed = browse(url + "/login", "user=u&password=p");
  EXPECT_EQ(landed.error, "");
  EXPECT_EQ(landed.status, 200);
  EXPECT_EQ(landed.url, url + "/home");
  EXPECT_EQ(landed.body, "welcome home");

  struct Case {
    std::string method, path;
    long status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/admin", 301, "/admin/"},
      {"GET", "/out", 302, internal.url() + "/secret"},
      {"POST", "/submit", 307, "/submitted"},
      {"GET", "/absolute", 302, "//" + host + "/x"},
      {"GET", "/localhost", 303, "//" + host + "/y?z=1"},
      {"GET", "/external", 302, "https://elsewhere.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto v = visit(url + c.path, c.method, c.method == "POST" ? "payload" : "");
    EXPECT_EQ(v.status, c.status) << v.error;
    EXPECT_EQ(v.headers["location"], c.location);
  }
  // Checked last, since the /out case above is the one that names this service.
  EXPECT_EQ(internal.requests().size(), 0u);  // the other local service never saw a request
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Done while no test has started a thread: otherwise the first curl_easy_init would do it
  // implicitly, which is not thread-safe everywhere.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
