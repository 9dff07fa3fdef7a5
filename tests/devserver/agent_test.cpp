// The server's agents over real connections: hellos, routing, tunnel updates, liveness, stopping.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "server_fixture.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver {
namespace {

using namespace test;  // the clients and the fixture

TEST_F(ServerTest, HelloRefusals) {
  Options opts;
  opts.helloTimeout = std::chrono::milliseconds(300);
  start(opts);
  struct Case {
    std::string name;
    std::string first;  // empty: say nothing
    int code;           // refused credentials have a code of their own: retrying cannot help
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wrong token", R"({"type":"agent_hello","agent_hello":{"machine_id":"m1","token":"tok2","hosts":[]}})",
       4401, "invalid machine ID or token"},
      {"unknown machine",
       R"({"type":"agent_hello","agent_hello":{"machine_id":"m9","token":"tok1","hosts":[]}})", 4401,
       "invalid machine ID or token"},
      {"not a hello", R"({"type":"pong","pong":{}})", 1008, "the first message must be agent_hello"},
      {"silence", "", 1008, "no agent_hello within 300ms"},
  };
  for (const auto& c : cases) {
    TestAgent a(port_);
    ASSERT_TRUE(a.opened());
    if (!c.first.empty()) a.sendText(c.first);
    const auto closed = a.waitClosed();
    ASSERT_TRUE(closed.has_value()) << c.name;
    EXPECT_EQ(closed->first, c.code) << c.name;
    EXPECT_EQ(closed->second, c.reason) << c.name;
  }
  for (const auto& e : events()) {
    for (const char* token : {"tok1", "tok2"})
      EXPECT_EQ(e.find(token), std::string::npos) << "token logged: " << e;
  }
  // Not an upgrade: the endpoint says what it is.
  EXPECT_EQ(fetch(port_, {"GET", "127.0.0.1", "/v1/agent"}).status, 426);
}

