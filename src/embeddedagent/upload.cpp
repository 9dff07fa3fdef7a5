/*
 * Hands a body from one putting thread to one taking thread through a bounded queue of blocks,
 * with one mutex and one condition variable for both sides. Every put also feeds the inspector's
 * copy and the watcher before it may wait for room. Taking ends well only after end(true) and
 * exactly the declared number of bytes; leave releases a putter that is waiting.
 */
#include "embeddedagent/upload.hpp"

#include <algorithm>
#include <cstring>

namespace ravesk::embeddedagent {

Upload::Upload(std::uint64_t length, std::chrono::milliseconds pauseLimit,
               std::shared_ptr<inspector::BodyRing> ring)
    : length_(length), pauseLimit_(pauseLimit), kept_(std::move(ring)) {}

void Upload::put(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mu_);
  kept_.add(bytes);
  put_ += bytes.size();
  // The watcher runs with mu_ held, which keeps its parts in order; it must not call back into
  // this object, or it would deadlock.
  if (watcher_) watcher_(bytes, put_);
  // Room is checked before the block is added, not for its size, so held_ can pass kHeld by up to
  // one block.
  if (!left_ && held_ >= kHeld) {
    putterWaits_ = true;
    cv_.wait(lock, [&] { return left_ || held_ < kHeld; });
    putterWaits_ = false;
  }
  if (left_) return;
  blocks_.emplace_back(bytes);
  held_ += bytes.size();
  if (takerWaits_) cv_.notify_all();
}

void Upload::end(bool whole) {
  std::lock_guard lock(mu_);
  ended_ = true;
  whole_ = whole;
  cv_.notify_all();
}

Result<std::size_t> Upload::take(char* data, std::size_t size) {
  std::unique_lock lock(mu_);
  // The last byte of the declared length waits for the end of the message.
  const auto ready = [&] { return ended_ || left_ || put_ > length_ || (held_ > 0 && taken_ + 1 < length_); };
  if (!ready()) {
    takerWaits_ = true;
    bool came = true;
    if (pauseLimit_.count() > 0) {
      came = cv_.wait_for(lock, pauseLimit_, ready);
    } else {
      cv_.wait(lock, ready);
    }
    takerWaits_ = false;
    if (!came) return fail("the request's body stopped arriving", ErrorKind::Timeout);
  }
  if (put_ > length_) return fail("the request's body is longer than its Content-Length");
  if (ended_ && !whole_) return fail("the request's body could not be read whole from the service");
  if (held_ == 0) {
    if (taken_ < length_) return fail("the request's body ended early");
    return std::size_t{0};
  }
  std::size_t n = std::min(size, held_);
  // With length 10 and all 10 bytes put but no end yet, 9 go out and the next call waits. The
  // subtraction cannot wrap: getting here before the end means taken_ + 1 < length_.
  if (!ended_) n = std::min<std::uint64_t>(n, length_ - taken_ - 1);  // keep the last byte back
  std::size_t copied = 0;
  while (copied < n) {
    const std::string& front = blocks_.front();
    const std::size_t k = std::min(n - copied, front.size() - offset_);
    std::memcpy(data + copied, front.data() + offset_, k);
    copied += k;
    offset_ += k;
    if (offset_ == front.size()) {
      blocks_.pop_front();
      offset_ = 0;
    }
  }
  held_ -= n;
  taken_ += n;
  // The putter waits for room until half of what may be held has been taken: fewer wake-ups.
  if (putterWaits_ && held_ <= kHeld / 2) cv_.notify_all();
  return n;
}

void Upload::leave() {
  std::lock_guard lock(mu_);
  left_ = true;
  blocks_.clear();
  held_ = 0;
  cv_.notify_all();
}

inspector::KeptBody Upload::kept() {
  std::lock_guard lock(mu_);
  return kept_.body();
}

void Upload::watch(Watcher watcher) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(watcher);
  if (put_ > 0) watcher_(kept_.body().bytes, put_);
}

}  // namespace ravesk::embeddedagent
