#pragma once

// The WebSocket client (RFC 6455) of the relay agent: one connection to the agent server, whole
// text messages out, whole data messages in, control frames answered inside reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::ws {

/// One client connection. One thread reads; writes may come from other threads (one at a time,
/// see `WriteText`) while it reads.
class Connection {
 public:
  /// Closes the network connection (see `Close`). No call on the connection may still be running.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Opens a connection to a ws:// or wss:// URL, through the proxy that the environment names for
  /// it; the whole opening (connect, proxy, TLS, upgrade) is limited to 45 s. No limit applies
  /// once the connection is open; from then on TCP keep-alive and a limit on unacknowledged data
  /// make a read or write fail within about a minute once the network path stops carrying packets.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Dial(const std::string& url);
  /// A client over an already connected stream socket `fd`, which it then owns, on which the
  /// opening handshake is done (tests, fuzzing).
  [[nodiscard]] static std::unique_ptr<Connection> FromSocket(int fd);

  /// Sends one whole text message, fragmented in frames of at most 4096 payload bytes, each masked
  /// with a fresh random key. Callers serialize writes with their own lock; one write may run
  /// beside the one reader. After a failed write every later write fails with the same error.
  [[nodiscard]] Result<void> WriteText(std::string_view message);

  /// The next data message, text or binary, reassembled; nothing is read before it is called.
  /// Pings are answered and a close frame is echoed inside; the read then fails with the close
  /// error ("websocket: close 1000 (normal): reason"). After a failed read every later read fails
  /// with the same error. A message too large for the memory the process may use fails the read
  /// with "read message: out of memory".
  [[nodiscard]] Result<std::string> ReadMessage();

  /// Called with each piece of a message's payload as it arrives, and, inside the message's last
  /// frame, the number of its bytes still to come after this piece (nullopt before that frame); a
  /// failure ends the read with it.
  using PartFunc = std::function<Result<void>(std::string_view, std::optional<std::uint64_t>)>;
  /// Like `ReadMessage`, but gives the payload to `onPart` in pieces as they arrive (at most 64 KiB
  /// each) instead of holding the whole message. A failure of `onPart` fails this read and every
  /// later one, as the rest of the message is left on the wire.
  [[nodiscard]] Result<void> ReadMessage(const PartFunc& onPart);

  /// The code of the close frame that ended reading (1005 for one without a code), or 0 when no
  /// close frame came. For the reading thread, after a read failed.
  [[nodiscard]] int ReceivedCloseCode() const;

  /// Closes the network connection at once, without a close frame; blocked reads and writes fail.
  /// Thread-safe, idempotent.
  void Close();

  struct Impl;
  /// Made by `Dial` and `FromSocket`.
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  friend class TextMessage;
  Result<void> readGuarded(std::string& msg, const PartFunc* onPart);
  std::unique_ptr<Impl> impl_;
};

/// One text message sent while it is being made, for a message too large to hold whole beside what
/// it is made from: its text is appended to `buffer()`, `flush()` sends the whole frames that the
/// buffer holds once it has grown past a few frames, and `finish()` sends the rest, ending the
/// message. The frames on the wire are those `WriteText` would send for the whole text. No other
/// data message goes out from creation to destruction (control frames may). A message destroyed
/// unfinished after some of its frames went out leaves the connection unable to write.
class TextMessage {
 public:
  explicit TextMessage(Connection& conn);
  ~TextMessage();
  TextMessage(const TextMessage&) = delete;
  TextMessage& operator=(const TextMessage&) = delete;

  /// The unsent text, to append to.
  std::string& buffer() { return buffer_; }
  /// Sends the buffer's whole frames once it holds more than `kFlushAt` bytes. After a failure the
  /// buffer is emptied and every later write fails.
  [[nodiscard]] Result<void> flush();
  /// Sends every whole frame that the buffer holds now, however few (all but its last 4096 bytes
  /// at most, which may still end the message): for text that should not wait for more.
  [[nodiscard]] Result<void> flushFrames();
  /// Sends the rest of the buffer as the message's last frames.
  [[nodiscard]] Result<void> finish();

  /// Bytes buffered before `flush` sends anything: 16 frames.
  static constexpr std::size_t kFlushAt = 64 * 1024;

 private:
  Connection::Impl& impl_;
  std::unique_lock<std::mutex> lock_;
  std::string buffer_;
};

namespace detail {

class Stream;

/// A connection over an open stream; `pending` holds bytes already read from it after the opening
/// handshake, which the first read consumes first. (How `Dial` and `FromSocket` end.)
[[nodiscard]] std::unique_ptr<Connection> makeConnection(std::unique_ptr<Stream> stream, std::string pending);

}  // namespace detail

}  // namespace ravesk::ws