// A message of `size` bytes that decodes until its end: messages are decoded as they arrive, so
// only the size limit can stop it.
std::string padded(std::size_t size) {
  const std::string head = R"({"type":"pong","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Until its hello is accepted, a connection may send only small messages; after it, a response
// with the largest body. A message over the limit ends that agent with 1009 and nobody else.
TEST_F(ServerTest, MessageLimits) {
  Options opts;
  opts.maxBody = 256 << 10;
  start(opts);
  create("m1", "tok1", "app");
  create("m2", "tok2", "theirs");

  TestAgent stranger(port_);
  ASSERT_TRUE(stranger.opened());
  stranger.sendText(padded(100 << 10));
  ASSERT_TRUE(stranger.waitClosed().has_value());
  waitForEvents(" disconnected: The WebSocket message exceeded the locally configured limit", 1);

  // A hello with many hosts fits.
  std::vector<std::string> hosts{host("app")};
  for (int i = 0; i < 1000; ++i) hosts.push_back("host-" + std::to_string(i) + ".localhost:1");
  auto a = agent(hosts);
  auto visitor = std::async(std::launch::async, [&] { return visit("app", "/big"); });
  const auto msg = a->nextNonPing();
  ASSERT_TRUE(msg && msg->HTTPRequest);
  // The body of an answer streams to its visitor and is not counted against the message's limit.
  const std::string body(6 << 20, 'b');
  a->respond(msg->HTTPRequest->RequestID, 200, {}, body);
  const auto big = visitor.get();
  EXPECT_EQ(big.status, 200) << big.error;
  EXPECT_TRUE(big.body == body);

  auto other = agent({host("theirs")}, "m2", "tok2");
  a->sendText(padded(5 << 20));  // over 4/3 of the body limit and the room for headers
  // The server sends 1009 on both occasions, but the test agent, still busy writing, does not always
  // read it before the connection ends: what must hold is that this agent, and only it, is ended.
  ASSERT_TRUE(a->waitClosed().has_value());
  waitForEvents(" of machine m1 disconnected: closed by the server (1009): message too big", 1);
  sync(*other, "theirs");
  EXPECT_NE(list("m1", "tok1").find(R"("status":"offline")"), std::string::npos);
}

// What the server sends on a fresh connection that sent `opening`, waited for the end of the
// server's answer to it, then sent `frames`: everything until the server ends the connection (or
// 10 s pass).
std::string afterOpening(std::uint16_t port, const std::string& opening, const std::string& frames) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(opening.size())) {
    char buf[4096];
    bool sent = false;
    while (true) {
      if (!sent && got.find("\r\n\r\n") != std::string::npos) {
        sent = ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frames.size());
        if (!sent) break;
      }
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The session answers the agent's WebSocket control frames itself, and ends the connection of one
// that breaks the framing with 1002.
TEST_F(ServerTest, ControlFramesAndBrokenFraming) {
  start();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  a->ping("abc");
  EXPECT_TRUE(a->waitPong("abc"));
  sync(*a, "app");
  a->close(1000, "bye");
  ASSERT_TRUE(a->waitClosed().has_value());
  waitForEvents(" of machine m1 disconnected: closed with 1000: bye", 1);

  const std::string opening =
      "GET /v1/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const auto got = afterOpening(port_, opening, "\x81\x02hi");  // a frame without a mask
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  EXPECT_NE(got.find("\r\n\r\n\x88"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("\x03\xEA", 2) + "unmasked frame"), std::string::npos) << got;
  waitForEvents(" disconnected: closed by the server (1002): unmasked frame from a client", 1);
}

TEST_F(ServerTest, RoutesToTheAgentThatAnnouncedLast) {
  start();
  create("m1", "tok1", "app");
  create("m2", "tok2", "theirs");
  auto first = agent({host("app"), host("theirs")});  // the other machine's host is ignored
  auto second = agent();
  announce(*second, "app");
  sync(*second, "app");
  EXPECT_NE(list("m1", "tok1").find(R"("status":"online")"), std::string::npos);
  EXPECT_EQ(visit("theirs").status, 502);

  second->drop();
  waitForEvents(" disconnected: ", 1);
  // The host is unserved until an agent announces it again, even though `first` once did.
  EXPECT_EQ(visit("app").status, 502);
  EXPECT_NE(list("m1", "tok1").find(R"("status":"offline")"), std::string::npos);
  announce(*first, "app");
  sync(*first, "app");
}

TEST_F(ServerTest, NewAgentIsGivenUnservedTunnels) {
  start();
  create("m1", "tok1", "old", 5001);
  create("m1", "tok1", "served", 5002);
  create("m2", "tok2", "other", 5003);
  auto a = agent({host("served")});
  const auto add = a->nextNonPing();
  ASSERT_TRUE(add && add->TunnelAdd);
  EXPECT_EQ(add->Type, "tunnel_add");
  EXPECT_EQ(*add->TunnelAdd, (protocol::TunnelUpdate{host("old"), "http://127.0.0.1:5001"}));
  sync(*a, "old");
  // A second agent finds nothing left to adopt.
  auto b = agent();
  auto none = b->nextNonPing(300ms);
  EXPECT_FALSE(none.has_value());
}

TEST_F(ServerTest, DeleteTellsTheAgents) {
  start();
  const auto id = create("m1", "tok1", "app");
  auto a = agent({host("app")});
  auto other = agent({}, "m2", "tok2");
  sync(*a, "app");
  EXPECT_EQ(
      fetch(port_, {"DELETE", "127.0.0.1", "/v1/tunnels/" + id, {{"Authorization", "Bearer tok1"}}}).status,
      204);
  const auto rm = a->nextNonPing();
  ASSERT_TRUE(rm && rm->TunnelRemove);
  EXPECT_EQ(rm->Type, "tunnel_remove");
  EXPECT_EQ(rm->TunnelRemove->Host, host("app"));
  EXPECT_EQ(protocol::Encode(*rm),
            R"({"type":"tunnel_remove","tunnel_remove":{"host":")" + host("app") + "\"}}\n");
  EXPECT_FALSE(other->nextNonPing(300ms).has_value());
  EXPECT_EQ(visit("app").status, 404);
}

