// The server over real connections: the control plane, relaying and the answers of its own.

#include "server_fixture.hpp"

namespace ravesk::devserver {
namespace {

using namespace test;  // the clients and the fixture

TEST_F(ServerTest, ControlPlaneOverHttp) {
  start();
  const auto id = create("m1", "tok1", "app");
  EXPECT_EQ(list("m1", "tok1"), R"([{"id":")" + id + R"(","host":")" + host("app") + R"(","url":"http://)" +
                                    host("app") + R"(","status":"offline"}])");
  const auto refused = fetch(port_, {"POST", "127.0.0.1", "/v1/tunnels", {}, "{}"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"missing bearer token"})");
  const auto del =
      fetch(port_, {"DELETE", "127.0.0.1", "/v1/tunnels/" + id, {{"Authorization", "Bearer tok1"}}});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(list("m1", "tok1"), "[]");
  // The control plane answers on any host that is not below the domain.
  EXPECT_EQ(
      fetch(port_, {"GET", "localhost:1", "/v1/tunnels?machine_id=m1", {{"Authorization", "Bearer tok1"}}})
          .body,
      "[]");
}
TEST_F(ServerTest, RelaysRequestAndResponse) {
  start();
  create("m1", "tok1", "app", 4321);
  auto a = agent({host("app")});
  auto visitor = std::async(std::launch::async, [&] {
    return fetch(port_, {"POST",
                         "APP.localhost:" + std::to_string(port_),
                         "/a%20b/c?x=1+2&y=%2F",
                         {{"x-custom", "v1"}, {"X-Custom", "v2"}, {"Connection", "keep-alive"}},
                         std::string("bin\0ary", 7)});
  });
  const auto msg = a->nextNonPing();
  ASSERT_TRUE(msg && msg->HTTPRequest);
  EXPECT_EQ(msg->Type, "http_request");
  const auto& req = *msg->HTTPRequest;
  EXPECT_EQ(req.Host, host("app"));  // the tunnel's host exactly, whatever case the visitor used
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/a b/c");
  EXPECT_EQ(req.Query, "x=1+2&y=%2F");
  EXPECT_EQ(req.Body, std::string("bin\0ary", 7));
  EXPECT_EQ(req.Headers.at("X-Custom"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(req.Headers.at("Content-Length"), std::vector<std::string>{"7"});
  EXPECT_FALSE(req.Headers.contains("Connection"));

  a->respond(req.RequestID, 418,
             {{"Content-Length", {"15"}},
              {"Transfer-Encoding", {"chunked"}},
              {"Set-Cookie", {"a=1", "b=2"}},
              {"Connection", {"close"}}},
             "short and stout");
  const auto r = visitor.get();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "short and stout");
  EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{"15"});
  EXPECT_EQ(r.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(r.values("Transfer-Encoding").empty());

  const auto log = accessLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 APP\.localhost:\d+ POST /a%20b/c 418 15 \d+ms)")))
      << log[0];
}

TEST_F(ServerTest, HeadKeepsTheAgentsLength) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  // Raw bytes, so that a stray body after the header would show.
  auto visitor = std::async(std::launch::async, [&] {
    return sendRaw(port_, "HEAD /big HTTP/1.1\r\nHost: " + host("app") + "\r\nConnection: close\r\n\r\n",
                   1 << 20);
  });
  const auto msg = a->nextNonPing();
  ASSERT_TRUE(msg && msg->HTTPRequest);
  EXPECT_EQ(msg->HTTPRequest->Method, "HEAD");
  a->respond(msg->HTTPRequest->RequestID, 200, {{"Content-Length", {"123456"}}}, "ignored");
  const auto r = visitor.get();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("\r\nContent-Length: 123456\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
}

