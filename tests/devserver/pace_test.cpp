// The pace of an answer: the service takes the agent's answer as fast as it comes, so that a visitor
// who reads slowly holds neither its agent nor the agent's other visitors, and what waits for the
// slow visitor (in memory, then in a temporary file) shrinks as the visitor reads.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "server_fixture.hpp"
#include "visitors.hpp"

namespace ravesk::devserver::test {
namespace {

// The blocks that this process's unlinked files take on disk: the spools' temporary files.
std::uint64_t unlinkedFilesOnDisk() {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// A visitor that reads nothing of a 48 MiB answer: the agent sends all of it at once and moves on,
// so a second visitor of the same agent is answered while the first still reads nothing. Then the
// first reads: what the service holds for it (by the metrics, and the file's blocks on disk) is the
// unread rest, and it gets the answer byte-exact.
TEST_F(ServerTest, SlowReaderHoldsNotItsAgent) {
  const auto body = patterned(48 << 20);
  Options opts;
  opts.adminHost = "127.0.0.1";
  start(opts);
  const auto admin = server_->adminPort();
  create("m1", "tok1", "app");
  auto a = agent({host("app")});

  OpenVisitor slow(port_, "GET /large HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n", 64 << 10);
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  sendInPieces(
      *a, answerText(req->HTTPRequest->RequestID, body, {{"Content-Length", {std::to_string(body.size())}}}));

  // The agent's next message, the second visitor's answer, comes after all of the large one.
  auto second = std::async(std::launch::async, [&] {
    return fetch(port_, {"GET", host("app"), "/small"}, 20s);
  });
  const auto req2 = a->nextNonPing(20s);
  ASSERT_TRUE(req2 && req2->HTTPRequest);
  EXPECT_EQ(req2->HTTPRequest->Path, "/small");
  a->respond(req2->HTTPRequest->RequestID, 200, {}, "small");
  const auto got2 = second.get();
  EXPECT_EQ(got2.status, 200) << got2.error;
  EXPECT_EQ(got2.body, "small");

  // All of the large answer waits at the service: its first 8 MiB in memory, the rest on disk.
  const auto [memory, disk] = buffered(admin);
  EXPECT_GE(memory + disk, body.size() - (8u << 20)) << "the agent was made to wait";
  EXPECT_GT(disk, 32u << 20);

  // The visitor reads: the file gives back what it took, on disk and in the budget.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const std::size_t upTo : {16u << 20, 32u << 20, 44u << 20}) {
    SCOPED_TRACE("read " + std::to_string(upTo));
    ASSERT_TRUE(slow.receive(upTo, deadline));
    const auto [m, d] = buffered(admin);
    EXPECT_LE(m + d, body.size() + 64 - upTo);
    EXPECT_LE(unlinkedFilesOnDisk(), d + (1u << 20) + (64u << 10) + 4096);
  }
  const auto got = slow.answer();
  ASSERT_TRUE(got.has_value()) << "the answer did not come whole";
  EXPECT_TRUE(got->second == body) << "the body differs; " << got->second.size() << " bytes";
  EXPECT_EQ(buffered(admin), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(countEvents("cut"), 0u);
  sync(*a, "app");
}

// A visitor that keeps reading an answer five times its client's share of the temporary files: the
// agent waits whenever the share is nearly full and is let go as the visitor reads, never more at a
// time than the room left, so the answer arrives whole and nothing is cut.
TEST_F(ServerTest, AReaderPastItsClientsShareIsWaitedForNotCut) {
  const auto body = patterned(40 << 20);
  Options opts;
  opts.bufferMemory = 1 << 20;
  opts.bufferDisk = 16 << 20;
  opts.clientShare = 0.5;  // 8 MiB of files for the one client
  start(opts);
  create("m1", "tok1", "app");
  auto a = agent({host("app")});

  OpenVisitor v(port_, "GET /large HTTP/1.1\r\nHost: " + host("app") + "\r\n\r\n", 64 << 10);
  const auto req = a->nextNonPing();
  ASSERT_TRUE(req && req->HTTPRequest);
  auto sent = std::async(std::launch::async, [&] {
    sendInPieces(*a, answerText(req->HTTPRequest->RequestID, body,
                                {{"Content-Length", {std::to_string(body.size())}}}));
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (std::size_t upTo = 4u << 20; upTo < body.size(); upTo += 4u << 20) {
    ASSERT_TRUE(v.receive(upTo, deadline)) << "cut after " << upTo;
    std::this_thread::sleep_for(50ms);
  }
  const auto got = v.answer();
  sent.get();
  ASSERT_TRUE(got.has_value()) << "the answer did not come whole";
  EXPECT_TRUE(got->second == body) << "the body differs; " << got->second.size() << " bytes";
  EXPECT_EQ(countEvents("cut"), 0u);
}

}  // namespace
}  // namespace ravesk::devserver::test
