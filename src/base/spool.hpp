#pragma once

// Bytes on their way somewhere that cannot take them yet (a visitor behind on its answer, a request
// body waiting for its agent, an answer held until its end): kept in memory up to a limit and
// beyond it in an unlinked temporary file, so that large bodies do not sit in memory. Bytes leave
// in the order they came, and what has left gives its room back as it goes: the file's blocks that
// were read are freed (holes punched in it), so that the file holds only the unread bytes and one
// block, however long the stream that passes through it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk {

/// Room that several spools share, in memory and in temporary files: a spool takes room before it
/// keeps bytes and gives it back as they leave.
class SpoolBudget {
 public:
  virtual ~SpoolBudget() = default;
  /// Takes `n` bytes of memory; false, and nothing taken, past the total.
  [[nodiscard]] virtual bool takeMemory(std::uint64_t n) = 0;
  virtual void giveMemory(std::uint64_t n) = 0;
  /// Takes `n` bytes of temporary files; false, and nothing taken, past the total.
  [[nodiscard]] virtual bool takeDisk(std::uint64_t n) = 0;
  /// Takes `n` bytes of temporary files that are held already, whatever the total.
  virtual void holdDisk(std::uint64_t n) = 0;
  virtual void giveDisk(std::uint64_t n) = 0;
};

/// An unlinked file, open for reading and writing, in $TMPDIR (or /tmp): nothing is left behind
/// whatever happens to the process.
[[nodiscard]] Result<int> openTempFile();

class Spool {
 public:
  /// Bytes beyond `memoryLimit`, or beyond what `budget` (when given) has room for, go to a
  /// temporary file in $TMPDIR (or /tmp), made when first needed and counted against `budget` too.
  explicit Spool(std::size_t memoryLimit, SpoolBudget* budget = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  /// Adds `bytes` at the end. Fails when the temporary file cannot be made or written, or the
  /// budget has no room left for it (`full()` then tells); the spool then holds what it held before. Bytes
  /// bound for the file gather in memory up to a block first.
  [[nodiscard]] Result<void> append(std::string_view bytes);
  /// The bytes held.
  [[nodiscard]] std::uint64_t size() const { return memory_ + fileEnd_ - fileStart_ + tail_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  /// The bytes held in memory within its limit (the rest is in the file, but for at most one block
  /// gathering to be written there).
  [[nodiscard]] std::uint64_t inMemory() const { return memory_; }
  /// The next bytes, at most `max` of them, without taking them out: a view that stays valid until
  /// `pop` or `clear`. Empty when nothing is held. Fails when the file cannot be read.
  [[nodiscard]] Result<std::string_view> front(std::size_t max);
  /// Takes out the bytes that the last `front` showed, or only the first `n` of them.
  void pop(std::size_t n = SIZE_MAX);
  /// Drops everything held and gives the file's room back.
  void clear();
  /// The unread bytes in the file (the budget's charge; the disk holds at most one block more).
  [[nodiscard]] std::uint64_t onDisk() const { return fileEnd_ - fileStart_; }
  /// Whether the last `append` failed for want of room in the budget.
  [[nodiscard]] bool full() const { return full_; }

 private:
  Result<void> writeTail(bool force);
  void punch();

  std::size_t limit_;
  SpoolBudget* budget_;
  bool full_ = false;
  std::deque<std::string> blocks_;             // in memory, oldest first
  std::string spare_;                          // the room of the last block taken out, for the next
  std::size_t offset_ = 0;                     // bytes of the first block already taken
  std::uint64_t memory_ = 0;                   // bytes held in `blocks_`, without those taken
  int fd_ = -1;                                // the file, once made
  std::uint64_t fileStart_ = 0, fileEnd_ = 0;  // the bytes held in the file
  std::uint64_t freed_ = 0;                    // the file's bytes before this are a hole
  bool canPunch_ = true;                       // the file system frees a file's blocks on request
  std::string tail_;                           // bytes after the file's, not yet written to it
  std::string readBlock_;                      // what `front` read from the file
  std::size_t shown_ = 0;                      // bytes shown by the last `front`
  enum class From { Memory, File } shownFrom_ = From::Memory;  // where the last `front` looked
};

}  // namespace ravesk
