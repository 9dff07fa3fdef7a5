/*
 * Moves requests through two deques, waiting then sent, and counts the waiting bodies' bytes.
 * `next` removes a request from the first, and the caller must pass it to `sent` before asking
 * again, or the in-flight limit misses it. Whatever touches the waiting deque adjusts the byte
 * count too.
 */
#include "devserver/relay/request_queue.hpp"

#include <algorithm>

namespace ravesk::devserver {

bool RequestQueue::add(std::shared_ptr<Pending> pending) {
  if (queued_.size() >= kQueueRequests || queuedBytes_ + pending->bodyBytes > kQueueBodyBytes) {
    if (!queued_.empty()) return false;
  }
  queuedBytes_ += pending->bodyBytes;
  queued_.push_back(std::move(pending));
  return true;
}

void RequestQueue::withdraw(const std::shared_ptr<Pending>& pending) {
  // A request already sent is not found here, so its body stays for the writer that was handed it.
  const auto it = std::find(queued_.begin(), queued_.end(), pending);
  if (it == queued_.end()) return;
  queuedBytes_ -= pending->bodyBytes;
  queued_.erase(it);
  pending->body.reset();
}

std::shared_ptr<Pending> RequestQueue::next() {
  while (outstanding_.size() < kInFlight && !queued_.empty()) {
    auto pending = std::move(queued_.front());
    queued_.pop_front();
    queuedBytes_ -= pending->bodyBytes;
    // A request whose visitor has gone is dropped here, its bytes already subtracted, and the loop
    // tries the one behind it.
    if (!pending->visitor.expired()) return pending;
  }
  return nullptr;
}

std::shared_ptr<Pending> RequestQueue::answered(std::string_view id) {
  const auto it =
      std::find_if(outstanding_.begin(), outstanding_.end(), [&](const auto& p) { return p->id == id; });
  if (it == outstanding_.end()) return nullptr;
  auto pending = std::move(*it);
  outstanding_.erase(it);
  return pending;
}

std::shared_ptr<Pending> RequestQueue::oldest() {
  if (outstanding_.empty()) return nullptr;
  auto pending = std::move(outstanding_.front());
  outstanding_.pop_front();
  return pending;
}

std::vector<std::shared_ptr<Pending>> RequestQueue::takeAll() {
  std::vector<std::shared_ptr<Pending>> out(outstanding_.begin(), outstanding_.end());
  out.insert(out.end(), queued_.begin(), queued_.end());
  outstanding_.clear();
  queued_.clear();
  queuedBytes_ = 0;
  return out;
}

}  // namespace ravesk::devserver
