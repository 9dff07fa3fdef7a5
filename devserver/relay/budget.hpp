#pragma once

// The room that all visitors share: the bytes held for answers they have not taken yet and for
// request bodies on their way to an agent, in memory up to one total and in temporary files up to
// another. Each holder (a spool) takes room before it keeps bytes and gives it back as they leave;
// past the memory total bytes go to a file, past the file total they are refused. Used from the
// server's one thread.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/spool.hpp"

namespace ravesk::devserver {

class Budget final : public SpoolBudget {
 public:
  /// Something that holds bytes for a visitor and can be made to let them go.
  class Holder {
   public:
    virtual ~Holder() = default;
    /// The bytes held in temporary files.
    [[nodiscard]] virtual std::uint64_t heldOnDisk() const = 0;
    /// Gives up: the visitor is cut and everything held is let go.
    virtual void evict() = 0;
  };

  Budget(std::uint64_t memory, std::uint64_t disk) : memoryLimit_(memory), diskLimit_(disk) {}

  [[nodiscard]] bool takeMemory(std::uint64_t n) override;
  void giveMemory(std::uint64_t n) override { memory_ -= n; }
  [[nodiscard]] bool takeDisk(std::uint64_t n) override;
  void holdDisk(std::uint64_t n) override { disk_ += n; }
  void giveDisk(std::uint64_t n) override { disk_ -= n; }

  /// True when the temporary files are at their total, but for less than a few blocks: new answers
  /// are refused, so that those under way keep the room that is left.
  [[nodiscard]] bool diskFull() const {
    return diskLimit_ > 0 && disk_ + std::min<std::uint64_t>(diskLimit_ / 16, 1 << 20) >= diskLimit_;
  }
  [[nodiscard]] std::uint64_t memoryUsed() const { return memory_; }
  /// The bytes that memory and files together have room for.
  [[nodiscard]] std::uint64_t room() const {
    return (memoryLimit_ - std::min(memory_, memoryLimit_)) + (diskLimit_ - std::min(disk_, diskLimit_));
  }
  [[nodiscard]] std::uint64_t diskUsed() const { return disk_; }

  /// `h` may be asked to give up its room; until `leave`.
  void join(Holder* h) { holders_.push_back(h); }
  void leave(Holder* h);
  /// The holder with the most bytes in files (the visitor furthest behind), or null.
  [[nodiscard]] Holder* slowest() const;

 private:
  std::uint64_t memoryLimit_, diskLimit_;
  std::uint64_t memory_ = 0, disk_ = 0;
  std::vector<Holder*> holders_;
};

}  // namespace ravesk::devserver
