// The relay agent against a real WebSocket server and real local HTTP services. The test binary
// runs in a network namespace of its own, so the agent's fixed local API address is free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "embeddedagent/daemon.hpp"
#include "http/client.hpp"
#include "localagent/client.hpp"
#include "protocol/protocol.hpp"
#include "support/http_server.hpp"
#include "support/matchers.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_server.hpp"

namespace ravesk::embeddedagent {
namespace {

using namespace std::chrono_literals;
using protocol::Envelope;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::WsServer;

std::string gNetworkProblem;  // why the private network could not be made, if it could not

constexpr const char* kListen = "127.0.0.1:4317";

bool localAPIAnswers() {
  return static_cast<bool>(localagent::NewClient("http://127.0.0.1:4317").Status(Context::background()));
}

// Whether a listener could take the local API's address now (the last agent's server has let go).
bool localAddressFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4317);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The local API starts on a thread of its own, beside the dial: give it a moment to listen.
bool localAPIComesUp() {
  for (int i = 0; i < 200; ++i) {
    if (localAPIAnswers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts `Run` on a thread of its own and collects its error.
class Agent {
 public:
  explicit Agent(const std::string& url) {
    result_ = std::async(std::launch::async, [this, url] {
      return Run(ctx_, {url, "m1", "secret", kListen});
    });
  }
  ~Agent() {
    ctx_.cancel();
    if (result_.valid()) result_.wait();
    // Shutting the local API down runs on its own thread, and the listener lets go of its address
    // only once its last connection has ended: wait until the next agent can listen there.
    for (int i = 0; i < 500 && (localAPIAnswers() || !localAddressFree()); ++i)
      std::this_thread::sleep_for(10ms);
  }
  /// The error `Run` returned, waiting at most `limit`.
  std::optional<std::string> error(std::chrono::milliseconds limit = 10s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get().message();
  }
  void cancel() { ctx_.cancel(); }

 private:
  Context ctx_ = Context::withCancel();
  std::future<Error> result_;
};

Envelope decode(const std::optional<std::string>& text) {
  EXPECT_TRUE(text) << "no message";
  if (!text) return {};
  EXPECT_EQ(text->back(), '\n');
  auto env = protocol::Decode(*text);
  EXPECT_THAT(env, test::Succeeds());
  return env ? *env : Envelope{};
}

std::string encode(const Envelope& env) { return protocol::Encode(env); }

Envelope request(std::string id, std::string host, std::string path, std::string body = "") {
  Envelope env;
  env.Type = "http_request";
  env.HTTPRequest = protocol::HTTPRequest{id, host, "POST", path, "q=1", {{"X-Test", {"yes"}}}, body};
  return env;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
  localagent::Client local_ = localagent::NewClient("http://127.0.0.1:4317");
  Context bg_ = Context::background();
};

TEST_F(AgentTest, HelloPingTunnelChangesAndRelay) {
  HttpServer app([](const HttpRequest& r) {
    HttpReply reply;
    reply.status = 201;
    reply.headers = {{"X-Seen", r.method + " " + r.target}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    reply.body = "echo:" + r.body;
    return reply;
  });
  WsServer server;
  Agent agent(server.url("/v1/agent"));

  const auto hello = decode(server.nextMessage());
  EXPECT_EQ(hello.Type, "agent_hello");
  ASSERT_TRUE(hello.AgentHello);
  EXPECT_EQ(*hello.AgentHello, (protocol::AgentHello{"m1", "secret", {}}));
  EXPECT_EQ(server.request()->target, "/v1/agent");

  server.send(R"({"type":"ping"})");
  EXPECT_EQ(server.nextMessage(), "{\"type\":\"pong\",\"pong\":{}}\n");

  // Tunnel changes from the server are followed silently.
  server.send(R"({"type":"tunnel_add","tunnel_add":{"host":"app.example","target":")" + app.url() +
              R"(///"}})");
  server.send(R"({"type":"tunnel_add","tunnel_add":{"host":"gone.example","target":"http://127.0.0.1:1"}})");
  server.send(R"({"type":"tunnel_remove","tunnel_remove":{"host":"gone.example"}})");
  // Messages without their payload, and types the agent does not handle, change nothing.
  for (const auto* ignored : {R"({"type":"http_request"})", R"({"type":"tunnel_add"})", R"({"type":"Ping"})",
                              R"({"type":"pong","pong":{}})", R"({"agent_ack":{"hosts":["x"]}})", "null"}) {
    server.send(ignored);
  }

  server.sendBinary(encode(request("r1", "app.example", "/a b", "hello")));
  const auto resp = decode(server.nextMessage());
  ASSERT_EQ(resp.Type, "http_response");
  ASSERT_TRUE(resp.HTTPResponse);
  EXPECT_EQ(resp.HTTPResponse->RequestID, "r1");
  EXPECT_EQ(resp.HTTPResponse->Status, 201);
  EXPECT_EQ(resp.HTTPResponse->Body, "echo:hello");
  EXPECT_EQ(resp.HTTPResponse->Headers.at("X-Seen"), std::vector<std::string>{"POST /a%20b?q=1"});
  EXPECT_EQ(resp.HTTPResponse->Headers.at("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(app.last().header("X-Test"), "yes");

  server.send(encode(request("r2", "gone.example", "/")));
  EXPECT_EQ(server.nextMessage(),
            "{\"type\":\"error\",\"error\":{\"message\":\"unknown host target: gone.example\"}}\n");
  server.send(encode(request("r3", "", "/")));
  EXPECT_EQ(server.nextMessage(), "{\"type\":\"error\",\"error\":{\"message\":\"unknown host target: \"}}\n");

  // Still serving, and nothing was sent for the ignored messages.
  server.send(R"({"TYPE":"ping","ping":{}})");
  EXPECT_EQ(decode(server.nextMessage()).Type, "pong");
  EXPECT_EQ(server.nextMessage(200ms), std::nullopt);
}

// The service may only point the agent at services of this machine, and never at the agent's own
// local API: any other target is refused with one line in the log, and the agent goes on. (No route
// leaves this network namespace, so a refusal that failed would show as a 502, not as traffic.)
// What the service wrote reaches the log escaped, so that it cannot forge lines of its own.
TEST_F(AgentTest, TargetsOffThisMachineAreNotAdded) {
  HttpServer app([](const HttpRequest&) { return test::textReply(200, "local"); });
  WsServer server;
  Agent agent(server.url());
  (void)server.nextMessage();
  const auto add = [&](const std::string& host, const std::string& target) {
    Envelope env;
    env.Type = "tunnel_add";
    env.TunnelAdd = protocol::TunnelUpdate{host, target};
    server.send(encode(env));
  };
  struct Case {
    std::string host, target, logLine;
  };
  const std::string csi = "\xc2\x9b";  // a C1 control character in UTF-8
  const Case refused[] = {
      {"far.example", "http://10.1.2.3:80",
       R"(tunnel "far.example" not added: target host "10.1.2.3" is not a loopback address)"},
      {"scheme.example", "ftp://127.0.0.1:21/",
       R"(tunnel "scheme.example" not added: target scheme "ftp" is neither http nor https)"},
      {"inspector.example", "http://127.0.0.1:4317",
       R"(tunnel "inspector.example" not added: target port 4317 is the agent's own local API)"},
      {"records.example", "http://localhost:4317/local/requests",
       R"(tunnel "records.example" not added: target port 4317 is the agent's own local API)"},
      {"x\n2026/01/01 00:00:00 forged\x1b[2J", "http://[::1]:4317",
       R"(tunnel "x\n2026/01/01 00:00:00 forged\x1b[2J" not added: target port 4317 is the agent's own local API)"},
      {"port.example", "http://127.0.0.1:" + csi + "1",
       R"(tunnel "port.example" not added: target is not a URL: invalid port ":\u009b1" after host)"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : refused) add(c.host, c.target);
  add("near.example", app.url());
  server.send(encode(request("r1", "near.example", "/")));
  const auto served = decode(server.nextMessage());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(served.HTTPResponse);
  EXPECT_EQ(served.HTTPResponse->Body, "local");

  // One line for each refusal, in order, and nothing else; none holds a control character.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.substr(at, end - at));
  ASSERT_EQ(lines.size(), std::size(refused)) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(refused[i].logLine), std::string::npos) << lines[i];
    EXPECT_EQ(std::count_if(lines[i].begin(), lines[i].end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
              0)
        << lines[i];
    EXPECT_EQ(lines[i].find(csi), std::string::npos) << lines[i];
  }

  for (const auto& c : refused) {
    server.send(encode(request("r-" + c.host, c.host, "/")));
    const auto err = decode(server.nextMessage());
    ASSERT_TRUE(err.Error) << c.host;
    EXPECT_EQ(err.Error->Message, "unknown host target: " + c.host);
  }
  server.send(R"({"type":"ping"})");
  EXPECT_EQ(decode(server.nextMessage()).Type, "pong");
}

TEST_F(AgentTest, LargeBodiesBothWays) {
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  HttpServer app([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = r.body;
    std::reverse(reply.body.begin(), reply.body.end());
    return reply;
  });
  WsServer server;
  Agent agent(server.url());
  (void)server.nextMessage();
  ASSERT_TRUE(localAPIComesUp());
  ASSERT_TRUE(local_.AddTunnel(bg_, {"big.example", app.url()}));
  EXPECT_EQ(decode(server.nextMessage()).Type, "tunnel_add");

  server.send(encode(request("r1", "big.example", "/upload", big)));
  const auto resp = decode(server.nextMessage(30s));
  ASSERT_TRUE(resp.HTTPResponse);
  std::reverse(big.begin(), big.end());
  EXPECT_TRUE(resp.HTTPResponse->Body == big);
  // The inspector kept both bodies whole, past their first bytes on disk.
  const auto shown = http::Client::Default().Do(bg_, {.url = "http://127.0.0.1:4317/local/requests/1"});
  ASSERT_TRUE(shown) << shown.error().message();
  const std::string wholeMark = R"("bodySize":4194304,"bodyCut":true,"bodyWhole":true)";
  const auto first = shown->body.find(wholeMark);
  ASSERT_NE(first, std::string::npos) << "the request's body";
  EXPECT_NE(shown->body.find(wholeMark, first + 1), std::string::npos) << "the answer's body";
}

// An unmasked frame from the server: `opcode` (0 for a continuation), final or not.
std::string serverFrame(int opcode, bool fin, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  f.push_back(static_cast<char>(127));
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(payload.size() >> shift));
  f.append(payload);
  return f;
}

// A body with a length goes to the app as it arrives; the app gets a whole request only when the
// message that carried it was sound, else the visitor gets a 502 and the agent goes on.
TEST_F(AgentTest, UploadsGoOutAsTheyArriveAndOnlyWhole) {
  std::atomic<int> whole = 0;
  HttpServer app([&](const HttpRequest& r) {
    ++whole;
    return test::textReply(200,
                           std::to_string(r.body.size()) + " " + r.header("Content-Length").value_or("-"));
  });
  WsServer server;
  Agent agent(server.url());
  (void)server.nextMessage();
  ASSERT_TRUE(localAPIComesUp());
  ASSERT_TRUE(local_.AddTunnel(bg_, {"up.example", app.url()}));
  EXPECT_EQ(decode(server.nextMessage()).Type, "tunnel_add");

  const std::string body(3 << 20, 'b');
  auto sound = request("r1", "up.example", "/up", body);
  sound.HTTPRequest->Headers["Content-Length"] = {std::to_string(body.size())};
  const std::string text = encode(sound);
  auto shortBody = sound;
  shortBody.HTTPRequest->Headers["Content-Length"] = {std::to_string(body.size() + 1)};
  // The same request with a header after its body: what went out is not what the message says.
  std::string late = text;
  late.insert(late.rfind("}}"), R"(,"headers":{"X-Late":["1"]})");
  // Or with the message's type after it.
  std::string retyped = text;
  retyped.insert(retyped.rfind('}'), R"(,"type":"ping")");
  struct Case {
    std::string name, message;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"sound", text, 200, "3145728 3145728"},       {"shorter than its length", encode(shortBody), 502, ""},
      {"a field after the body", late, 502, ""},     {"the type after the body", retyped, 502, ""},
      {"sound again", text, 200, "3145728 3145728"},
  };
  int wholeWanted = 0;
  for (const auto& c : cases) {
    // The message in two frames, the second a moment later: all of the body has come before the
    // message's end is known.
    const auto cut = c.message.find("\",\"headers\"", c.message.find("\"body\""));
    const auto at = cut == std::string::npos ? c.message.size() - 3 : cut;
    server.sendRaw(serverFrame(1, false, std::string_view(c.message).substr(0, at)));
    std::this_thread::sleep_for(200ms);
    server.sendRaw(serverFrame(0, true, std::string_view(c.message).substr(at)));
    const auto resp = decode(server.nextMessage(30s));
    ASSERT_TRUE(resp.HTTPResponse) << c.name;
    EXPECT_EQ(resp.HTTPResponse->Status, c.status) << c.name;
    if (c.status == 200) {
      ++wholeWanted;
      EXPECT_EQ(resp.HTTPResponse->Body, c.answer) << c.name;
    }
    EXPECT_EQ(whole.load(), wholeWanted) << c.name;
  }
  // The inspector kept the streamed upload whole, its rest on disk: a replay sends all of it.
  const auto replayed = http::Client::Default().Do(
      bg_, {.method = "POST", .url = "http://127.0.0.1:4317/local/requests/1/replay"});
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_EQ(replayed->status, 200) << replayed->body;
  EXPECT_NE(replayed->body.find(base64::encode("3145728 3145728")), std::string::npos) << replayed->body;
  EXPECT_EQ(whole.load(), wholeWanted + 1);
  server.send(R"({"type":"ping"})");
  EXPECT_EQ(decode(server.nextMessage()).Type, "pong");
}

TEST_F(AgentTest, UnreachableLocalServiceGetsA502AndTheAgentGoesOn) {
  WsServer server;
  Agent agent(server.url());
  (void)server.nextMessage();
  server.send(R"({"type":"tunnel_add","tunnel_add":{"host":"down.example","target":"http://127.0.0.1:1"}})");
  for (const auto* method : {"GET", "BAD METHOD"}) {
    auto env = request("r-" + std::string(method), "down.example", "/");
    env.HTTPRequest->Method = method;
    server.send(encode(env));
    const auto resp = decode(server.nextMessage());
    ASSERT_TRUE(resp.HTTPResponse) << method;
    EXPECT_EQ(resp.HTTPResponse->RequestID, env.HTTPRequest->RequestID);
    EXPECT_EQ(resp.HTTPResponse->Status, 502);
    EXPECT_EQ(resp.HTTPResponse->Headers.at("Content-Type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    // The visitor learns nothing of the local address.
    EXPECT_EQ(resp.HTTPResponse->Body.find("127.0.0.1"), std::string::npos);
  }
  server.send(R"({"type":"ping"})");
  EXPECT_EQ(decode(server.nextMessage()).Type, "pong");
}

TEST_F(AgentTest, RegistrationsBeforeTheConnectionAreInTheHello) {
  // A relay in front of the server that lets the opening through only when the test says so.
  WsServer server;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::promise<void> release;
  std::thread relay([&, gate = release.get_future()]() mutable {
    const int a = ::accept(listener, nullptr, nullptr);
    gate.wait();
    const int b = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = addr;
    to.sin_port = htons(server.port());
    (void)::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto pipe = [](int from, int into) {
      char buf[65536];
      for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
        if (::write(into, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::shutdown(into, SHUT_WR);
    };
    std::thread up(pipe, a, b);
    pipe(b, a);
    up.join();
    ::close(a);
    ::close(b);
  });

  {
    Agent agent("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    ASSERT_TRUE(localAPIComesUp());
    ASSERT_TRUE(local_.AddTunnel(bg_, {"early.example", "http://127.0.0.1:1/"}));
    ASSERT_TRUE(local_.AddTunnel(bg_, {"dropped.example", "http://127.0.0.1:2"}));
    ASSERT_TRUE(local_.RemoveTunnel(bg_, "dropped.example"));
    release.set_value();
    const auto hello = decode(server.nextMessage());
    ASSERT_TRUE(hello.AgentHello);
    EXPECT_EQ(hello.AgentHello->Hosts, std::vector<std::string>{"early.example"});
    // Later registrations are announced after it.
    ASSERT_TRUE(local_.AddTunnel(bg_, {"late.example", "http://127.0.0.1:3/"}));
    EXPECT_EQ(server.nextMessage(),
              R"({"type":"tunnel_add","tunnel_add":{"host":"late.example","target":"http://127.0.0.1:3/"}})"
              "\n");
    ASSERT_TRUE(local_.RemoveTunnel(bg_, "late.example"));
    EXPECT_EQ(server.nextMessage(), R"({"type":"tunnel_remove","tunnel_remove":{"host":"late.example"}})"
                                    "\n");
  }
  server.dropConnection();
  relay.join();
  ::close(listener);
}

TEST_F(AgentTest, HowRunEnds) {
  {
    WsServer server;
    Agent agent(server.url());
    (void)server.nextMessage();
    server.sendClose(1000, "bye");
    EXPECT_EQ(agent.error(), "websocket: close 1000 (normal): bye");
  }
  {
    WsServer server;
    Agent agent(server.url());
    (void)server.nextMessage();
    server.dropConnection();
    EXPECT_EQ(agent.error(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  {
    WsServer server;
    Agent agent(server.url());
    (void)server.nextMessage();
    server.send("{\"type\":\"http_request\",\"http_request\":{\"body\":\"!!\"}}");
    EXPECT_EQ(agent.error(), "field \"http_request.body\": illegal base64 data at input byte 0");
  }
  {
    WsServer server;
    Agent agent(server.url());
    (void)server.nextMessage();
    EXPECT_TRUE(localAPIComesUp());
    agent.cancel();
    EXPECT_EQ(agent.error(), "context canceled");
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
      stopped = !localAPIAnswers();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stopped) << "the local API still answers";
  }
  {
    // The local API answers while the dial fails.
    Agent agent("http://127.0.0.1:1/");
    const auto err = agent.error();
    EXPECT_EQ(err, "dial websocket: malformed ws or wss URL");
    EXPECT_TRUE(localAPIComesUp());
  }
  {
    Agent agent("ws://127.0.0.1:1/");
    EXPECT_EQ(agent.error(), "dial websocket: dial tcp 127.0.0.1:1: connection refused");
  }
}

TEST_F(AgentTest, MessageBeyondTheMemoryLimitEndsTheAgentWithItsReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than any useful limit";
#endif
  // The agent executable under a 1 GiB address-space limit, and a server that announces a text
  // frame of 1 GiB and then sends its bytes: a request whose body outgrows the limit.
  WsServer server;
  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"RAVESK_CONFIG_PATH", dir.file("config.json")}};
  const auto init = test::runProcess(
      {{RAVESK_BIN, "init", "http://127.0.0.1:1", server.url(), "m1", "secret"}, env, dir.path(), ""});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  test::BackgroundProcess agent(
      {{"/usr/bin/prlimit", "--as=1073741824", RAVESK_BIN, "agent"}, env, dir.path(), ""});
  const auto hello = decode(server.nextMessage());
  ASSERT_EQ(hello.Type, "agent_hello") << agent.err();
  std::string header = {'\x81', '\x7f'};
  for (int shift = 56; shift >= 0; shift -= 8)
    header.push_back(static_cast<char>(((std::uint64_t{1} << 30) >> shift) & 0xff));
  server.sendRaw(header + R"({"type":"http_request","http_request":{"request_id":"r","body":")");
  const std::string chunk(4 << 20, 'A');
  std::optional<int> status;
  for (int sent = 0; sent < 256 && !status; ++sent) {  // at most the announced gigabyte
    server.sendRaw(chunk);
    status = agent.wait(20ms);  // also paces the sending to the agent's reading
  }
  if (!status) status = agent.wait(20s);
  EXPECT_EQ(status, 1) << agent.err();
  EXPECT_TRUE(std::regex_search(agent.err(), std::regex("read message: out of memory\n$"))) << agent.err();
}

TEST_F(AgentTest, ConcurrentRegistrationsNeverInterleaveWithResponses) {
  HttpServer app([](const HttpRequest& r) {
    HttpReply reply;
    reply.body = std::string(100000, 'x') + r.target;
    return reply;
  });
  WsServer server;
  Agent agent(server.url());
  (void)server.nextMessage();
  server.send(R"({"type":"tunnel_add","tunnel_add":{"host":"app","target":")" + app.url() + R"("}})");

  ASSERT_TRUE(localAPIComesUp());
  constexpr int kRequests = 20, kRegistrations = 40;
  std::thread registrar([&] {
    for (int i = 0; i < kRegistrations; ++i) {
      EXPECT_TRUE(local_.AddTunnel(bg_, {"h" + std::to_string(i), "http://127.0.0.1:1"}));
    }
  });
  for (int i = 0; i < kRequests; ++i)
    server.send(encode(request("r" + std::to_string(i), "app", "/" + std::to_string(i))));
  int responses = 0, adds = 0;
  while (responses < kRequests || adds < kRegistrations) {
    const auto env = decode(server.nextMessage());
    if (env.Type == "http_response") {
      EXPECT_EQ(env.HTTPResponse->RequestID, "r" + std::to_string(responses));
      ++responses;
    } else if (env.Type == "tunnel_add") {
      ++adds;
    } else {
      ADD_FAILURE() << "unexpected " << env.Type;
      break;
    }
  }
  registrar.join();
}

}  // namespace
}  // namespace ravesk::embeddedagent

int main(int argc, char** argv) {
  ravesk::embeddedagent::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
