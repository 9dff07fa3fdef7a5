#include "base/spool.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace ravesk {

namespace {

// Memory is kept in blocks of this size, so that taking bytes out gives memory back as it goes.
constexpr std::size_t kBlock = 256 << 10;
// Bytes bound for the file gather up to this before they are written, and are read back in reads of
// at most this: what a spool whose bytes wait in its file costs in memory beyond its budget.
constexpr std::size_t kFileBlock = 64 << 10;
// Bytes read from the file are freed once this many have gathered: one system call per megabyte,
// and at most that much kept on disk beyond the unread bytes.
constexpr std::uint64_t kFreeStep = 1 << 20;

Error osError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<int> openTempFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: make a named file and unlink it at once.
  std::string path = dir + "/ravesk-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("create a temporary file in " + dir));
  ::unlink(path.c_str());
  return fd;
}

Spool::Spool(std::size_t memoryLimit, SpoolBudget* budget) : limit_(memoryLimit), budget_(budget) {}

Spool::~Spool() { clear(); }

Result<void> Spool::append(std::string_view bytes) {
  full_ = false;
  if (bytes.empty()) return {};
  // Once bytes wait in the file, later ones follow them there: they leave in order.
  if (fileEnd_ == fileStart_ && tail_.empty() && memory_ + bytes.size() <= limit_ &&
      (budget_ == nullptr || budget_->takeMemory(bytes.size()))) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() >= kBlock) {
        blocks_.push_back(std::exchange(spare_, {}));
        blocks_.back().reserve(kBlock);
      }
      auto& b = blocks_.back();
      const auto n = std::min(bytes.size(), kBlock - b.size());
      b.append(bytes.substr(0, n));
      memory_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }
  if (fd_ < 0) {
    auto fd = openTempFile();
    if (!fd) return std::unexpected(std::move(fd.error()));
    fd_ = *fd;
  }
  // Small pieces gather into blocks before they are written.
  const auto before = tail_.size();
  tail_.append(bytes);
  if (tail_.size() < kFileBlock) return {};
  auto st = writeTail(false);
  if (!st) tail_.resize(before);
  return st;
}

Result<void> Spool::writeTail(bool force) {
  if (budget_ != nullptr && force) {
    budget_->holdDisk(tail_.size());
  } else if (budget_ != nullptr && !budget_->takeDisk(tail_.size())) {
    full_ = true;
    return fail("the temporary files have no room left");
  }
  std::string_view bytes = tail_;
  std::uint64_t at = fileEnd_;
  while (!bytes.empty()) {
    const auto n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (budget_ != nullptr) budget_->giveDisk(tail_.size());
      return std::unexpected(osError("write a temporary file"));
    }
    at += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  fileEnd_ = at;
  tail_.clear();
  return {};
}

Result<std::string_view> Spool::front(std::size_t max) {
  if (memory_ > 0) {
    const auto& b = blocks_.front();
    shown_ = std::min(max, b.size() - offset_);
    shownFrom_ = From::Memory;
    return std::string_view(b).substr(offset_, shown_);
  }
  shownFrom_ = From::File;
  if (fileEnd_ == fileStart_ && !tail_.empty()) {
    // Only the gathered bytes are left: they go to the file now, and are read from there. They are
    // held already, so the budget takes them whatever its room.
    if (auto st = writeTail(true); !st) return std::unexpected(std::move(st.error()));
  }
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::uint64_t{max}, fileEnd_ - fileStart_, std::uint64_t{kFileBlock}}));
  readBlock_.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const auto n = ::pread(fd_, readBlock_.data() + got, want - got, static_cast<off_t>(fileStart_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(osError("read a temporary file"));
    got += static_cast<std::size_t>(n);
  }
  shown_ = want;
  return std::string_view(readBlock_);
}

void Spool::pop(std::size_t n) {
  shown_ = std::min(shown_, n);
  if (shownFrom_ == From::Memory) {
    offset_ += shown_;
    memory_ -= shown_;
    if (budget_ != nullptr) budget_->giveMemory(shown_);
    if (offset_ == blocks_.front().size() && (blocks_.size() > 1 || offset_ >= kBlock || memory_ == 0)) {
      // Kept for the next block: a spool that is emptied as fast as it fills (a visitor who keeps
      // up) would otherwise take fresh memory from the system, and fault it in, for every block.
      spare_ = std::move(blocks_.front());
      spare_.clear();
      blocks_.pop_front();
      offset_ = 0;
    }
  } else {
    fileStart_ += shown_;
    // The budget is charged the unread bytes only; the disk follows a block at a time.
    if (budget_ != nullptr) budget_->giveDisk(shown_);
    if (fileStart_ == fileEnd_) {
      // All read: start the file afresh so that its room is given back.
      if (::ftruncate(fd_, 0) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      fileStart_ = fileEnd_ = freed_ = 0;
      readBlock_ = {};
    } else if (fileStart_ - freed_ >= kFreeStep) {
      punch();
    }
  }
  shown_ = 0;
}

// Frees the file's blocks that were read, up to the page that holds the next unread byte. A file
// system that cannot punch holes keeps them until the file is emptied.
void Spool::punch() {
  if (!canPunch_ || fd_ < 0) return;
  const std::uint64_t upTo = fileStart_ & ~std::uint64_t{4095};
  if (upTo <= freed_) return;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(freed_),
                  static_cast<off_t>(upTo - freed_)) != 0) {
    canPunch_ = false;
    return;
  }
  freed_ = upTo;
}

void Spool::clear() {
  if (budget_ != nullptr) {
    budget_->giveMemory(memory_);
    budget_->giveDisk(fileEnd_ - fileStart_);
  }
  blocks_.clear();
  spare_ = {};
  offset_ = 0;
  memory_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fileStart_ = fileEnd_ = freed_ = 0;
  tail_ = {};
  readBlock_ = {};
  shown_ = 0;
}

}  // namespace ravesk
