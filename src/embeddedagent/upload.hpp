#pragma once

// A relayed request's body passed from the connection's reader to the local request as its frames
// arrive, so that an upload of any size goes through with a few blocks held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange.hpp"

namespace ravesk::embeddedagent {

/// Between one putter (the reader of the agent's connection) and one taker (the local request).
/// The body's last byte is given out only once the putter said the message that carried it ended
/// well, so that a local service never gets a whole request whose message turned out unusable.
class Upload {
 public:
  /// A body of `length` bytes (its `Content-Length`); the taker waits at most `pauseLimit` for
  /// more (0: no limit). The inspector's copy keeps what is past its first bytes in `ring`, if any.
  Upload(std::uint64_t length, std::chrono::milliseconds pauseLimit,
         std::shared_ptr<inspector::BodyRing> ring = nullptr);

  /// Puts the body's next bytes, waiting while `kHeld` bytes wait to be taken. Bytes put once the
  /// taker left are dropped.
  void put(std::string_view bytes);
  /// The message ended: `whole` when it was read and decoded well and still holds this body.
  void end(bool whole);

  /// Takes up to `size` of the next bytes (see `http::BodySource::read`); 0 at the end of a body
  /// that came whole. Fails when the body came short or long, the message broke off, or nothing
  /// came for the pause limit.
  [[nodiscard]] Result<std::size_t> take(char* data, std::size_t size);
  /// The taker is done: what is put from now on is dropped.
  void leave();

  [[nodiscard]] std::uint64_t length() const { return length_; }
  /// The body as the inspector keeps it: its first bytes, the rest on disk if kept, and the size
  /// that came.
  [[nodiscard]] inspector::KeptBody kept();
  /// Told each part of the body as it is put, with the size that came so far.
  using Watcher = std::function<void(std::string_view bytes, std::uint64_t size)>;
  /// Tells `watcher` at once what came so far (as `kept` keeps it), then each part as it is put:
  /// no part is missed, told twice or out of order.
  void watch(Watcher watcher);

  /// The most bytes waiting between the two sides.
  static constexpr std::size_t kHeld = 1 << 20;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::uint64_t length_;
  const std::chrono::milliseconds pauseLimit_;
  std::deque<std::string> blocks_;  // put, not yet taken
  std::size_t offset_ = 0;          // bytes of the first block already taken
  std::size_t held_ = 0;            // bytes in `blocks_` not yet taken
  std::uint64_t put_ = 0;           // bytes put in all
  std::uint64_t taken_ = 0;         // bytes taken in all
  bool ended_ = false;
  bool whole_ = false;
  bool left_ = false;
  bool putterWaits_ = false;  // each side wakes the other only when it waits
  bool takerWaits_ = false;
  inspector::BodyKeeper kept_;  // for the inspector
  Watcher watcher_;
};

}  // namespace ravesk::embeddedagent
