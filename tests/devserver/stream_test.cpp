// Answers as the service passes them on (framing, lengths that lie, the answer limit), the queue of
// requests at the service, and limits far above the machine's memory: the server in this process,
// real connections, a test agent that answers when the test says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stop_token>
#include <thread>

#include "base/base64.hpp"
#include "devserver/sessions/hub.hpp"
#include "server_fixture.hpp"
#include "visitors.hpp"

namespace ravesk::devserver::test {
namespace {

TEST_F(ServerTest, AnswerFraming) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  struct Case {
    std::string name;
    std::string request;  // the request line's method, target and version
    bool close;           // the visitor asks to close after the answer
    protocol::HeaderMap headers;
    std::string body;
    std::string want;  // everything the visitor gets before its connection ends
  };
  const std::string closing = "Connection: close\r\n";
  const std::vector<Case> cases = {
      {"the agent's length",
       "GET / HTTP/1.1",
       true,
       {{"Content-Length", {"5"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + closing + "\r\nhello"},
      {"no length: chunked",
       "GET / HTTP/1.1",
       true,
       {{"X-A", {"1"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n" + closing +
           "\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"no length to HTTP/1.0: until the close",
       "GET / HTTP/1.0",
       false,
       {},
       "hello",
       "HTTP/1.0 200 OK\r\n\r\nhello"},
      {"HEAD keeps the length and gets no body",
       "HEAD / HTTP/1.1",
       true,
       {{"Content-Length", {"1234"}}},
       "",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n" + closing + "\r\n"},
      // A kept-alive connection that ends shows that the answer was cut.
      {"a body short of its length",
       "GET / HTTP/1.1",
       false,
       {{"Content-Length", {"7"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhello"},
      {"a body past its length",
       "GET / HTTP/1.1",
       false,
       {{"Content-Length", {"3"}}},
       "hello",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = c.request.substr(0, c.request.find(' '));
    auto visitor = std::async(std::launch::async, [&] {
      return untilClosed(port_,
                         c.request + "\r\nHost: " + host("app") + "\r\n" + (c.close ? closing : "") + "\r\n");
    });
    const auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    a->respond(req->HTTPRequest->RequestID, 200, c.headers, c.body);
    const auto got = visitor.get();
    ASSERT_TRUE(got.has_value()) << "the connection stayed open";
    EXPECT_EQ(*got, c.want);
  }
  // The agent is still connected, and the next visitor is served.
  sync(*a, "app");
}

// An answer refused at its head ends there: what its agent still sends of it reaches nobody, and the
// visitor's kept-alive connection carries its next answer, of another tunnel, exactly as sent.
TEST_F(ServerTest, RefusedAnswerStaysOutOfTheNext) {
  start();
  create("m1", "tok1", "a");
  create("m2", "tok2", "b");
  auto agentA = agent({host("a")});
  auto agentB = agent({host("b")}, "m2", "tok2");
  const std::string secret = "SECRET-OF-TUNNEL-A-" + std::string(30, 's');
  struct Case {
    std::string name;
    std::int64_t status;
    protocol::HeaderMap headers;
  };
  const std::vector<Case> cases = {
      {"a status past 999", 1000, {}},
      {"a status below 100", 42, {}},
  };
  const auto ask = [&](const std::string& name) {
    return "GET /" + name + " HTTP/1.1\r\nHost: " + host(name) + "\r\n\r\n";
  };
  OpenVisitor visitor(port_, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    visitor.send(ask("a"));
    const auto reqA = agentA->nextNonPing();
    ASSERT_TRUE(reqA && reqA->HTTPRequest);
    // The agent's message stops inside its body: the head alone is refused.
    Envelope answerA{.Type = "http_response",
                     .HTTPResponse = protocol::HTTPResponse{reqA->HTTPRequest->RequestID, c.status, c.headers,
                                                            secret + std::string(100 - secret.size(), '.')}};
    const auto textA = protocol::Encode(answerA);
    const auto cutAt = textA.find(base64::encode(secret).substr(0, 8));
    ASSERT_NE(cutAt, std::string::npos);
    agentA->sendFragment(textA.substr(0, cutAt + 4), false);
    const auto refused = visitor.answer();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->first.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << refused->first;

    // The next request on the same connection, for tunnel b, is answered without a length while
    // the rest of a's message comes.
    visitor.send(ask("b"));
    const auto reqB = agentB->nextNonPing();
    ASSERT_TRUE(reqB && reqB->HTTPRequest);
    const auto textB = protocol::Encode(Envelope{
        .Type = "http_response",
        .HTTPResponse = protocol::HTTPResponse{reqB->HTTPRequest->RequestID, 200, {}, "answer-of-b"}});
    const auto splitB = textB.find(base64::encode("answer-of-b")) + 8;
    agentB->sendFragment(textB.substr(0, splitB), false);
    agentA->sendFragment(textA.substr(cutAt + 4), true);
    sync(*agentA, "a");  // the rest of a's message has been taken in; the agent stays connected
    agentB->sendFragment(textB.substr(splitB), true);
    const auto got = visitor.answer();
    ASSERT_TRUE(got.has_value()) << "the connection ended";
    EXPECT_TRUE(got->first.starts_with("HTTP/1.1 200 OK\r\n")) << got->first;
    EXPECT_EQ(got->second, "answer-of-b");
  }
}

// An agent that stops in the middle of an answer: after the stall time its visitor's connection is
// closed with what came; the agent stays connected, and the rest of that answer goes nowhere.
TEST_F(ServerTest, StalledAnswerIsCut) {
  Options opts;
  opts.answerStall = 300ms;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  OpenVisitor visitor(port_, "GET / HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n");
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  const auto text = protocol::Encode(
      Envelope{.Type = "http_response",
               .HTTPResponse = protocol::HTTPResponse{
                   req->HTTPRequest->RequestID, 200, {{"Content-Length", {"10"}}}, "0123456789"}});
  const auto cutAt = text.find(base64::encode("0123456789")) + 8;  // after "012345"
  a->sendFragment(text.substr(0, cutAt), false);
  const auto got = visitor.untilClosed();
  ASSERT_TRUE(got.has_value()) << "the visitor's connection stayed open";
  EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345");
  EXPECT_EQ(countEvents("its agent sent nothing of it for 300ms"), 1u);
  a->sendFragment(text.substr(cutAt), true);
  sync(*a, "app");
}

// The answer limit bounds what waits for a visitor, not the answer: a visitor who takes the answer
// as it comes gets many times the limit byte-exact, with a length or without; one who stops reading
// makes its agent wait, which after each longest pause sends a little more, until the visitor is
// cut 16 MiB past the limit; its agent goes on serving.
TEST_F(ServerTest, AnswerLimitBoundsWhatWaits) {
  Options opts;
  opts.maxAnswer = 1 << 20;
  opts.answerPause = 200ms;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  auto body = patterned(16 << 20);
  const auto request = "GET / HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n";

  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with a length" : "chunked");
    OpenVisitor visitor(port_, request);
    const auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    const auto text =
        answerText(req->HTTPRequest->RequestID, body,
                   withLength ? protocol::HeaderMap{{"Content-Length", {std::to_string(body.size())}}}
                              : protocol::HeaderMap{});
    // The visitor keeps up: it has all but the last piece's body before the next piece is sent.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      a->sendFragment(text.substr(at, kPiece), at + kPiece >= text.size());
      ASSERT_TRUE(visitor.receive(at / 4 * 3 - std::min(at / 4 * 3, kPiece), deadline));
    }
    const auto got = visitor.answer();
    ASSERT_TRUE(got.has_value()) << "the answer did not come whole";
    EXPECT_TRUE(got->second == body) << "the body differs; " << got->second.size() << " bytes";
  }
  EXPECT_EQ(countEvents("behind"), 0u);

  // A visitor that reads nothing of a 32 MiB answer: cut with one line in the log. The rest of the
  // agent's message, which it sends on, is dropped.
  OpenVisitor slow(port_, request, 4096);
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  body += body;
  sendInPieces(
      *a, answerText(req->HTTPRequest->RequestID, body, {{"Content-Length", {std::to_string(body.size())}}}));
  waitForEvents("its visitor fell more than 17825792 bytes behind", 1);
  const auto cut = slow.untilClosed();
  ASSERT_TRUE(cut.has_value()) << "the slow visitor's connection stayed open";
  EXPECT_LT(cut->size(), body.size());
  sync(*a, "app");
  EXPECT_EQ(countEvents("cut"), 1u);
}

// A visitor far slower than its agent gets a large answer whole: the agent is made to wait while
// more than the answer limit waits, so the service never holds much more than that. While the
// visitor takes nothing for a while (its agent waiting all that time), neither the stall time of
// the answer nor the agent's idle time runs out.
TEST_F(ServerTest, SlowVisitorSlowsItsAgent) {
  // The body is made before the agent connects: the agent answers no pings, so from its connection
  // on every moment it sends nothing counts towards its idle time.
  const auto body = patterned(64 << 20);
  Options opts;
  opts.maxAnswer = 1 << 20;
  opts.answerStall = 500ms;
  opts.idleTimeout = 3s;  // shorter than the visitor's stop below, long enough for a busy machine
  opts.pingInterval = 200ms;
  opts.adminHost = "127.0.0.1";
  start(opts);
  const auto admin = server_->adminPort();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});

  // What the service holds for visitors, sampled as the answer goes.
  std::uint64_t most = 0, onDisk = 0;
  std::jthread sampler([&](const std::stop_token& done) {
    while (!done.stop_requested()) {
      const auto [memory, disk] = buffered(admin);
      most = std::max(most, memory);
      onDisk = std::max(onDisk, disk);
      std::this_thread::sleep_for(10ms);
    }
  });

  OpenVisitor visitor(port_, "GET / HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n", 64 << 10);
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  sendInPieces(
      *a, answerText(req->HTTPRequest->RequestID, body, {{"Content-Length", {std::to_string(body.size())}}}));

  // 64 KiB at a time with a pause after each, and halfway four seconds of nothing.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (std::size_t want = 64 << 10; want < body.size(); want += 64 << 10) {
    ASSERT_TRUE(visitor.receive(want, deadline)) << "the answer ended after " << want << " bytes";
    std::this_thread::sleep_for(want == body.size() / 2 ? 4s : 1ms);
  }
  const auto got = visitor.answer();
  sampler.request_stop();
  sampler.join();
  ASSERT_TRUE(got.has_value()) << "the answer did not come whole";
  EXPECT_TRUE(got->second == body) << "the body differs; " << got->second.size() << " bytes";
  EXPECT_GT(most, 512u << 10) << "the visitor never fell behind";
  EXPECT_LT(most, 4u << 20);  // the limit, and 2 MiB that the agent sends each time it is let go
  EXPECT_EQ(onDisk, 0u);
  EXPECT_EQ(countEvents("cut"), 0u);
  EXPECT_EQ(countEvents("disconnected"), 0u);
  sync(*a, "app");
}

// An agent kept waiting for the longest pause by a visitor that takes a little all the while is let
// send 2 MiB more each time (so that its connection's window opens), and the visitor is not cut:
// it gets the answer whole once it reads faster.
TEST_F(ServerTest, AgentWaitingLongIsLetSendMore) {
  Options opts;
  opts.maxAnswer = 1 << 20;
  opts.answerPause = 500ms;
  opts.adminHost = "127.0.0.1";
  start(opts);
  const auto admin = server_->adminPort();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  const auto body = patterned(12 << 20);
  OpenVisitor visitor(port_, "GET / HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n", 16 << 10);
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  sendInPieces(
      *a, answerText(req->HTTPRequest->RequestID, body, {{"Content-Length", {std::to_string(body.size())}}}));

  // 4 KiB every 100 ms: far less than half the limit in each pause.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t held = 0;
  for (std::size_t want = 4 << 10; want <= 256 << 10 && held < (5u << 20); want += 4 << 10) {
    ASSERT_TRUE(visitor.receive(want, deadline));
    std::this_thread::sleep_for(100ms);
    const auto [memory, disk] = buffered(admin);
    held = memory + disk;
  }
  EXPECT_GE(held, 5u << 20) << "the agent was not let send past the limit";
  const auto got = visitor.answer();
  ASSERT_TRUE(got.has_value()) << "the answer did not come whole";
  EXPECT_TRUE(got->second == body) << "the body differs; " << got->second.size() << " bytes";
  EXPECT_EQ(countEvents("cut"), 0u);
  sync(*a, "app");
}

// A request body is timed by its progress towards the agent: an agent that takes a large body slowly
// (as it passes it on to a slow app) gets all of it and its visitor the answer, though the whole
// takes longer than the request timeout; an agent that stops taking it costs its visitor a 504 after
// the timeout. The rest of that body still goes to the agent once it reads again, so its connection
// carries whole messages and serves the next visitor.
TEST_F(ServerTest, RequestBodyTimedByItsProgress) {
  Options opts;
  opts.requestTimeout = 1s;
  start(opts);
  create("m1", "tok1", "app");
  TestAgent a(port_, 16 << 10);
  ASSERT_TRUE(a.opened());
  a.hello("m1", "tok1", {host("app")});
  waitForEvents(" connected; ", 1);
  std::string body(12 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 3001);
  const HttpCall upload{"POST", host("app"), "/upload", {}, body};

  // 16 MiB of message text, read at 4 MiB a second for two and a half times the request timeout
  // (the connection's buffers hold a few MiB besides), then at full speed. The service's writes
  // complete in bursts as those buffers drain, a third of a second apart at this rate.
  a.readAtMost(4 << 20);
  auto visitor = std::async(std::launch::async, [&] { return fetch(port_, upload, 60s); });
  std::this_thread::sleep_for(5 * opts.requestTimeout / 2);
  auto req = a.next(0ms);
  ASSERT_FALSE(req.has_value()) << "the request came whole while the agent read slowly";
  a.readAtMost(SIZE_MAX);
  req = a.nextNonPing(30s);
  ASSERT_TRUE(req && req->HTTPRequest);
  EXPECT_TRUE(req->HTTPRequest->Body == body);
  a.respond(req->HTTPRequest->RequestID, 200, {}, "all of it");
  auto got = visitor.get();
  EXPECT_EQ(got.status, 200) << got.body << got.error;
  EXPECT_EQ(got.body, "all of it");

  // The agent stops reading: 504 about the timeout after the last piece it took.
  a.readAtMost(0);
  const auto stopped = std::chrono::steady_clock::now();
  visitor = std::async(std::launch::async, [&] { return fetch(port_, upload, 60s); });
  got = visitor.get();
  EXPECT_EQ(got.status, 504);
  EXPECT_EQ(got.body, "504 Gateway Timeout: the agent took nothing more of the request body for 1s\n");
  const auto waited = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(waited, opts.requestTimeout);
  EXPECT_LT(waited, opts.requestTimeout + 5s);
  a.readAtMost(SIZE_MAX);
  req = a.nextNonPing(30s);
  ASSERT_TRUE(req && req->HTTPRequest) << "the rest of the request did not come";
  EXPECT_TRUE(req->HTTPRequest->Body == body);
  a.respond(req->HTTPRequest->RequestID, 200, {}, "nobody waits for this");
  sync(a, "app");
  EXPECT_EQ(countEvents(" disconnected"), 0u);
}

// The temporary files' total: once it is reached new answers get 503, an answer that needs more
// room cuts the visitor furthest behind, and then visitors are answered again.
TEST_F(ServerTest, BufferBudget) {
  Options opts;
  opts.bufferMemory = 64 << 10;
  opts.bufferDisk = 16 << 20;
  opts.clientShare = 1;       // every visitor here is 127.0.0.1: the totals, not a client's share, fill
  opts.maxAnswer = 64 << 20;  // the answer limit is not what makes the agent wait: the files fill
  // Near the files' total the agent waits for its visitor, then is let send a little more each
  // pause: the files fill all the same when the visitor takes nothing.
  opts.answerPause = 200ms;
  start(opts);
  create("m1", "tok1", "a");
  create("m2", "tok2", "b");
  auto agentA = agent({host("a")});
  auto agentB = agent({host("b")}, "m2", "tok2");
  const auto visitB = [&] {
    auto visitor = std::async(std::launch::async, [&] { return visit("b"); });
    const auto req = agentB->nextNonPing();
    if (req && req->HTTPRequest) agentB->respond(req->HTTPRequest->RequestID, 200, {}, "b");
    return visitor.get();
  };
  EXPECT_EQ(visitB().status, 200);

  // A visitor that reads nothing of a 32 MiB answer, which its agent sends a piece at a time.
  OpenVisitor slow(port_, "GET / HTTP/1.1\r\nHost: " + host("a") + "\r\n\r\n", 4096);
  const auto req = agentA->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  const std::string body(32 << 20, 'x');
  const auto text = protocol::Encode(
      Envelope{.Type = "http_response",
               .HTTPResponse = protocol::HTTPResponse{req->HTTPRequest->RequestID, 200, {}, body}});
  std::size_t at = text.find("eHh4");
  agentA->sendFragment(text.substr(0, at), false);
  bool refused = false;
  constexpr std::size_t kStep = 512 << 10;
  while (at + kStep < text.size() && countEvents("furthest behind") == 0) {
    agentA->sendFragment(text.substr(at, kStep), false);
    at += kStep;
    std::this_thread::sleep_for(20ms);
    if (refused) continue;
    const auto b = visitB();
    if (b.status == 200) continue;
    EXPECT_EQ(b.status, 503);
    EXPECT_EQ(b.body,
              "503 Service Unavailable: the service holds too much for its visitors; try again later\n");
    refused = true;
  }
  EXPECT_TRUE(refused) << "no answer was refused";
  waitForEvents("the temporary files are full and its visitor is furthest behind", 1);
  EXPECT_TRUE(slow.untilClosed().has_value());
  agentA->sendFragment(text.substr(at), true);
  sync(*agentA, "a");
  EXPECT_EQ(visitB().status, 200);
}

TEST_F(ServerTest, RequestsQueueAtTheService) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  const auto request = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n";
  };
  // Two requests reach the agent; the third waits at the service.
  auto first = std::make_unique<OpenVisitor>(port_, request("/1"));
  auto second = std::make_unique<OpenVisitor>(port_, request("/2"));
  const auto r1 = a->nextNonPing(), r2 = a->nextNonPing();
  ASSERT_TRUE(r1 && r1->HTTPRequest && r2 && r2->HTTPRequest);
  EXPECT_EQ(r1->HTTPRequest->Path, "/1");
  EXPECT_EQ(r2->HTTPRequest->Path, "/2");
  auto third = std::make_unique<OpenVisitor>(port_, request("/3"));
  ASSERT_TRUE(third->ok());
  EXPECT_FALSE(a->nextNonPing(300ms).has_value());

  // The queue's bound: 256 requests wait, the next visitor is told at once.
  std::vector<std::unique_ptr<OpenVisitor>> crowd;
  for (std::size_t i = 1; i < kQueueRequests; ++i)
    crowd.push_back(std::make_unique<OpenVisitor>(port_, request("/crowd")));
  // (A visitor that came before the crowd was all queued waits instead; it gives up and tries again.)
  HttpReply refused;
  for (int i = 0; i < 10 && refused.status != 503; ++i)
    refused = fetch(port_, {"GET", host("app"), "/refused"}, 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable: too many requests are waiting for the agent serving " +
                              host("app") + "; try again later\n");
  crowd.clear();

  // The third visitor leaves before its turn: its request never reaches the agent; neither do those
  // of the crowd, who left too.
  third.reset();
  std::this_thread::sleep_for(1s);
  a->respond(r1->HTTPRequest->RequestID, 200);
  auto fourth = std::async(std::launch::async, [&] { return visit("app", "/4"); });
  const auto r4 = a->nextNonPing();
  ASSERT_TRUE(r4 && r4->HTTPRequest);
  EXPECT_EQ(r4->HTTPRequest->Path, "/4");
  // An error answers the oldest request outstanding (/2), the next answer /4.
  a->send(Envelope{.Type = "error", .Error = protocol::ErrorMessage{"local service down"}});
  a->respond(r4->HTTPRequest->RequestID, 200, {}, "four");
  EXPECT_EQ(fourth.get().body, "four");
  EXPECT_FALSE(a->nextNonPing(300ms).has_value());
}

// Limits far above the machine's memory reserve nothing up front: answers are relayed, and a
// declared request body that cannot be had is refused to that visitor alone.
TEST_F(ServerTest, LimitsAboveTheMachinesMemory) {
  Options opts;
  opts.maxBody = 1ull << 40;
  opts.maxAnswer = 1ull << 40;
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  std::string body(2 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
  for (int i = 0; i < 2; ++i) {
    auto visitor = std::async(std::launch::async, [&] { return visit("app", "/two-mib"); });
    const auto req = a->nextNonPing();
    ASSERT_TRUE(req && req->HTTPRequest);
    a->respond(req->HTTPRequest->RequestID, 200, {}, body);
    const auto got = visitor.get();
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_TRUE(got.body == body);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators end the process on an allocation this large instead of failing it.)
  const auto refused = sendRaw(
      port_, "POST / HTTP/1.1\r\nHost: " + host("app") + "\r\nContent-Length: 900000000000\r\n\r\nabc",
      1 << 20);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
#endif
  sync(*a, "app");
}

}  // namespace
}  // namespace ravesk::devserver::test
