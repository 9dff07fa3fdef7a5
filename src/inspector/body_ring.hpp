#pragma once

// Bodies past what a record keeps in memory, on disk: one ring of bounded size shared by every
// record, in an unlinked temporary file, so that nothing is left on disk however the agent ends.
// New bytes write over the oldest ones; a body any of whose bytes were written over is no longer
// whole, and is never read back as if it were.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::inspector {

/// The environment variable that sizes the ring ("256M", "1G"; "0" keeps no body past its first
/// bytes).
inline constexpr const char* kDiskVariable = "RAVESK_INSPECTOR_DISK";
inline constexpr std::uint64_t kDefaultDisk = 256ull << 20;
/// The ring's size as `kDiskVariable` sets it (`kDefaultDisk` when unset); an error for a value
/// that is not a size.
[[nodiscard]] Result<std::uint64_t> diskFromEnvironment();

/// Thread-safe: writers append under a lock; readers read without it and check afterwards that
/// what they read was not written over meanwhile.
class BodyRing {
 public:
  /// A ring of `capacity` bytes, its file made when first written to.
  explicit BodyRing(std::uint64_t capacity) : capacity_(capacity) {}
  ~BodyRing();
  BodyRing(const BodyRing&) = delete;
  BodyRing& operator=(const BodyRing&) = delete;

  /// Writes `bytes` after the last ones written; their position, or nullopt when they could not
  /// be written (no file, a full disk, or more bytes than the ring holds).
  [[nodiscard]] std::optional<std::uint64_t> append(std::string_view bytes);
  /// Whether the bytes from position `at` on are all still there.
  [[nodiscard]] bool intact(std::uint64_t at) const { return at + capacity_ >= end_.load(); }
  /// Reads `n` bytes from position `at` to `out`; false when any of them was written over, or
  /// could not be read.
  [[nodiscard]] bool read(std::uint64_t at, std::size_t n, char* out) const;
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }

 private:
  const std::uint64_t capacity_;
  std::mutex mu_;
  int fd_ = -1;
  bool broken_ = false;                 // the file could not be made
  std::atomic<std::uint64_t> end_ = 0;  // the position after the last byte written
};

}  // namespace ravesk::inspector