TEST_F(ServerTest, PingsAndIdleAgents) {
  Options opts;
  opts.pingInterval = std::chrono::milliseconds(100);
  opts.idleTimeout = std::chrono::milliseconds(600);
  start(opts);
  create("m1", "tok1", "app");

  // An agent that answers pings stays; its pings are plain "ping" messages.
  auto alive = agent({host("app")});
  for (int i = 0; i < 10; ++i) {
    const auto ping = alive->next(2s);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(protocol::Encode(*ping), "{\"type\":\"ping\",\"ping\":{}}\n");
    Envelope pong;
    pong.Type = "pong";
    pong.Pong.emplace();
    alive->send(pong);
  }
  EXPECT_FALSE(alive->waitClosed(10ms).has_value());

  // An agent busy with a request is not dead, however long it takes; once idle and silent, it is.
  auto visitor = std::async(std::launch::async, [&] { return visit("app", "/slow"); });
  std::optional<Envelope> req;
  while (auto m = alive->next(2s)) {
    if (m->HTTPRequest) {
      req = std::move(m);
      break;
    }
  }
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(alive->waitClosed(1500ms).has_value());
  alive->respond(req->HTTPRequest->RequestID, 200, {}, "done");
  EXPECT_EQ(visitor.get().body, "done");
  const auto closed = alive->waitClosed(5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (std::pair<int, std::string>{1008, "no message for 600ms"}));
}

// Stopping closes every agent that said hello with 1001. One that never said hello is not closed
// and keeps the loop for at most a second; its session then goes away with the server.
TEST_F(ServerTest, StopClosesAgents) {
  start();
  auto a = agent();
  TestAgent silent(port_);
  ASSERT_TRUE(silent.opened());
  const auto begun = std::chrono::steady_clock::now();
  server_->stop();
  const auto closed = a->waitClosed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, (std::pair<int, std::string>{1001, "server shutting down"}));
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  server_.reset();  // while the silent agent is still connected
}

// A reload of the machines file lets new machines in and shuts out the agents and the tokens of
// machines that are gone or got a new token; a file that is no longer safe changes nothing.
TEST_F(ServerTest, ReloadedMachinesFile) {
  ravesk::test::TempDir dir;
  const auto path = dir.file("machines");
  ravesk::test::writeFile(path, "# the team\nm3 tok3\nm4 tok4\n", 0600);
  Options opts;
  opts.machinesFile = path;
  start(opts);
  create("m3", "tok3", "three");
  auto a3 = agent({}, "m3", "tok3");
  auto a4 = agent({}, "m4", "tok4");
  auto a1 = agent();  // of a machine from the command line, which a reload keeps

  ravesk::test::writeFile(path, "m4 tok4-new\nm5 tok5\n", 0600);
  server_->reloadMachines();
  const std::pair<int, std::string> revoked{4401, "the machine's token is no longer valid"};
  for (auto* gone : {a3.get(), a4.get()}) {
    const auto closed = gone->waitClosed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, revoked);
  }
  waitForEvents("reloaded " + path + "; machines: m1 m2 m4 m5", 1);
  EXPECT_FALSE(a1->waitClosed(300ms).has_value());

  TestAgent again(port_);
  ASSERT_TRUE(again.opened());
  again.hello("m3", "tok3");
  const auto refused = again.waitClosed();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->second, "invalid machine ID or token");
  const auto post = [&](const std::string& machine, const std::string& token) {
    return fetch(port_, {"POST",
                         "127.0.0.1",
                         "/v1/tunnels",
                         {{"Authorization", "Bearer " + token}},
                         R"({"machine_id":")" + machine + R"(","local_port":80})"})
        .status;
  };
  EXPECT_EQ(post("m3", "tok3"), 401);
  EXPECT_EQ(post("m4", "tok4"), 401);
  EXPECT_EQ(post("m4", "tok4-new"), 201);
  EXPECT_EQ(post("m5", "tok5"), 201);
  EXPECT_EQ(post("m1", "tok1"), 201);
  // The tunnel of the machine that is gone is served by nobody now.
  EXPECT_EQ(visit("three").status, 502);

  ravesk::test::writeFile(path, "m6 tok6\n", 0640);
  server_->reloadMachines();
  waitForEvents("reload: machines file " + path + ": permissions 0640 are too open", 1);
  EXPECT_EQ(post("m6", "tok6"), 401);
  EXPECT_EQ(post("m5", "tok5"), 201);

  for (const auto& e : events()) {
    for (const char* token : {"tok3", "tok4", "tok5", "tok6"})
      EXPECT_EQ(e.find(token), std::string::npos) << "token logged: " << e;
  }
}

}  // namespace
}  // namespace ravesk::devserver
