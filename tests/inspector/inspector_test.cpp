// The inspector's routes on the local control API: the recorder is fed as the relay loop feeds it,
// and replays go through the relay's forwarding to a real local HTTP service.
#include "inspector/inspector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>

#include "base/base64.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/local_api.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange_view.hpp"
#include "support/env.hpp"
#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace ravesk::inspector {
namespace {

namespace bj = boost::json;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
// The routes as the agent mounts them: on its local API, with replays through its forwarding.
using embeddedagent::forwardBounded;
using embeddedagent::Limits;
using embeddedagent::LocalAPI;
using embeddedagent::newTargets;
using embeddedagent::outcomeOf;
using embeddedagent::targets;

// Drives the inspector's routes in process and checks their JSON, plain text and HAR answers. The
// fixture turns a request and its answer into an exchange and puts it in a recorder, which the API
// under test shares and reads from. A replay goes the other way: from the API through the
// forwarding hook to a small HTTP server, whose last request the tests examine, and then into the
// recorder as a new exchange. Exchanges are addressed by the number they got when recorded, so the
// order of the recording calls decides which one a route means.
const Fields kLocal = {{"Host", "127.0.0.1:4317"}, {"User-Agent", "cli"}};
// What Chromium sends from the page itself for a POST.
const Fields kPage = {
    {"Host", "127.0.0.1:4317"}, {"Origin", "http://127.0.0.1:4317"}, {"Sec-Fetch-Site", "same-origin"}};

// Each test gets a fresh fixture, so its numbers begin at 1. The API shares the target table and
// the recorder with the test, which can therefore change them behind its back, for example to
// withdraw a target. The API is declared last and so is destroyed first, before the server and the
// shared state.
class InspectorTest : public ::testing::Test {
 protected:
  InspectorTest() {
    table_->set("app.example.test", app_.url());
    auto s = std::make_shared<InspectorSettings>();
    s->recorder = recorder_;
    // The same port as in kLocal, kPage and the LocalAPI call below. An Origin at another port is
    // expected to be refused, so these have to change together.
    s->port = 4317;
    // Used for the public URL when the request itself names no usable scheme. The view reports
    // https as the agent server's wss, and http as ws.
    s->serverScheme = "https";
    // The replay route sends through this hook. The headers as sent come back beside the answer,
    // so that a replay can be recorded with what went out and not with what the original exchange
    // had.
    s->forward = [](const std::string& target, const protocol::HTTPRequest& req) {
      auto f = forwardBounded(Context::background(), target, req, Limits{});
      return Replayed{std::move(f.response), outcomeOf(f), std::move(f.sentHeaders)};
    };
    // The envelope callback accepts whatever it is given and reports success, since these tests
    // have no agent server to send to.
    api_.emplace(
        table_, [](const protocol::Envelope&) -> Result<void> { return {}; }, 4317, std::move(s));
  }

  // Records an exchange as the relay loop does; returns its number.
  std::uint64_t relayed(std::string method, std::string path, std::string query, protocol::HeaderMap headers,
                        std::string body, int status = 200, std::string answer = "fine",
                        protocol::HeaderMap answerHeaders = {{"Content-Type", {"text/plain"}}}) {
    // The host is the one the constructor put in the table, which is what makes these exchanges
    // replayable. A Host header passed in changes the public URL shown, not the target looked up.
    protocol::HTTPRequest req;
    req.Host = "app.example.test";
    req.Method = std::move(method);
    req.Path = std::move(path);
    req.Query = std::move(query);
    req.Headers = std::move(headers);
    req.Body = std::move(body);
    auto x = requestRecord(std::move(req), std::chrono::system_clock::now());
    protocol::HTTPResponse resp;
    resp.Status = status;
    resp.Headers = std::move(answerHeaders);
    resp.Body = std::move(answer);
    // The empty outcome is shown as kind "relayed", and the fixed 1500 microseconds come back as
    // durationUs.
    completeRecord(x, std::move(resp), {}, std::chrono::microseconds(1500));
    // The result is 0 when the recorder is paused or off, and then nothing was kept.
    return recorder_->record(std::move(x));
  }

  // Goes straight into the API's handler without a socket, so headers are exactly those given. The
  // default has no Origin, as a local program would send it; pass kPage to act as the page.
  ApiResponse call(std::string method, std::string target, const Fields& headers = kLocal,
                   std::string body = "") {
    return api_->handle({std::move(method), std::move(target), headers, std::move(body)});
  }
  // The status check does not stop the test. If the route refused, its plain text then fails to
  // parse and the exception ends the test, with the body already printed by the first check. The
  // content type has to be the first header.
  bj::value json(const ApiResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.front().second, "application/json");
    return bj::parse(r.body);
  }

  test::NoProxyEnv env_;
  // Echoes the method and target, so that the answer recorded for a replay tells what reached the
  // app.
  HttpServer app_{
      [](const HttpRequest& r) { return test::textReply(200, "app saw " + r.method + " " + r.target); }};
  std::shared_ptr<targets> table_ = newTargets();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Optional because it can be built only in the constructor's body, once the settings are filled
  // in.
  std::optional<LocalAPI> api_;
};

// as_string throws for a value of another kind, so this checks the type as well as reading it.
std::string str(const bj::value& v) { return std::string(v.as_string()); }

