#pragma once

// The room that all visitors share: the bytes held for answers they have not taken yet and for
// request bodies on their way to an agent, in memory up to one total and in temporary files up to
// another. Each holder (a spool) takes room before it keeps bytes and gives it back as they leave;
// past the memory total bytes go to a file, past the file total they are refused. One client (an
// address) holds at most its share of each total, so that one client cannot take the room that
// everyone else needs. Used from the server's one thread.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

  /// One client's part of the budget: what its request bodies and its answers hold, taken from the
  /// whole, and never more than the client's share of either total. Its spools use it as their
  /// budget; it lives while any of them (or its session) holds it.
  class Share final : public SpoolBudget {
   public:
    Share(Budget& budget, std::string client) : budget_(budget), client_(std::move(client)) {}
    ~Share() override;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    [[nodiscard]] bool takeMemory(std::uint64_t n) override;
    void giveMemory(std::uint64_t n) override;
    [[nodiscard]] bool takeDisk(std::uint64_t n) override;
    void holdDisk(std::uint64_t n) override;
    void giveDisk(std::uint64_t n) override;
    /// True when the client's temporary files are at its share, but for less than a few blocks:
    /// its new requests and answers are refused, so that those under way keep the room left.
    [[nodiscard]] bool full() const;
    /// The bytes the client may still put in temporary files: what is left of its share and of the
    /// total.
    [[nodiscard]] std::uint64_t diskRoom() const;

   private:
    Budget& budget_;
    std::string client_;
    std::uint64_t memory_ = 0, disk_ = 0;
  };

  /// `share` is the part of each total that one client may hold (1: no limit of its own).
  Budget(std::uint64_t memory, std::uint64_t disk, double share = 1)
      : memoryLimit_(memory), diskLimit_(disk), share_(share) {}

  [[nodiscard]] bool takeMemory(std::uint64_t n) override;
  void giveMemory(std::uint64_t n) override { memory_ -= n; }
  [[nodiscard]] bool takeDisk(std::uint64_t n) override;
  void holdDisk(std::uint64_t n) override { disk_ += n; }
  void giveDisk(std::uint64_t n) override { disk_ -= n; }

  /// True when the temporary files are at their total, but for less than a few blocks: new answers
  /// are refused, so that those under way keep the room that is left.
  [[nodiscard]] bool diskFull() const { return nearly(disk_, diskLimit_); }
  [[nodiscard]] std::uint64_t memoryUsed() const { return memory_; }
  /// The bytes that memory and files together have room for.
  [[nodiscard]] std::uint64_t room() const {
    return (memoryLimit_ - std::min(memory_, memoryLimit_)) + (diskLimit_ - std::min(disk_, diskLimit_));
  }
  [[nodiscard]] std::uint64_t diskUsed() const { return disk_; }
  /// The bytes that the temporary files have room for.
  [[nodiscard]] std::uint64_t diskRoom() const { return diskLimit_ - std::min(disk_, diskLimit_); }

  /// The share of `client` (an address), made when it holds nothing yet.
  [[nodiscard]] std::shared_ptr<Share> shareOf(const std::string& client);

  /// `h` may be asked to give up its room; until `leave`.
  void join(Holder* h) { holders_.push_back(h); }
  void leave(Holder* h);
  /// The holder with the most bytes in files (the visitor furthest behind), or null.
  [[nodiscard]] Holder* slowest() const;

 private:
  // What is near a total of `limit`: less than a sixteenth of it, or than a MiB, is left.
  [[nodiscard]] static bool nearly(std::uint64_t used, std::uint64_t limit) {
    return limit > 0 && used + std::min<std::uint64_t>(limit / 16, 1 << 20) >= limit;
  }
  [[nodiscard]] std::uint64_t shareOfMemory() const {
    return static_cast<std::uint64_t>(static_cast<double>(memoryLimit_) * share_);
  }
  [[nodiscard]] std::uint64_t shareOfDisk() const {
    return static_cast<std::uint64_t>(static_cast<double>(diskLimit_) * share_);
  }

  std::uint64_t memoryLimit_, diskLimit_;
  double share_;
  std::uint64_t memory_ = 0, disk_ = 0;
  std::map<std::string, std::weak_ptr<Share>, std::less<>> shares_;
  std::vector<Holder*> holders_;
};

}  // namespace ravesk::devserver
