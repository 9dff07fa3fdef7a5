// What one client may make the service hold: request bodies that keep no pace are cut with 408 and
// give their room back, and one client address holds at most its share of the budget, past which it
// gets 503 while other clients are served.

#include <future>
#include <thread>

#include "server_fixture.hpp"
#include "visitors.hpp"

namespace ravesk::devserver::test {
namespace {

std::string upload(const std::string& host, std::size_t length, const std::string& client) {
  return "POST /up HTTP/1.1\r\nHost: " + host + "\r\nX-Forwarded-For: " + client +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body that stops coming gets 408 once it has brought nothing for the body timeout, and what it
// held is given back: its client uploads again at once.
TEST_F(ServerTest, StalledBodyGets408AndFreesItsRoom) {
  Options opts;
  opts.bodyIdleTimeout = 300ms;
  opts.adminHost = "127.0.0.1";
  start(opts);
  const auto admin = server_->adminPort();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});

  OpenVisitor stalled(port_, upload(host("app"), 1 << 20, "127.0.0.1") + std::string(200 << 10, 'x'));
  const auto got = stalled.untilClosed();
  ASSERT_TRUE(got.has_value()) << "the stalled upload's connection stayed open";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *got;
  EXPECT_TRUE(got->ends_with("\r\n\r\n408 Request Timeout: the request body brought nothing for 300ms\n"))
      << *got;
  EXPECT_EQ(buffered(admin), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(countEvents("cut: the request body brought nothing for 300ms"), 1u);

  auto again = std::async(std::launch::async, [&] {
    return fetch(port_, {"POST", host("app"), "/up", {}, std::string(200 << 10, 'y')});
  });
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  EXPECT_EQ(req->HTTPRequest->Body.size(), 200u << 10);
  a->respond(req->HTTPRequest->RequestID, 200, {}, "taken");
  EXPECT_EQ(again.get().status, 200);
}

// One client (as the trusted proxy names it) leaves uploads unfinished: past its share of the budget
// (an eighth: 128 KiB of memory, 1 MiB of files) its uploads get 503, while another client's upload
// is relayed. Uploads to no tunnel are refused from their head and take nothing.
TEST_F(ServerTest, ClientPastItsShareGets503WhileOthersGoOn) {
  Options opts;
  opts.bufferMemory = 1 << 20;
  opts.bufferDisk = 8 << 20;
  opts.trustedProxies = {"127.0.0.1"};
  opts.adminHost = "127.0.0.1";
  start(opts);
  const auto admin = server_->adminPort();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});
  const std::string hog = "203.0.113.7", other = "198.51.100.9";
  // Waits until the service holds at least `bytes` for visitors.
  const auto held = [&](std::uint64_t bytes) {
    for (int i = 0; i < 500; ++i) {
      const auto [memory, disk] = buffered(admin);
      if (memory + disk >= bytes) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  const std::string piece(512 << 10, 'h');
  OpenVisitor first(port_, upload(host("app"), 4 << 20, hog) + piece);
  ASSERT_TRUE(held(448 << 10));
  auto nowhere = untilClosed(port_, upload(host("nosuch"), 4 << 20, hog) + piece);
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_TRUE(nowhere->starts_with("HTTP/1.1 404 Not Found\r\n")) << *nowhere;
  OpenVisitor second(port_, upload(host("app"), 4 << 20, hog) + piece);
  ASSERT_TRUE(held(896 << 10));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("upload " + std::to_string(i + 3));
    const auto got = untilClosed(port_, upload(host("app"), 4 << 20, hog) + piece);
    ASSERT_TRUE(got.has_value()) << "the client past its share was not refused";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *got;
  }

  auto served = std::async(std::launch::async, [&] {
    return fetch(port_, {"POST", host("app"), "/up", {{"X-Forwarded-For", other}}, piece});
  });
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  EXPECT_TRUE(req->HTTPRequest->Body == piece);
  a->respond(req->HTTPRequest->RequestID, 200, {}, "served");
  const auto got = served.get();
  EXPECT_EQ(got.status, 200) << got.body << got.error;
}

}  // namespace
}  // namespace ravesk::devserver::test