TEST_F(InspectorTest, ListsNewestFirstAfterANumberAndShowsOne) {
  relayed("GET", "/a", "", {}, "");
  relayed("POST", "/hook", "x=1", {{"Host", {"abc.tunnel.test"}}, {"X-Sig", {"s1", "s2"}}}, "{\"a\":1}", 201);
  // Ten bytes past the kept limit: the record holds the first 65536 bytes and still reports the
  // full size of 65546.
  relayed("GET", "/big", "", {}, std::string(Recorder::kBodyLimit + 10, 'b'));

  auto list = json(call("GET", "/local/requests"));
  EXPECT_EQ(list.at("latest").as_int64(), 3);
  const auto& all = list.at("requests").as_array();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("seq").as_int64(), 3);
  // The list runs from the newest down, so all[1] below is the second exchange recorded.
  EXPECT_EQ(all[2].at("seq").as_int64(), 1);
  const auto& hook = all[1].as_object();
  EXPECT_EQ(str(hook.at("method")), "POST");
  EXPECT_EQ(str(hook.at("path")), "/hook");
  EXPECT_EQ(str(hook.at("query")), "x=1");
  EXPECT_EQ(hook.at("status").as_int64(), 201);
  EXPECT_EQ(hook.at("durationUs").as_int64(), 1500);
  EXPECT_EQ(hook.at("requestSize").as_int64(), 7);
  EXPECT_EQ(str(hook.at("outcome").at("kind")), "relayed");
  EXPECT_FALSE(hook.contains("replayOf"));
  EXPECT_FALSE(hook.contains("request"));  // the list carries no bodies

  // The number given is itself excluded: after=2 returns exchange 3 alone. With after=3 the list
  // is empty but latest is still 3, so a poller keeps its place.
  list = json(call("GET", "/local/requests?after=2"));
  ASSERT_EQ(list.at("requests").as_array().size(), 1u);
  EXPECT_EQ(list.at("requests").as_array()[0].at("seq").as_int64(), 3);
  list = json(call("GET", "/local/requests?x=y&after=3"));
  EXPECT_TRUE(list.at("requests").as_array().empty());
  EXPECT_EQ(list.at("latest").as_int64(), 3);
  // A malformed after is a bad request, whereas a malformed or unknown number in the path, further
  // down, is simply not found.
  EXPECT_EQ(call("GET", "/local/requests?after=-1").status, 400);

  const auto one = json(call("GET", "/local/requests/2"));
  EXPECT_EQ(base64::decode(str(one.at("request").at("body"))).value(), "{\"a\":1}");
  EXPECT_EQ(one.at("request").at("headers").at("X-Sig"), (bj::array{"s1", "s2"}));
  EXPECT_FALSE(one.at("request").at("bodyCut").as_bool());
  EXPECT_EQ(base64::decode(str(one.at("response").at("body"))).value(), "fine");
  // The Host header, abc.tunnel.test, wins over the host the request was relayed for,
  // app.example.test.
  EXPECT_EQ(str(one.at("publicURL")), "https://abc.tunnel.test/hook?x=1");
  EXPECT_EQ(str(one.at("schemeSource")), "the agent server's scheme (wss)");

  const auto big = json(call("GET", "/local/requests/3"));
  EXPECT_TRUE(big.at("request").at("bodyCut").as_bool());
  // bodySize counts the bytes that came, not the ones kept.
  EXPECT_EQ(big.at("request").at("bodySize").as_int64(), std::int64_t(Recorder::kBodyLimit + 10));

  EXPECT_EQ(call("GET", "/local/requests/9").status, 404);
  EXPECT_EQ(call("GET", "/local/requests/x").status, 404);
  EXPECT_EQ(call("POST", "/local/requests").status, 405);
  EXPECT_EQ(call("GET", "/local/requests/1/replay").status, 405);
}

// The first entry of X-Forwarded-Proto decides, whatever its case: "HTTPS, http" gives https
// although the server scheme passed is http. A scheme such as gopher is not taken, and the
// server's is used instead. A Host header replaces x.host and brings its port along.
TEST_F(InspectorTest, PublicUrlSchemeComesFromTheRequestFirst) {
  Exchange x;
  x.host = "t.example";
  x.path = "/a b";
  x.requestHeaders = {{"X-Forwarded-Proto", {"HTTPS, http"}}};
  EXPECT_EQ(publicUrl(x, "http").url, "https://t.example/a%20b");
  EXPECT_EQ(publicUrl(x, "http").schemeSource, "the request's X-Forwarded-Proto header");
  x.requestHeaders = {{"X-Forwarded-Proto", {"gopher"}}, {"Host", {"t.example:8080"}}};
  EXPECT_EQ(publicUrl(x, "http").url, "http://t.example:8080/a%20b");
  EXPECT_EQ(publicUrl(x, "http").schemeSource, "the agent server's scheme (ws)");
}

TEST_F(InspectorTest, ReplaySendsTheSameRequestAndRecordsWhatItReplays) {
  relayed("PUT", "/hook/a b", "x=1&y=%20", {{"X-Sig", {"abc"}}, {"Content-Type", {"application/json"}}},
          "{\"id\":7}");
  // Sent as the page sends it, with its Origin, so this also covers the check that lets the page
  // start a replay.
  const auto r = json(call("POST", "/local/requests/1/replay", kPage));
  ASSERT_EQ(app_.received(), 1u);
  const auto seen = app_.last();
  EXPECT_EQ(seen.method, "PUT");
  // The path was recorded decoded and has to be escaped again, its blank as %20, while the query
  // is sent exactly as recorded. Escaping the query too would turn %20 into %2520.
  EXPECT_EQ(seen.target, "/hook/a%20b?x=1&y=%20");
  EXPECT_EQ(seen.header("X-Sig"), "abc");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, "{\"id\":7}");

  // The replay becomes an exchange of its own, number 2, that points back to number 1; the
  // original stays as it was.
  EXPECT_EQ(r.at("seq").as_int64(), 2);
  EXPECT_EQ(r.at("replayOf").as_int64(), 1);
  EXPECT_EQ(base64::decode(str(r.at("response").at("body"))).value(), "app saw PUT /hook/a%20b?x=1&y=%20");
  const auto list = json(call("GET", "/local/requests?after=1"));
  EXPECT_EQ(list.at("requests").as_array()[0].at("replayOf").as_int64(), 1);
}

