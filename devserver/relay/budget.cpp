/*
 * Keeps two levels of count in step, the whole and one per client: a client's take must fit both,
 * and what it gives back leaves both. The map holds shares weakly, so it keeps none alive; a share
 * refers back to its budget, which must outlive it.
 */
#include "devserver/relay/budget.hpp"

#include <algorithm>

namespace ravesk::devserver {

bool Budget::takeMemory(std::uint64_t n) {
  if (n > memoryLimit_ - std::min(memory_, memoryLimit_)) return false;
  memory_ += n;
  return true;
}

bool Budget::takeDisk(std::uint64_t n) {
  // `holdDisk` adds unchecked, so `disk_` may pass the limit; the `min` then makes the room 0
  // instead of wrapping round.
  if (n > diskLimit_ - std::min(disk_, diskLimit_)) return false;
  disk_ += n;
  return true;
}

void Budget::leave(Holder* h) { std::erase(holders_, h); }

std::shared_ptr<Budget::Share> Budget::shareOf(const std::string& client) {
  auto& slot = shares_[client];
  if (auto share = slot.lock()) return share;
  auto share = std::make_shared<Share>(*this, client);
  slot = share;
  return share;
}

// The entry goes only if expired, since `shareOf` may have put a newer share there.
Budget::Share::~Share() {
  // Whatever a spool still held was given back by the spool itself; the client is forgotten.
  if (const auto it = budget_.shares_.find(client_); it != budget_.shares_.end() && it->second.expired())
    budget_.shares_.erase(it);
}

bool Budget::Share::takeMemory(std::uint64_t n) {
  // The client's limit is tested first, so a refusal there charges nothing to the whole.
  if (memory_ + n > budget_.shareOfMemory() || !budget_.takeMemory(n)) return false;
  memory_ += n;
  return true;
}

void Budget::Share::giveMemory(std::uint64_t n) {
  memory_ -= n;
  budget_.giveMemory(n);
}

bool Budget::Share::takeDisk(std::uint64_t n) {
  if (disk_ + n > budget_.shareOfDisk() || !budget_.takeDisk(n)) return false;
  disk_ += n;
  return true;
}

void Budget::Share::holdDisk(std::uint64_t n) {
  disk_ += n;
  budget_.holdDisk(n);
}

void Budget::Share::giveDisk(std::uint64_t n) {
  disk_ -= n;
  budget_.giveDisk(n);
}

bool Budget::Share::full() const { return budget_.share_ < 1 && nearly(disk_, budget_.shareOfDisk()); }

std::uint64_t Budget::Share::diskRoom() const {
  if (budget_.share_ >= 1) return budget_.diskRoom();
  const auto limit = budget_.shareOfDisk();
  // With 10 bytes left of the share and 4 of the total, this gives 4.
  return std::min(limit - std::min(disk_, limit), budget_.diskRoom());
}

Budget::Holder* Budget::slowest() const {
  Holder* out = nullptr;
  for (auto* h : holders_) {
    // On a tie the holder that joined first stays chosen.
    if (h->heldOnDisk() > 0 && (out == nullptr || h->heldOnDisk() > out->heldOnDisk())) out = h;
  }
  return out;
}

}  // namespace ravesk::devserver
