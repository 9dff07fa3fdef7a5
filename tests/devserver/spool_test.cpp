#include "base/spool.hpp"

#include "devserver/relay/budget.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ravesk::devserver {
namespace {

// Takes out everything `spool` holds, in blocks of at most `max` bytes.
std::string drain(Spool& spool, std::size_t max) {
  std::string out;
  while (!spool.empty()) {
    const auto block = spool.front(max);
    EXPECT_TRUE(block.has_value()) << block.error().message();
    if (!block || block->empty()) break;
    out += *block;
    spool.pop();
  }
  return out;
}

// The blocks on disk of this process's open files under `dir`.
std::uint64_t blocksUnder(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with(dir.string())) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("spool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = ::getenv("TMPDIR");
    old_ = old ? old : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string old_;
};

// Bytes leave in the order they came, however they are split between memory and the file, and the
// file leaves no name behind.
TEST_F(SpoolTest, OrderAcrossMemoryAndFile) {
  Spool spool(1000);
  std::string in, out;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string piece(97 + i, static_cast<char>('a' + (round * 40 + i) % 26));
      ASSERT_TRUE(spool.append(piece));
      in += piece;
      if (i % 7 == 0) {  // take some out while more comes
        const auto block = spool.front(300);
        ASSERT_TRUE(block);
        out += *block;
        spool.pop();
      }
    }
    EXPECT_LE(spool.inMemory(), 1000u);
    EXPECT_EQ(spool.size(), in.size() - out.size());
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "the temporary file has a name";
    out += drain(spool, 4096);
    EXPECT_EQ(out, in) << "round " << round;
    EXPECT_TRUE(spool.empty());
  }
  // After the file was emptied, bytes go to memory again.
  ASSERT_TRUE(spool.append("tail"));
  EXPECT_EQ(spool.inMemory(), 4u);
  spool.clear();
  EXPECT_TRUE(spool.empty());
}

// Many pieces through the file, as a streamed answer brings them: they gather into blocks before
// they are written, and still leave in order, also when the visitor catches up with the last few.
TEST_F(SpoolTest, ManyPiecesThroughTheFile) {
  Spool spool(1000);
  std::string in, out;
  for (int i = 0; i < 400; ++i) {
    std::string piece(3000 + i % 7, '\0');
    for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((i * 31 + j) % 251);
    ASSERT_TRUE(spool.append(piece));
    in += piece;
    if (i % 60 == 59) {
      const auto block = spool.front(64 << 10);
      ASSERT_TRUE(block);
      out += *block;
      spool.pop();
    }
    if (i % 150 == 149) out += drain(spool, 100000);
  }
  out += drain(spool, 100000);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(out == in);
}

// Spools that share a budget: memory past its total goes to the file, the files past theirs are
// refused, and every byte is given back as it leaves, whichever way it leaves.
TEST_F(SpoolTest, SharedBudget) {
  Budget budget(1000, 200 << 10);
  {
    Spool a(8 << 20, &budget), b(8 << 20, &budget);
    ASSERT_TRUE(a.append(std::string(600, 'a')));
    ASSERT_TRUE(b.append(std::string(600, 'b')));  // no memory left for it: to the file
    EXPECT_EQ(a.inMemory(), 600u);
    EXPECT_EQ(b.inMemory(), 0u);
    EXPECT_EQ(budget.memoryUsed(), 600u);
    // Pieces gather before they go to the file; the files take what the budget has room for.
    std::string in = std::string(600, 'b');
    Result<void> st;
    for (int i = 0; i < 100 && st; ++i) {
      const std::string piece(10 << 10, static_cast<char>('c' + i % 20));
      st = b.append(piece);
      if (st) in += piece;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(b.full());
    EXPECT_LE(budget.diskUsed(), 200u << 10);
    EXPECT_GT(budget.diskUsed(), 100u << 10);
    EXPECT_EQ(b.size(), in.size());  // what it held before the refusal is still there
    EXPECT_EQ(drain(b, 4096), in);
    EXPECT_EQ(budget.diskUsed(), 0u);
    EXPECT_EQ(drain(a, 100), std::string(600, 'a'));
    EXPECT_EQ(budget.memoryUsed(), 0u);
    ASSERT_TRUE(a.append(std::string(900, 'x')));
    ASSERT_TRUE(b.append(std::string(300, 'y')));
    // No memory left for b: its bytes go through the file again.
    EXPECT_EQ(drain(b, 100), std::string(300, 'y'));
  }
  // Spools that went away gave back what they held.
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_EQ(budget.diskUsed(), 0u);
}

// What is read from the file gives its room back as it goes, to the budget at once and to the disk
// a block at a time, while more is written behind it: a long stream through a spool whose reader
// stays a few MiB behind never holds much more than those.
TEST_F(SpoolTest, FileHoldsOnlyTheUnread) {
  Budget budget(0, 64 << 20);
  Spool spool(0, &budget);
  std::string piece(64 << 10, '\0');
  std::uint64_t written = 0, read = 0, mostOnDisk = 0;
  bool same = true;
  const auto byteAt = [](std::uint64_t i) { return static_cast<char>(i * 7 + i / 65537); };
  for (int round = 0; round < 160; ++round) {  // 40 MiB in, the reader 4 MiB behind
    for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = byteAt(written + j);
    ASSERT_TRUE(spool.append(piece));
    written += piece.size();
    while (written - read > (4u << 20)) {
      const auto block = spool.front(48 << 10);
      ASSERT_TRUE(block && !block->empty());
      for (std::size_t j = 0; j < block->size(); ++j) same = same && (*block)[j] == byteAt(read + j);
      read += block->size();
      spool.pop();
    }
    EXPECT_EQ(budget.diskUsed(), spool.onDisk());
    EXPECT_LE(spool.onDisk(), written - read);
    mostOnDisk = std::max(mostOnDisk, blocksUnder(dir_));
  }
  EXPECT_TRUE(same) << "bytes came out changed or out of order";
  EXPECT_GT(mostOnDisk, 3u << 20) << "nothing went to the file";
  EXPECT_LE(mostOnDisk, (4u << 20) + (1u << 20) + (128u << 10));
  spool.clear();
  EXPECT_EQ(budget.diskUsed(), 0u);
}

TEST_F(SpoolTest, FileThatCannotBeMade) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  Spool spool(4);
  ASSERT_TRUE(spool.append("abcd"));
  const auto st = spool.append("efgh");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("temporary file"), std::string::npos) << st.error().message();
  EXPECT_EQ(drain(spool, 100), "abcd");  // what it held before is still there
}

}  // namespace
}  // namespace ravesk::devserver