// A path relayed decoded from "/echo%3Fx=1" reaches the app in that form again, and a replay of an
// edited body says the length it was sent with.
TEST_F(InspectorTest, ReplaySendsWhatTheAppReceivedAndRecordsWhatWasSent) {
  // The question mark belongs to the path here and the query is empty. List, replay, public URL
  // and curl command must agree on the %3F, or the app would see a path /echo with a query.
  relayed("GET", "/echo?x=1", "", {}, "");
  const auto list = json(call("GET", "/local/requests"));
  EXPECT_EQ(str(list.at("requests").as_array()[0].at("target")), "/echo%3Fx=1");
  const auto r = json(call("POST", "/local/requests/1/replay"));
  EXPECT_EQ(app_.last().target, "/echo%3Fx=1");
  EXPECT_EQ(str(r.at("target")), "/echo%3Fx=1");
  EXPECT_EQ(str(r.at("publicURL")), "https://app.example.test/echo%3Fx=1");
  EXPECT_NE(str(r.at("curl")).find("'https://app.example.test/echo%3Fx=1'"), std::string::npos);

  const std::string original(48, 'o');
  // Both headers describe the framing of the original 48 bytes and would be wrong for the 31 sent
  // below. This is exchange 3, because the replay above took number 2.
  relayed("POST", "/hook", "", {{"Content-Length", {"48"}}, {"Transfer-Encoding", {"chunked"}}}, original);
  const auto edited = json(call("POST", "/local/requests/3/replay", kLocal,
                                R"({"body":")" + base64::encode(std::string(31, 'e')) + "\"}"));
  EXPECT_EQ(app_.last().body, std::string(31, 'e'));
  EXPECT_EQ(app_.last().header("Content-Length"), "31");
  // Compared as a whole map: the new length is there, and neither the old length nor
  // Transfer-Encoding was carried over.
  EXPECT_EQ(edited.at("request").at("headers"), bj::parse(R"({"Content-Length":["31"]})"));
}