TEST_F(ServerTest, AnswersOfItsOwn) {
  Options opts;
  opts.requestTimeout = std::chrono::milliseconds(300);
  start(opts);
  create("m1", "tok1", "app");
  create("m2", "tok2", "idle");  // m2 has no agent

  const auto unknown = visit("nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unknown.body, "404 Not Found: no tunnel is registered for " + host("nope") + "\n");
  EXPECT_EQ(visit("idle").status, 502);  // no agent at all

  auto a = agent({host("app")});
  // The agent's error message answers the oldest outstanding request.
  auto first = std::async(std::launch::async, [&] { return visit("app", "/1"); });
  auto m1 = a->nextNonPing();
  ASSERT_TRUE(m1 && m1->HTTPRequest);
  Envelope err;
  err.Type = "error";
  err.Error = protocol::ErrorMessage{"unknown host target: " + host("app")};
  a->send(err);
  const auto r1 = first.get();
  EXPECT_EQ(r1.status, 502);
  EXPECT_NE(r1.body.find("unknown host target"), std::string::npos) << r1.body;

  // A visitor that waited too long gets 504; the late answer is dropped by its ID and the next
  // request still gets its own answer.
  const auto late = visit("app", "/late");
  EXPECT_EQ(late.status, 504);
  auto m2 = a->nextNonPing();
  ASSERT_TRUE(m2 && m2->HTTPRequest);
  EXPECT_EQ(m2->HTTPRequest->Path, "/late");
  auto next = std::async(std::launch::async, [&] { return visit("app", "/next"); });
  auto m3 = a->nextNonPing();
  ASSERT_TRUE(m3 && m3->HTTPRequest);
  a->respond(m2->HTTPRequest->RequestID, 200, {}, "late");
  a->respond(m3->HTTPRequest->RequestID, 200, {}, "next");
  EXPECT_EQ(next.get().body, "next");

  // An answer that is not a final HTTP status is the agent's fault.
  auto odd = std::async(std::launch::async, [&] { return visit("app", "/odd"); });
  auto m4 = a->nextNonPing();
  ASSERT_TRUE(m4 && m4->HTTPRequest);
  a->respond(m4->HTTPRequest->RequestID, 101);
  EXPECT_EQ(odd.get().status, 502);

  // The agent goes away with a request outstanding.
  auto gone = std::async(std::launch::async, [&] { return visit("app", "/gone"); });
  ASSERT_TRUE(a->nextNonPing());
  a->drop();
  EXPECT_EQ(gone.get().status, 502);
  EXPECT_EQ(visit("app").status, 502);
}

TEST_F(ServerTest, BodyLimit) {
  Options opts;
  opts.maxBody = 1000;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  auto post = [&](std::size_t size, bool chunked) {
    HttpCall call{"PUT", host("app"), "/up", {}, std::string(size, 'x')};
    call.chunked = chunked;
    return fetch(port_, call);
  };
  for (const bool chunked : {false, true}) {
    auto ok = std::async(std::launch::async, [&] { return post(1000, chunked); });
    auto msg = a->nextNonPing();
    ASSERT_TRUE(msg && msg->HTTPRequest);
    EXPECT_EQ(msg->HTTPRequest->Body.size(), 1000u);
    a->respond(msg->HTTPRequest->RequestID, 200, {}, std::string(1000, 'y'));
    EXPECT_EQ(ok.get().status, 200);

    const auto big = post(1001, chunked);
    EXPECT_EQ(big.status, 413) << big.error;
    EXPECT_EQ(big.body, "413 Payload Too Large: request body larger than 1000 bytes\n");
  }
}

// Answers that come before the body: the go-ahead a client asked for, or a refusal of its length,
// of its host (no tunnel), or of its tunnel (no agent). A refusal ends the connection without
// waiting for the body, which is never sent here.
TEST_F(ServerTest, AnswersBeforeTheBody) {
  Options opts;
  opts.maxBody = 1000;
  start(opts);
  create("m1", "tok1", "app");
  create("m2", "tok2", "idle");  // no agent of m2 connects
  auto a = agent({host("app")});
  const auto head = [&](const std::string& name, int length, bool expect) {
    return "PUT /up HTTP/1.1\r\nHost: " + host(name) + (expect ? "\r\nExpect: 100-continue" : "") +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  EXPECT_EQ(sendRaw(port_, head("app", 1000, true), 25), "HTTP/1.1 100 Continue\r\n\r\n");
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // how the answer begins
  };
  const std::vector<Case> cases = {
      {"a length past the limit", head("app", 1001, true), "HTTP/1.1 413 Payload Too Large\r\n"},
      {"no such tunnel", head("nosuch", 1000, false), "HTTP/1.1 404 Not Found\r\n"},
      {"no such tunnel, and a length past the limit", head("nosuch", 5000, true),
       "HTTP/1.1 404 Not Found\r\n"},
      {"no agent", head("idle", 1000, false), "HTTP/1.1 502 Bad Gateway\r\n"},
      {"no agent, chunked",
       "POST /up HTTP/1.1\r\nHost: " + host("idle") + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = untilClosed(port_, c.request);
    ASSERT_TRUE(got.has_value()) << "the connection stayed open, waiting for the body";
    EXPECT_TRUE(got->starts_with(c.want)) << *got;
  }
  EXPECT_FALSE(a->nextNonPing(200ms).has_value()) << "a refused request reached the agent";
}

// Requests the ingress refuses to relay as they are: an ambiguous Host, and the proxy credentials
// and challenges meant for one hop only.
TEST_F(ServerTest, AmbiguousHostAndProxyHeaders) {
  start();
  create("m1", "tok1", "app");
  create("m1", "tok1", "other");
  auto a = agent({host("app"), host("other")});
  for (const auto& [first, second] :
       {std::pair{host("app"), host("other")}, std::pair{host("app"), host("app")}}) {
    const auto r =
        sendRaw(port_, "GET / HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second + "\r\n\r\n", 1 << 20);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
    EXPECT_NE(r.find("more than one Host header"), std::string::npos) << r;
  }

  auto visitor = std::async(std::launch::async, [&] {
    return fetch(port_, {"GET", host("app"), "/", {{"Proxy-Authorization", "Basic cDpx"}, {"X-Kept", "1"}}});
  });
  const auto msg = a->nextNonPing();
  ASSERT_TRUE(msg && msg->HTTPRequest);
  EXPECT_FALSE(msg->HTTPRequest->Headers.contains("Proxy-Authorization"));
  EXPECT_TRUE(msg->HTTPRequest->Headers.contains("X-Kept"));
  a->respond(msg->HTTPRequest->RequestID, 407,
             {{"Proxy-Authenticate", {"Basic realm=\"local\""}}, {"X-Kept", {"1"}}});
  const auto r = visitor.get();
  EXPECT_EQ(r.status, 407);
  EXPECT_TRUE(r.values("Proxy-Authenticate").empty());
  EXPECT_EQ(r.header("X-Kept"), "1");
}

// The app learns who asked and how: the visitor's own forwarding headers are replaced by the
// service's, the address as a trusted proxy names it, and the time the request arrived.
TEST_F(ServerTest, StampsForwardingHeaders) {
  for (const bool trusted : {false, true}) {
    Options opts;
    if (trusted) opts.trustedProxies = {"127.0.0.1"};
    start(opts);
    create("m1", "tok1", "app");
    auto a = agent({host("app")});
    const auto before = std::chrono::system_clock::now();
    auto visitor = std::async(std::launch::async, [&] {
      return fetch(port_, {"GET",
                           host("app"),
                           "/",
                           {{"X-Forwarded-For", "203.0.113.9"},
                            {"x-forwarded-host", "evil.example"},
                            {"X-Forwarded-Proto", "https"},
                            {"X-Request-Start", "t=1"}}});
    });
    const auto msg = a->nextNonPing();
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(msg && msg->HTTPRequest);
    const auto& h = msg->HTTPRequest->Headers;
    const auto one = [&](const std::string& name) {
      const auto it = h.find(name);
      return it == h.end() ? std::vector<std::string>{} : it->second;
    };
    EXPECT_EQ(one("X-Forwarded-For"), std::vector<std::string>{trusted ? "203.0.113.9" : "127.0.0.1"});
    EXPECT_EQ(one("X-Forwarded-Host"), std::vector<std::string>{host("app")});
    EXPECT_EQ(one("X-Forwarded-Proto"), std::vector<std::string>{"http"});
    ASSERT_EQ(one("X-Request-Start").size(), 1u);
    const auto stamp = one("X-Request-Start")[0];
    ASSERT_TRUE(stamp.starts_with("t=")) << stamp;
    const auto micros = std::stoll(stamp.substr(2));
    const auto us = [](auto t) {
      return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    EXPECT_LE(us(before), micros);
    EXPECT_LE(micros, us(after));
    for (const auto& [name, values] : h) EXPECT_NE(name, "x-forwarded-host");
    a->respond(msg->HTTPRequest->RequestID, 204, {});
    EXPECT_EQ(visitor.get().status, 204);
    a.reset();
    TearDown();
    server_.reset();
  }
}

// A connection that sends no whole request head within the deadline is cut, also a kept-alive one
// between requests; a request waiting for its agent is not.
TEST_F(ServerTest, CutsConnectionsWithoutARequestHead) {
  Options opts;
  opts.helloTimeout = std::chrono::milliseconds(300);
  start(opts);
  struct Case {
    std::string name, bytes, answer;
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"head cut short", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"kept alive after an answer",
       "GET /v1/tunnels?machine_id=m1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const auto got = untilClosed(port_, c.bytes);
    ASSERT_TRUE(got.has_value()) << c.name << ": still open";
    // Nothing at all unless a whole request came.
    EXPECT_TRUE(c.answer.empty() ? got->empty() : got->starts_with(c.answer)) << c.name << ": " << *got;
  }

  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  auto visitor = std::async(std::launch::async, [&] { return visit("app", "/slow"); });
  const auto msg = a->nextNonPing();
  ASSERT_TRUE(msg && msg->HTTPRequest);
  std::this_thread::sleep_for(1s);  // the agent works on it for longer than the deadline
  a->respond(msg->HTTPRequest->RequestID, 200, {}, "done");
  EXPECT_EQ(visitor.get().body, "done");
}

// The largest body allowed by default travels both ways: the agent's message of 4/3 its size fits
// the WebSocket read limit.
TEST_F(ServerTest, LargestDefaultBodyBothWays) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  std::string body(64 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  auto visitor = std::async(std::launch::async, [&] {
    // Generous: sanitizer builds move 64 MiB several times more slowly.
    return fetch(port_, {"POST", host("app"), "/", {}, body}, 240s);
  });
  auto msg = a->nextNonPing(120s);
  ASSERT_TRUE(msg && msg->HTTPRequest);
  EXPECT_TRUE(msg->HTTPRequest->Body == body);
  a->respond(msg->HTTPRequest->RequestID, 200, {}, std::move(msg->HTTPRequest->Body));
  const auto r = visitor.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == body);
}

TEST_F(ServerTest, ManyVisitorsAnsweredInOrder) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  constexpr int kVisitors = 50;
  std::vector<std::future<HttpReply>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.push_back(
        std::async(std::launch::async, [&, i] { return visit("app", "/v" + std::to_string(i)); }));
  }
  // Answer in arrival order, one at a time, as an agent does.
  for (int i = 0; i < kVisitors; ++i) {
    auto msg = a->nextNonPing();
    ASSERT_TRUE(msg && msg->HTTPRequest) << i;
    a->respond(msg->HTTPRequest->RequestID, 200, {}, "answer to " + msg->HTTPRequest->Path);
  }
  for (int i = 0; i < kVisitors; ++i) {
    const auto r = visitors[i].get();
    EXPECT_EQ(r.body, "answer to /v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace ravesk::devserver
