// The WebSocket client against a real server (Beast): the opening request, messages both ways,
// pings, closes, a dropped connection, and reads beside writes from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ws/connection.hpp"
#include "support/ws_server.hpp"
#include "support/matchers.hpp"

namespace ravesk::ws {
namespace {

using test::WsServer;
using namespace std::chrono_literals;

std::unique_ptr<Connection> dial(const std::string& url) {
  auto c = Connection::Dial(url);
  EXPECT_THAT(c, test::Succeeds());
  return c ? std::move(*c) : nullptr;
}

TEST(WsConnection, OpeningRequestCarriesOnlyTheUpgradeHeadersAndUserAgent) {
  WsServer server;
  auto c = dial(server.url("/agent/v1?machine=a%20b&x"));
  ASSERT_TRUE(c);
  const auto req = server.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/agent/v1?machine=a%20b&x");
  std::vector<std::string> names;
  for (const auto& [name, value] : req->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Upgrade", "Connection",
                                             "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(req->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req->header("Upgrade"), "websocket");
  EXPECT_EQ(req->header("Connection"), "Upgrade");
  EXPECT_EQ(req->header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(req->header("Sec-WebSocket-Key")->size(), 24u);  // base64 of 16 bytes
  EXPECT_TRUE(req->header("User-Agent")->starts_with("ravesk-dorl/"));

  // A second opening uses a fresh key.
  auto c2 = dial(server.url());
  ASSERT_TRUE(c2);
  const auto req2 = server.request();
  ASSERT_TRUE(req2);
  EXPECT_NE(req2->header("Sec-WebSocket-Key"), req->header("Sec-WebSocket-Key"));
  EXPECT_EQ(req2->target, "/");
}

TEST(WsConnection, MessagesRoundTripAtFrameBoundariesAndLarge) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126}, std::size_t{4096},
        std::size_t{4097}, std::size_t{65536}, std::size_t{64} << 20}) {
    std::string msg(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c->WriteText(msg)) << size;
    const auto got = server.nextMessage(30s);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == msg) << size;

    // Back, once as text and once as binary: both are data messages.
    server.send(msg);
    server.sendBinary(msg);
    for (int kind = 0; kind < 2; ++kind) {
      auto back = c->ReadMessage();
      ASSERT_THAT(back, test::Succeeds());
      EXPECT_TRUE(*back == msg) << size;
    }
  }
}

TEST(WsConnection, PingIsAnsweredInsideTheNextReadOnly) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.sendPing("are you there");
  // Nobody reads: the ping waits.
  EXPECT_FALSE(server.nextPong(300ms));
  server.send("after the ping");
  auto msg = c->ReadMessage();
  ASSERT_THAT(msg, test::Succeeds());
  EXPECT_EQ(*msg, "after the ping");
  EXPECT_EQ(server.nextPong(), "are you there");

  server.sendPing("");
  server.send("again");
  EXPECT_EQ(c->ReadMessage().value_or("?"), "again");
  EXPECT_EQ(server.nextPong(), "");
}

TEST(WsConnection, CloseFromServerIsEchoedAndEndsReadsAndWrites) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.sendClose(1000, "bye");
  const auto read = c->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "websocket: close 1000 (normal): bye");
  // The echo carries the code and no reason.
  const auto closed = server.closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "");

  EXPECT_EQ(c->ReadMessage().error().message(), "websocket: close 1000 (normal): bye");
  const auto write = c->WriteText("late");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "websocket: close sent");
  EXPECT_EQ(c->WriteText("later").error().message(), "websocket: close sent");
}

TEST(WsConnection, DroppedConnectionIsAnAbnormalClosure) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  server.send("last");
  server.dropConnection();
  EXPECT_EQ(c->ReadMessage().value_or("?"), "last");
  const auto read = c->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WsConnection, CloseUnblocksAReaderAndFailsLaterWrites) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read = c->ReadMessage(); });
  std::this_thread::sleep_for(100ms);
  c->Close();
  c->Close();
  reader.join();
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().message(), "read: use of closed network connection");

  const auto first = c->WriteText("x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "write: use of closed network connection");
  EXPECT_EQ(c->WriteText("y").error().message(), first.error().message());
  EXPECT_TRUE(server.closed());
}

// One reader, one writer thread, pings from the server in between: under ThreadSanitizer this
// shows the pong answers and the data writes share the connection safely.
TEST(WsConnection, WriterThreadBesideTheReader) {
  WsServer server;
  auto c = dial(server.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(server.request());
  constexpr int kMessages = 200;
  std::thread writer([&] {
    const std::string big(10000, 'w');  // three frames each
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(c->WriteText(std::to_string(i) + big));
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i % 10 == 0) server.sendPing(std::to_string(i));
    server.send("to client " + std::to_string(i));
    auto msg = c->ReadMessage();
    ASSERT_THAT(msg, test::Succeeds());
    EXPECT_EQ(*msg, "to client " + std::to_string(i));
  }
  writer.join();
  for (int i = 0; i < kMessages; ++i) {
    const auto got = server.nextMessage();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(std::to_string(i) + "w")) << i;
  }
  for (int i = 0; i < kMessages; i += 10) EXPECT_EQ(server.nextPong(), std::to_string(i));
}

}  // namespace
}  // namespace ravesk::ws