TEST_F(InspectorTest, CredentialsHiddenUnlessAskedFor) {
  relayed(
      "GET", "/me", "", {{"Authorization", {"Bearer tok-123"}}, {"Cookie", {"sid=abc; theme=dark"}}}, "", 200,
      "{}",
      {{"Set-Cookie", {"sid=new-secret; Path=/; HttpOnly; Secure; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}}});
  // Hidden is the default and needs no parameter; credentials=shown has to be asked for on each
  // request.
  const auto hidden = json(call("GET", "/local/requests/1"));
  EXPECT_EQ(str(hidden.at("credentials")), "hidden");
  EXPECT_EQ(hidden.at("request").at("headers").at("Authorization"), (bj::array{"Bearer [redacted]"}));
  EXPECT_EQ(hidden.at("request").at("headers").at("Cookie"), (bj::array{"sid=[redacted]; theme=[redacted]"}));
  EXPECT_EQ(hidden.at("response").at("headers").at("Set-Cookie"),
            (bj::array{"sid=[redacted]; Path=/; HttpOnly; Secure; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}));
  const auto shown = json(call("GET", "/local/requests/1?credentials=shown"));
  EXPECT_EQ(shown.at("request").at("headers").at("Authorization"), (bj::array{"Bearer tok-123"}));
  // The curl command is built from the same headers, so it must follow the same choice, for the
  // bearer token and for both cookie values.
  for (const auto* secret : {"tok-123", "abc", "dark"}) {
    EXPECT_EQ(str(hidden.at("curl")).find(secret), std::string::npos) << secret;
    EXPECT_NE(str(shown.at("curl")).find(secret), std::string::npos) << secret;
  }

  // The HAR, hidden by default, cookies included.
  const auto har = bj::parse(call("GET", "/local/requests.har").body);
  const auto& entry = har.at("log").at("entries").as_array()[0];
  EXPECT_EQ(har.at("log").at("entries").as_array().size(), 1u);
  // The entry is searched as serialized text, so that a secret left in any field is found, not
  // just one in the headers or cookies.
  EXPECT_EQ(bj::serialize(entry).find("tok-123"), std::string::npos);
  EXPECT_EQ(bj::serialize(entry).find("new-secret"), std::string::npos);
  EXPECT_EQ(entry.at("request").at("cookies"),
            bj::parse(R"([{"name":"sid","value":"[redacted]"},{"name":"theme","value":"[redacted]"}])"));
  const auto harShown = bj::parse(call("GET", "/local/requests.har?credentials=shown").body);
  const auto& shownEntry = harShown.at("log").at("entries").as_array()[0];
  EXPECT_EQ(shownEntry.at("request").at("cookies"),
            bj::parse(R"([{"name":"sid","value":"abc"},{"name":"theme","value":"dark"}])"));
  // The cookie's attributes become fields of their own: Path as text, HttpOnly and Secure as true.
  // Expires is in the header but not among these fields.
  EXPECT_EQ(shownEntry.at("response").at("cookies"),
            bj::parse(R"([{"name":"sid","value":"new-secret","path":"/","httpOnly":true,"secure":true}])"));

  // An edit that keeps a hidden value as shown sends the recorded one; a new value goes as typed.
  ASSERT_EQ(call("POST", "/local/requests/1/replay", kLocal,
                 R"({"headers":{"Authorization":["Bearer [redacted]"],"Cookie":["sid=other"]}})")
                .status,
            200);
  // "Bearer [redacted]" is just how the recorded value is shown, so the replay puts tok-123 back.
  // Without that, editing another header would send the placeholder to the app as a credential.
  EXPECT_EQ(app_.last().header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(app_.last().header("Cookie"), "sid=other");
}

TEST_F(InspectorTest, CompressedAnswersShownAndExportedDecoded) {
  // The run of 400 equal letters makes the gzip data much shorter than the text, so the
  // compression checked in the HAR is a positive number.
  const std::string text = "{\"items\":[1,2,3],\"note\":\"" + std::string(400, 'z') + "\"}";
  const auto gz = test::gzipped(text);
  relayed("GET", "/api", "", {{"Accept-Encoding", {"gzip"}}}, "", 200, gz,
          {{"Content-Type", {"application/json"}}, {"Content-Encoding", {"gzip"}}});
  // Declares gzip over bytes that are not gzip. The view reports an error in place of a decoded
  // body, and the HAR falls back to the bytes as they came.
  relayed("GET", "/bad", "", {}, "", 200, "not gzip", {{"Content-Encoding", {"gzip"}}});
  relayed("POST", "/form", "", {{"Content-Type", {"application/x-www-form-urlencoded; charset=UTF-8"}}},
          "name=J%C3%BCrgen+K&empty=&flag");

  const auto one = json(call("GET", "/local/requests/1"));
  EXPECT_EQ(base64::decode(str(one.at("response").at("body"))).value(), gz);  // the raw bytes stay
  EXPECT_EQ(str(one.at("response").at("decoded").at("encoding")), "gzip");
  EXPECT_EQ(base64::decode(str(one.at("response").at("decoded").at("body"))).value(), text);
  EXPECT_FALSE(one.at("response").at("decoded").at("cut").as_bool());
  // No Content-Encoding on the request, so no decoded part at all, rather than an empty one.
  EXPECT_FALSE(one.at("request").as_object().contains("decoded"));
  EXPECT_EQ(str(json(call("GET", "/local/requests/2")).at("response").at("decoded").at("error")),
            "the body is not valid gzip data");

  const auto har = bj::parse(call("GET", "/local/requests.har").body);
  // The HAR runs oldest first, the reverse of the list, so entries[0] is exchange 1.
  const auto& entries = har.at("log").at("entries").as_array();
  const auto& content = entries[0].at("response").at("content");
  EXPECT_EQ(str(content.at("text")), text);
  EXPECT_EQ(content.at("size").as_int64(), std::int64_t(text.size()));
  // content.size is the decoded length and compression is what the encoding saved, so size minus
  // compression equals bodySize, the bytes that came over the wire.
  EXPECT_EQ(content.at("compression").as_int64(), std::int64_t(text.size()) - std::int64_t(gz.size()));
  EXPECT_FALSE(content.as_object().contains("encoding"));
  EXPECT_EQ(entries[0].at("response").at("bodySize").as_int64(), std::int64_t(gz.size()));
  const auto& bad = entries[1].at("response").at("content");
  EXPECT_EQ(str(bad.at("text")), "not gzip");
  EXPECT_FALSE(bad.as_object().contains("compression"));
  // Percent escapes are decoded as UTF-8 and + as a blank. A name with an empty value and a name
  // without an equals sign both give an empty string.
  EXPECT_EQ(entries[2].at("request").at("postData").at("params"),
            bj::parse(R"([{"name":"name","value":"J\u00fcrgen K"},{"name":"empty","value":""},
                          {"name":"flag","value":""}])"));
}

TEST_F(InspectorTest, InProgressPauseAndClear) {
  protocol::HTTPRequest slow;
  slow.Host = "app.example.test";
  slow.Method = "GET";
  slow.Path = "/slow?";
  slow.Headers = {{"Authorization", {"Bearer hook-secret"}}, {"Content-Type", {"text/plain"}}};
  slow.Body = "first part;";
  // The ticket names the request while it runs; its number is given only when it is recorded. A
  // ticket of 0 means that the recorder is not recording, as checked below.
  const auto ticket = recorder_->begin(slow);
  // Opened while it runs: its headers as shown and its body as far as it came, growing as it comes.
  auto open = json(call("GET", "/local/requests/in-progress/" + std::to_string(ticket)));
  EXPECT_TRUE(open.at("inProgress").as_bool());
  EXPECT_EQ(str(open.at("request").at("headers").at("Authorization").at(0)), "Bearer [redacted]");
  EXPECT_EQ(str(open.at("request").at("body")), "Zmlyc3QgcGFydDs=");  // "first part;"
  // The last argument is the total so far, not the size of this piece: 11 bytes of "first part;"
  // and 7 of " second" make 18, which the view then reports as bodySize.
  recorder_->progress(ticket, " second", 18);
  open = json(call("GET", "/local/requests/in-progress/" + std::to_string(ticket)));
  EXPECT_EQ(str(open.at("request").at("body")), "Zmlyc3QgcGFydDsgc2Vjb25k");  // "first part; second"
  EXPECT_EQ(open.at("request").at("bodySize").as_int64(), 18);
  EXPECT_EQ(call("GET", "/local/requests/in-progress/999").status, 404);
  auto list = json(call("GET", "/local/requests"));
  EXPECT_EQ(str(list.at("recording")), "on");
  ASSERT_EQ(list.at("inFlight").as_array().size(), 1u);
  const auto& f = list.at("inFlight").as_array()[0];
  EXPECT_EQ(str(f.at("method")), "GET");
  // The open request is listed with its escaped target too, so its trailing question mark shows as
  // %3F.
  EXPECT_EQ(str(f.at("target")), "/slow%3F");
  EXPECT_GE(f.at("elapsedUs").as_int64(), 0);
  EXPECT_TRUE(list.at("requests").as_array().empty());

  // Recorded with the time it waited before its forwarding began.
  auto x = requestRecord(std::move(slow), std::chrono::system_clock::now() + std::chrono::milliseconds(30));
  completeRecord(x, {}, {}, std::chrono::microseconds(5));
  // Handing in the ticket closes the open entry and ties the record to it. The number is 1
  // although the request began earlier, since numbers are counted at recording.
  EXPECT_EQ(recorder_->record(std::move(x), ticket), 1u);
  list = json(call("GET", "/local/requests"));
  EXPECT_TRUE(list.at("inFlight").as_array().empty());
  // The forwarding start was set 30 ms after the present, and begin ran before that, so the wait
  // is at least 30000 microseconds however fast the test runs.
  EXPECT_GE(list.at("requests").as_array()[0].at("waitedUs").as_int64(), 30000);
  // The page finds the record that its open request became by the ticket.
  EXPECT_EQ(list.at("requests").as_array()[0].at("ticket").as_int64(), static_cast<std::int64_t>(ticket));
  EXPECT_EQ(call("GET", "/local/requests/in-progress/" + std::to_string(ticket)).status, 404);

  EXPECT_EQ(str(json(call("POST", "/local/requests/pause", kPage)).at("recording")), "paused");
  // While paused, neither a finished exchange nor a newly begun request is taken, and both calls
  // return 0.
  EXPECT_EQ(relayed("GET", "/ignored", "", {}, ""), 0u);
  EXPECT_EQ(recorder_->begin(protocol::HTTPRequest{}), 0u);
  // A replay while paused is answered, not kept.
  EXPECT_EQ(json(call("POST", "/local/requests/1/replay")).at("seq").as_int64(), 0);
  EXPECT_EQ(str(json(call("POST", "/local/requests/resume", kPage)).at("recording")), "on");
  // The exchanges left out during the pause used up no numbers, so the next one is 2.
  EXPECT_EQ(relayed("GET", "/kept", "", {}, ""), 2u);
  EXPECT_EQ(call("GET", "/local/requests/pause").status, 405);

  // Clearing answers with the list as it is afterwards, so the page needs no second request.
  list = json(call("DELETE", "/local/requests", kPage));
  EXPECT_TRUE(list.at("requests").as_array().empty());
  EXPECT_EQ(call("GET", "/local/requests/2").status, 404);
  // Numbers are not reused after a clear, so an after value or a link that the page still holds
  // cannot come to mean another exchange.
  EXPECT_EQ(relayed("GET", "/after", "", {}, ""), 3u);  // numbers go on

  recorder_->setRecording(Recording::Off);
  // Off differs from paused: the resume route refuses with a conflict and leaves the recorder off.
  EXPECT_EQ(call("POST", "/local/requests/resume", kPage).status, 409);
  EXPECT_EQ(str(json(call("GET", "/local/requests")).at("recording")), "off");
  EXPECT_EQ(relayed("GET", "/off", "", {}, ""), 0u);
}

TEST_F(InspectorTest, FilterNarrowsTheList) {
  // The token holds the word needle, as does the gzip body of exchange 4. A search for it must
  // return 4 alone, which shows at once that credentials are left out and that answers are
  // decoded.
  relayed("GET", "/users/42", "", {{"Authorization", {"Bearer needle-token"}}}, "", 200,
          "{\"name\":\"Ada\"}");
  relayed("POST", "/orders", "", {{"Content-Type", {"application/json"}}}, "{\"sku\":\"LAMP-7\"}", 201);
  relayed("GET", "/missing", "", {}, "", 404, "no such page", {{"X-Trace", {"abc-123"}}});
  relayed("GET", "/gz", "", {}, "", 200, test::gzipped("compressed needle inside"),
          {{"Content-Encoding", {"gzip"}}});
  relayed("GET", "/a?b", "", {}, "");
  const struct {
    const char* filter;
    std::vector<std::int64_t> seqs;  // newest first
  } cases[] = {
      {"", {5, 4, 3, 2, 1}},
      {"post", {2}},
      {"4XX", {3}},
      {"2xx get", {5, 4, 1}},
      {"users", {1}},
      {"lamp-7", {2}},           // request body
      {"ada", {1}},              // answer body
      {"x-trace", {3}},          // header name
      {"ABC-123", {3}},          // header value
      {"needle", {4}},           // decoded answer, never the hidden credential
      {"bearer missing", {}},    // every term must match
      {"%3F", {5}},              // the escaped path
      {"  orders  201  ", {2}},  // blanks around terms
  };
  for (const auto& c : cases) {
    std::string q;
    // Encodes the filter for a query string: a blank becomes + and a percent sign %25. So %3F
    // travels as %253F, is decoded once into %3F and then matches the escaped path /a%3Fb.
    for (const char ch : std::string(c.filter))
      q += ch == ' ' ? std::string("+") : ch == '%' ? "%25" : std::string(1, ch);
    const auto list = json(call("GET", "/local/requests?filter=" + q));
    std::vector<std::int64_t> got;
    for (const auto& x : list.at("requests").as_array()) got.push_back(x.at("seq").as_int64());
    EXPECT_EQ(got, c.seqs) << c.filter;
    // latest is the recorder's newest number whatever the filter leaves, even when the list comes
    // back empty.
    EXPECT_EQ(list.at("latest").as_int64(), 5) << c.filter;
  }
}

TEST_F(InspectorTest, EditedReplay) {
  // The cases below all replay this exchange 1, so they also show that an edited replay leaves the
  // recorded original untouched.
  relayed("PUT", "/hook", "", {{"X-Sig", {"abc"}}}, "original");
  struct Case {
    const char* what;
    std::string edit;
    // What the app must receive, not what the edit says: parts that the edit leaves out are
    // expected with the original's values, such as /hook and "original" for the edit of the method
    // alone.
    std::string method, target, body;
    bool sig;  // the original header is still sent
  } cases[] = {
      {"everything",
       R"({"method":"POST","path":"/other?y=2","headers":{"X-New":["1"]},"body":")" +
           base64::encode("edited\x01") + "\"}",
       "POST", "/other?y=2", "edited\x01", false},
      {"only the method", R"({"method":"PATCH"})", "PATCH", "/hook", "original", true},
      {"an empty body", R"({"body":""})", "PUT", "/hook", "", true},
      {"the head as text, the body's CRLF kept",
       R"({"head":"POST /raw?z=1 HTTP/1.1\r\nX-New:  1 \r\n","bodyText":"--b\r\nx: y\r\n\r\nv\r\n--b--\r\n"})",
       "POST", "/raw?z=1", "--b\r\nx: y\r\n\r\nv\r\n--b--\r\n", false},
      {"the head with LF, a file's bytes",
       R"({"head":"PUT /bin\nX-New: 1","body":")" + base64::encode(std::string("\0\xff\r\n\x80", 5)) + "\"}",
       "PUT", "/bin", std::string("\0\xff\r\n\x80", 5), false},
      {"a path and query past ASCII, with spaces, escaped",
       "{\"head\":\"GET /caf\u00e9 menu?q=cr\u00e8me br\u00fbl\u00e9e&x=%41 HTTP/1.1\\nX-New: 1\"}", "GET",
       "/caf%C3%A9%20menu?q=cr%C3%A8me%20br%C3%BBl%C3%A9e&x=%41", "original", false},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/local/requests/1/replay", kLocal, c.edit);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    const auto seen = app_.last();
    EXPECT_EQ(seen.method, c.method) << c.what;
    EXPECT_EQ(seen.target, c.target) << c.what;
    EXPECT_EQ(seen.body, c.body) << c.what;
    // Edited headers replace the recorded ones as a set and are not merged in. One flag therefore
    // settles both checks: either the original X-Sig arrives or the new X-New does.
    EXPECT_EQ(seen.header("X-Sig").has_value(), c.sig) << c.what;
    EXPECT_EQ(seen.header("X-New").has_value(), !c.sig) << c.what;
  }
  // Covers a wrong type, a path without a slash, broken JSON, bad base64, an incomplete or
  // malformed head, and a body given twice. None may be sent half understood, so all are refused
  // with the same prefix.
  for (const std::string bad : {R"({"method":1})", R"({"path":"no-slash"})", "[", R"({"body":"*"})",
                                R"({"head":"GET"})", R"({"head":"GET /x\nno colon"})",
                                R"({"head":"GET no-slash"})", R"({"body":"eA==","bodyText":"x"})"}) {
    const auto r = call("POST", "/local/requests/1/replay", kLocal, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("invalid edited request: ")) << r.body;
  }
  EXPECT_EQ(call("POST", "/local/requests/1/replay", kLocal, R"({"head":"GET /x\nno colon"})").body,
            "invalid edited request: head line 2: want \"Name: value\", not \"no colon\"\n");

  // The app's error comes back with its status and body, for the page to show.
  HttpServer failing([](const HttpRequest&) { return test::textReply(500, "boom: no such order"); });
  // The target is looked up when the replay runs, so changing the table redirects exchange 1,
  // which was recorded while the other server was in place.
  table_->set("app.example.test", failing.url());
  const auto failed = json(call("POST", "/local/requests/1/replay", kLocal, R"({"head":"GET /order/7"})"));
  // The route itself answers 200, as json() checks; the app's 500 is data inside that answer.
  EXPECT_EQ(failed.at("status").as_int64(), 500);
  EXPECT_EQ(base64::decode(str(failed.at("response").at("body"))).value_or(""), "boom: no such order");
}

TEST_F(InspectorTest, ReplayRefusals) {
  // One byte over the limit, and recorded without a disk ring, so the last byte is gone and the
  // request cannot be sent again as it was.
  relayed("POST", "/upload", "", {}, std::string(Recorder::kBodyLimit + 1, 'u'));
  auto r = call("POST", "/local/requests/1/replay");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "exchange 1 cannot be replayed: only 65536 of its 65537 body bytes were kept; give a body to "
            "replay it edited\n");
  // The header list is compared as a whole, order included: a refusal is plain text that the
  // browser must not sniff as another type.
  EXPECT_EQ(r.headers,
            (Fields{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  // The refusal comes before any sending; the app must not get a shortened body.
  EXPECT_EQ(app_.received(), 0u);
  // With a body of its own the edited request is complete.
  EXPECT_EQ(call("POST", "/local/requests/1/replay", kLocal, R"({"body":"eA=="})").status, 200);
  EXPECT_EQ(app_.last().body, "x");

  table_->del("app.example.test");
  // The edit gives an empty body so that the cut one no longer stands in the way, which leaves the
  // missing target as the reason to refuse.
  r = call("POST", "/local/requests/1/replay", kLocal, R"({"body":""})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "exchange 1 cannot be replayed: \"app.example.test\" is no longer exposed\n");

  // A local service that is gone: the replay is recorded with the agent's own answer and the cause.
  table_->set("app.example.test", "http://127.0.0.1:" + std::to_string(test::closedPort()));
  // An unreachable service is no refusal: the replay took place, so the route answers 200 and the
  // 502 is found in the exchange, marked as the agent's own by its outcome.
  const auto gone = json(call("POST", "/local/requests/1/replay", kLocal, R"({"body":""})"));
  EXPECT_EQ(gone.at("status").as_int64(), 502);
  EXPECT_EQ(str(gone.at("outcome").at("kind")), "agentError");
  EXPECT_EQ(gone.at("outcome").at("status").as_int64(), 502);
  EXPECT_NE(str(gone.at("outcome").at("cause")).find("forward request"), std::string::npos);
}

// A body past the first bytes kept in memory is replayed, copied as curl and exported whole from the
// disk ring; once newer bodies wrote over its rest, replay and curl refuse it with the reason.
TEST_F(InspectorTest, WholeBodiesFromDisk) {
  // Has to come before the first recording, since recordUpload passes the ring on and the ring is
  // what holds the bytes past the first 65536.
  recorder_->keepOnDisk(8u << 20);
  std::string upload(3u << 20, '\0');
  // Runs through all 256 byte values and repeats only after 2048 bytes, so the body includes NULs,
  // quotes and line ends, and most lost or shifted bytes would show in the comparison.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131) >> 3);
  // Does the work of relayed() but hands the ring to both steps. Without it the rest of the body
  // would be dropped, as in ReplayRefusals.
  const auto recordUpload = [&] {
    protocol::HTTPRequest req;
    req.Host = "app.example.test";
    req.Method = "POST";
    req.Path = "/upload";
    req.Headers = {{"Content-Type", {"application/octet-stream"}}};
    req.Body = upload;
    auto x = requestRecord(std::move(req), std::chrono::system_clock::now(), recorder_->ring());
    completeRecord(x, {}, {}, std::chrono::microseconds(1), recorder_->ring());
    return recorder_->record(std::move(x));
  };
  recordUpload();

  const auto shown = json(call("GET", "/local/requests/1"));
  // bodyCut speaks of the part kept in memory, bodyWhole of whether the rest can still be read
  // from disk; both are true as long as the ring has not been written over.
  EXPECT_TRUE(shown.at("request").at("bodyCut").as_bool());
  EXPECT_TRUE(shown.at("request").at("bodyWhole").as_bool());
  EXPECT_FALSE(shown.as_object().contains("curl"));  // too large for every view: its own route

  const auto curl = call("GET", "/local/requests/1/curl");
  ASSERT_EQ(curl.status, 200) << curl.body;
  const auto replayTo = app_.url();
  test::ProcessSpec sh;
  // The shell reads the copied command from standard input, which avoids the limits on argument
  // length for 3 MiB of data and tests the quoting as a real shell sees it.
  sh.argv = {"/bin/sh", "-s"};
  // The command names the public URL: sent here to the app instead.
  sh.stdin = std::regex_replace(curl.body, std::regex("'https://app\\.example\\.test"), "'" + replayTo);
  const auto run = test::runProcess(sh, std::chrono::seconds(30));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB bodies on failure; the
  // size in the message is enough to tell a cut body.
  EXPECT_TRUE(app_.last().body == upload) << "curl sent " << app_.last().body.size() << " bytes";

  ASSERT_EQ(call("POST", "/local/requests/1/replay").status, 200);
  EXPECT_TRUE(app_.last().body == upload) << "the replay sent " << app_.last().body.size() << " bytes";
  // The recorded request had no Content-Length, so this one was added for the body actually sent.
  EXPECT_EQ(app_.last().header("Content-Length"), std::to_string(upload.size()));

  const auto har = json(call("GET", "/local/requests.har"));
  const auto& post = har.at("log").at("entries").as_array()[0].at("request").at("postData");
  // HAR 1.2 gives postData no field for an encoding, unlike a response's content, hence the
  // underscore that marks a custom field.
  EXPECT_EQ(str(post.at("_encoding")), "base64");
  EXPECT_TRUE(base64::decode(str(post.at("text"))).value_or("") == upload);
  EXPECT_FALSE(post.as_object().contains("comment"));

  // Three more uploads of 3 MiB wrap the ring of 8 MiB past the first one's rest.
  for (int i = 0; i < 3; ++i) recordUpload();
  // Taken after the curl run and the replay, so that the comparison below shows that neither
  // refusal reached the app.
  const auto before = app_.received();
  const auto refused = call("POST", "/local/requests/1/replay");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(
      refused.body,
      "exchange 1 cannot be replayed: only 65536 of its 3145728 body bytes were kept: the rest on disk was "
      "written over by newer bodies; give a body to replay it edited\n");
  EXPECT_EQ(
      call("GET", "/local/requests/1/curl").body,
      "exchange 1: the request cannot be copied as curl: only 65536 of its 3145728 body bytes were kept: "
      "the rest on disk was written over by newer bodies\n");
  EXPECT_EQ(app_.received(), before);
  // The record and its first bytes outlive the ring; what changes is that the body is no longer
  // reported as whole.
  EXPECT_FALSE(json(call("GET", "/local/requests/1")).at("request").at("bodyWhole").as_bool());
  // The replay above was number 2, so the three uploads are 3 to 5. Uploads 4 and 5 take at most 6
  // of the 8 MiB, so 4 can still be read in full.
  ASSERT_EQ(call("POST", "/local/requests/4/replay").status, 200);
  EXPECT_TRUE(app_.last().body == upload);
}

TEST_F(InspectorTest, OnlyThePageItselfOrALocalProgram) {
  relayed("GET", "/a", "", {}, "");
  const struct {
    const char* what;
    // Several cases differ from an allowed one in a single point. With two origins the first alone
    // would pass, and for the rebound name Origin and Host agree, so the Host has to be checked
    // for itself.
    Fields headers;
    bool allowed;
  } cases[] = {
      {"local program", kLocal, true},
      {"the page at 127.0.0.1", kPage, true},
      {"the page at localhost",
       {{"Host", "localhost:4317"}, {"Origin", "http://localhost:4317"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"another port", {{"Host", "127.0.0.1:4317"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"https origin", {{"Host", "127.0.0.1:4317"}, {"Origin", "https://127.0.0.1:4317"}}, false},
      {"foreign site", {{"Host", "127.0.0.1:4317"}, {"Origin", "https://evil.example"}}, false},
      {"opaque origin", {{"Host", "127.0.0.1:4317"}, {"Origin", "null"}}, false},
      {"two origins",
       {{"Host", "127.0.0.1:4317"}, {"Origin", "http://127.0.0.1:4317"}, {"Origin", "http://evil.example"}},
       false},
      {"cross-site form without origin",
       {{"Host", "127.0.0.1:4317"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"same-site other port", {{"Host", "127.0.0.1:4317"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"rebound name", {{"Host", "evil.example:4317"}, {"Origin", "http://evil.example:4317"}}, false},
  };
  for (const auto& c : cases) {
    // The same rule is tried on a route that acts and on three that read, because recorded traffic
    // must be kept from other sites just as replays are.
    for (const auto& [method, target] : {std::pair{"POST", "/local/requests/1/replay"},
                                         {"GET", "/local/requests"},
                                         {"GET", "/local/requests/1"},
                                         {"GET", "/local/requests.har"}}) {
      const auto before = app_.received();
      const auto r = call(method, target, c.headers);
      EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.what << " " << target << ": " << r.body;
      if (!c.allowed) {
        EXPECT_EQ(r.body, "forbidden\n");
        // The status alone would not prove it: a replay could be sent first and refused
        // afterwards. The app's count shows that nothing went out.
        EXPECT_EQ(app_.received(), before) << c.what;
      }
    }
  }
  // The page itself, from any link, but never framed or given other sources.
  auto page = call("GET", "/", {{"Host", "localhost:4317"}, {"Sec-Fetch-Site", "cross-site"}});
  // A link from another site may open the page, as the HTML itself carries no recorded data; the
  // routes it then calls apply the stricter check.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, inspectorPage());
  EXPECT_EQ(page.headers.front(),
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  // The policy is expected in the last header, so adding a header after it means changing this
  // line.
  EXPECT_NE(page.headers.back().second.find("frame-ancestors 'none'"), std::string::npos);
  // Even the page is refused under a foreign host name, which keeps a name rebound to this machine
  // from becoming the page's origin.
  EXPECT_EQ(call("GET", "/", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(call("POST", "/").status, 405);
  // The page's origin reaches nothing but the inspector.
  EXPECT_EQ(call("POST", "/local/tunnels", kPage, R"({"host":"h","target":"t"})").status, 403);
  EXPECT_EQ(call("GET", "/local/status", kPage).status, 403);
  EXPECT_EQ(call("GET", "/local//requests", kPage).status, 403);
}

// The export against the fields of HAR 1.2 that importers require, with their types.
TEST_F(InspectorTest, HarExport) {
  relayed("POST", "/form", "a=1&b=x%20y&flag", {{"Content-Type", {"application/x-www-form-urlencoded"}}},
          "k=v");
  // The bytes from 0x89 on are not valid UTF-8, so the body cannot stand in JSON as text and has
  // to be exported in base64.
  relayed("GET", "/img", "", {}, "", 200, std::string("\x89PNG\r\n\x1a\n\xff", 9));
  ASSERT_EQ(call("POST", "/local/requests/1/replay").status, 200);

  const auto r = call("GET", "/local/requests.har");
  ASSERT_EQ(r.status, 200);
  const auto har = bj::parse(r.body);
  const auto& log = har.at("log");
  EXPECT_EQ(str(log.at("version")), "1.2");
  EXPECT_EQ(str(log.at("creator").at("name")), "ravesk-dorl");
  EXPECT_TRUE(log.at("creator").at("version").is_string());
  const auto& entries = log.at("entries").as_array();
  ASSERT_EQ(entries.size(), 3u);

  // Checks the shape shared by headers, cookies and query parameters. An empty array passes, but
  // anything other than an array throws and ends the test.
  const auto nameValueList = [](const bj::value& v) {
    for (const auto& nv : v.as_array()) {
      EXPECT_TRUE(nv.at("name").is_string());
      EXPECT_TRUE(nv.at("value").is_string());
    }
  };
  std::vector<std::string> started;
  for (const auto& e : entries) {
    started.push_back(str(e.at("startedDateTime")));
    // UTC with exactly three decimals, so the strings have a fixed width and their order as text
    // is also their order in time, which the sort check after the loop relies on.
    EXPECT_TRUE(std::regex_match(started.back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_TRUE(e.at("time").is_number());
    const auto& req = e.at("request");
    for (const auto* k : {"method", "url", "httpVersion"}) EXPECT_TRUE(req.at(k).is_string()) << k;
    for (const auto* k : {"headers", "queryString", "cookies"}) nameValueList(req.at(k));
    EXPECT_TRUE(req.at("headersSize").is_int64());
    EXPECT_TRUE(req.at("bodySize").is_int64());
    const auto& res = e.at("response");
    EXPECT_TRUE(res.at("status").is_int64());
    for (const auto* k : {"statusText", "httpVersion", "redirectURL"})
      EXPECT_TRUE(res.at(k).is_string()) << k;
    for (const auto* k : {"headers", "cookies"}) nameValueList(res.at(k));
    EXPECT_TRUE(res.at("content").at("size").is_int64());
    EXPECT_TRUE(res.at("content").at("mimeType").is_string());
    EXPECT_TRUE(res.at("headersSize").is_int64());
    EXPECT_TRUE(res.at("bodySize").is_int64());
    EXPECT_TRUE(e.at("cache").is_object());
    for (const auto* k : {"send", "wait", "receive"}) EXPECT_TRUE(e.at("timings").at(k).is_number()) << k;
  }
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));  // oldest first

  const auto& form = entries[0].at("request");
  // The URL keeps the query as it was sent, with %20, while queryString below gives the decoded
  // value "x y" and an empty value for the bare flag.
  EXPECT_EQ(str(form.at("url")), "https://app.example.test/form?a=1&b=x%20y&flag");
  EXPECT_EQ(form.at("queryString"), bj::parse(R"([{"name":"a","value":"1"},{"name":"b","value":"x y"},
                                                 {"name":"flag","value":""}])"));
  EXPECT_EQ(str(form.at("postData").at("text")), "k=v");
  EXPECT_EQ(str(form.at("postData").at("mimeType")), "application/x-www-form-urlencoded");
  EXPECT_EQ(str(entries[0].at("response").at("statusText")), "OK");

  const auto& image = entries[1].at("response").at("content");
  EXPECT_EQ(str(image.at("encoding")), "base64");
  EXPECT_EQ(base64::decode(str(image.at("text"))).value(), std::string("\x89PNG\r\n\x1a\n\xff", 9));
  // The size counts the 9 bytes of the body, not the 12 characters of its base64 text.
  EXPECT_EQ(image.at("size").as_int64(), 9);
  // The replay is the third entry and names its source by number, here exchange 1.
  EXPECT_EQ(str(entries[2].at("comment")), "replay of exchange 1");
}

}  // namespace
}  // namespace ravesk::inspector
