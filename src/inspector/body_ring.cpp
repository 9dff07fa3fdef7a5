#include "inspector/body_ring.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/spool.hpp"
#include "base/text.hpp"
#include "base/units.hpp"

namespace ravesk::inspector {

Result<std::uint64_t> diskFromEnvironment() {
  const char* v = std::getenv(kDiskVariable);
  if (v == nullptr || *v == '\0') return kDefaultDisk;
  auto n = units::parseSize(v);
  if (!n) return fail(std::string(kDiskVariable) + " " + text::quote(v) + ": " + n.error().message());
  return *n;
}

BodyRing::~BodyRing() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> BodyRing::append(std::string_view bytes) {
  if (bytes.size() > capacity_) return std::nullopt;
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (broken_) return std::nullopt;
    auto fd = openTempFile();
    if (!fd) {
      broken_ = true;
      return std::nullopt;
    }
    fd_ = *fd;
  }
  const auto at = end_.load();
  // The end moves before the bytes are written, so that a reader of what they overwrite sees it.
  end_.store(at + bytes.size());
  for (std::size_t done = 0; done < bytes.size();) {
    const auto pos = (at + done) % capacity_;
    const auto n = std::min<std::uint64_t>(bytes.size() - done, capacity_ - pos);
    const auto w = ::pwrite(fd_, bytes.data() + done, n, static_cast<off_t>(pos));
    if (w <= 0) return std::nullopt;  // these positions stay taken: nothing reads them as a body
    done += static_cast<std::size_t>(w);
  }
  return at;
}

bool BodyRing::read(std::uint64_t at, std::size_t n, char* out) const {
  if (fd_ < 0 || !intact(at)) return false;
  for (std::size_t done = 0; done < n;) {
    const auto pos = (at + done) % capacity_;
    const auto k = std::min<std::uint64_t>(n - done, capacity_ - pos);
    const auto r = ::pread(fd_, out + done, k, static_cast<off_t>(pos));
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  // Bytes written over while they were read are not the body's.
  return intact(at);
}

}  // namespace ravesk::inspector
