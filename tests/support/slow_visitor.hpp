#pragma once

// A visitor of the development service on a raw socket, reading at a pace of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ravesk::test {

/// A visitor on a raw socket with a small receive buffer (64 KiB), so that what it does not read
/// stays at the service. Connects to 127.0.0.1:`port` and sends `request` (raw HTTP) at once.
class SlowVisitor {
 public:
  SlowVisitor(std::uint16_t port, const std::string& request);
  ~SlowVisitor();
  SlowVisitor(const SlowVisitor&) = delete;
  SlowVisitor& operator=(const SlowVisitor&) = delete;

  /// Whether it connected and sent its request.
  [[nodiscard]] bool ok() const { return ok_; }
  /// Reads at about `rate` bytes a second for `time` (a read stalls at most 10 s); all it got so
  /// far.
  const std::string& read(std::size_t rate, std::chrono::milliseconds time);
  /// Closes its connection, whatever it has not read.
  void leave();

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

}  // namespace ravesk::test
