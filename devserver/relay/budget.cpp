#include "devserver/relay/budget.hpp"

#include <algorithm>

namespace ravesk::devserver {

bool Budget::takeMemory(std::uint64_t n) {
  if (n > memoryLimit_ - std::min(memory_, memoryLimit_)) return false;
  memory_ += n;
  return true;
}

bool Budget::takeDisk(std::uint64_t n) {
  if (n > diskLimit_ - std::min(disk_, diskLimit_)) return false;
  disk_ += n;
  return true;
}

void Budget::leave(Holder* h) { std::erase(holders_, h); }

Budget::Holder* Budget::slowest() const {
  Holder* out = nullptr;
  for (auto* h : holders_) {
    if (h->heldOnDisk() > 0 && (out == nullptr || h->heldOnDisk() > out->heldOnDisk())) out = h;
  }
  return out;
}

}  // namespace ravesk::devserver
