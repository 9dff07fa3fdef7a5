#include "ws/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "ws/frame.hpp"
#include "ws/stream.hpp"

namespace ravesk::ws {

using detail::Opcode;
using PartFunc = Connection::PartFunc;

namespace {

constexpr std::string_view kCloseSent = "websocket: close sent";
// Bytes one read may take off the stream beyond the frame at hand: a small message then costs one
// read. Frames in them are only looked at inside a later read, as if they were still in the socket.
constexpr std::size_t kReadAhead = 64 * 1024;
// Frames are masked and written in batches: one write per 64 frames keeps the number of system
// calls small without copying a large message whole.
constexpr std::size_t kFramesPerWrite = 64;
// Control frames (pong, close) must start going out within this time, or are given up.
constexpr auto kControlWriteLimit = std::chrono::seconds(1);

Error unexpectedEof() { return Error(detail::closeErrorText(1006, "unexpected EOF")); }

// A mutex with a timed acquire, built on a condition variable. (std::timed_mutex would do, but
// ThreadSanitizer as shipped with GCC 12 does not see its timed acquire and then reports every
// release of it.)
class TimedLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock l(mu_);
    if (!free_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace

struct Connection::Impl {
  std::unique_ptr<detail::Stream> stream;

  // Reader side, touched by the reading thread only: bytes read from the stream and not consumed
  // yet are in[inPos, inEnd).
  std::unique_ptr<char[]> in;
  std::size_t inCap = 0, inPos = 0, inEnd = 0;
  std::optional<Error> readErr;
  int receivedCloseCode = 0;  // of the server's close frame; 1005 when it had none

  // Writer side. messageMu keeps data messages whole and guards dataKeys, messageOpen and batch;
  // wireMu keeps frames whole on the wire and guards writeErr and controlKeys. Control frames take
  // only wireMu, so a pong can go out between the fragments of a long message (which RFC 6455
  // allows) instead of waiting for all of it.
  std::mutex messageMu;
  detail::MaskKeys dataKeys;
  bool messageOpen = false;  // a message written in parts has sent its first frame
  std::string batch;         // the frames of one write, its room kept for the next
  TimedLock wireMu;
  detail::MaskKeys controlKeys;
  std::optional<Error> writeErr;

  Impl(std::unique_ptr<detail::Stream> s, std::string_view pending) : stream(std::move(s)) {
    inCap = std::max(kReadAhead, pending.size());
    in = std::make_unique_for_overwrite<char[]>(inCap);
    std::copy(pending.begin(), pending.end(), in.get());
    inEnd = pending.size();
  }

  // --- reading ---

  [[nodiscard]] std::string_view buffered() const { return {in.get() + inPos, inEnd - inPos}; }

  // Reads until at least `need` (at most a frame header's size) unconsumed bytes are buffered,
  // taking whatever else the stream has ready, up to the buffer's size.
  Result<void> fill(std::size_t need) {
    if (inPos > 0) {
      std::memmove(in.get(), in.get() + inPos, inEnd - inPos);
      inEnd -= inPos;
      inPos = 0;
    }
    while (inEnd < need) {
      auto n = stream->readSome(in.get() + inEnd, inCap - inEnd);
      if (!n) return fail("read", n.error());
      if (*n == 0) return fail(unexpectedEof());
      inEnd += *n;
    }
    return {};
  }

  // Reads exactly `size` bytes into `dst`: first what is buffered, then straight from the stream.
  Result<void> readExact(char* dst, std::size_t size) {
    const std::size_t buffered = std::min(size, inEnd - inPos);
    std::copy_n(in.get() + inPos, buffered, dst);
    inPos += buffered;
    for (std::size_t got = buffered; got < size;) {
      auto n = stream->readSome(dst + got, size - got);
      if (!n) return fail("read", n.error());
      if (*n == 0) return fail(unexpectedEof());
      got += *n;
    }
    return {};
  }

  // Appends a data frame's payload to `msg`. The whole length is reserved up front (the pages are
  // only touched as bytes arrive); a length beyond any sensible message grows the buffer step by
  // step instead, so a bogus header cannot fail the allocation.
  Result<void> readData(std::string& msg, std::uint64_t length) {
    constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 30;
    constexpr std::uint64_t kStep = 16 * 1024 * 1024;
    if (length <= kReserveLimit) msg.reserve(msg.size() + static_cast<std::size_t>(length));
    while (length > 0) {
      const auto chunk = static_cast<std::size_t>(std::min(length, kStep));
      const std::size_t at = msg.size();
      msg.resize(at + chunk);
      if (auto st = readExact(msg.data() + at, chunk); !st) return st;
      length -= chunk;
    }
    return {};
  }

  std::unexpected<Error> failRead(Error err) {
    readErr = err;
    return std::unexpected(std::move(err));
  }

  // Answers a frame that breaks the framing rules with close 1002 naming `what`, and fails.
  std::unexpected<Error> protocolError(const std::string& what) {
    (void)writeControl(Opcode::Close, detail::closePayload(1002, what));
    return failRead(Error("websocket: " + what));
  }

  std::unexpected<Error> onClose(const std::string& payload) {
    if (payload.size() == 1) return protocolError("close frame with a 1-byte payload");
    int code = 1005;
    std::string_view reason;
    std::string bad;
    if (payload.size() >= 2) {
      code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
      reason = std::string_view(payload).substr(2);
      if (!detail::validReceivedCloseCode(code)) bad = "invalid close code " + std::to_string(code);
    }
    if (!detail::isValidUtf8(reason))
      bad += bad.empty() ? "close reason is not valid UTF-8" : ", close reason is not valid UTF-8";
    if (!bad.empty()) return protocolError(bad);
    // Echo the code (nothing when there was none); the result does not matter, the read ends anyway.
    (void)writeControl(Opcode::Close, payload.size() >= 2 ? payload.substr(0, 2) : std::string());
    receivedCloseCode = code;
    return failRead(Error(detail::closeErrorText(code, reason)));
  }

  // Gives a data frame's payload to `onPart` in pieces as they arrive, through the read buffer.
  Result<void> readDataParts(const PartFunc& onPart, std::uint64_t length, bool last) {
    while (length > 0) {
      if (inPos == inEnd) {
        if (auto st = fill(1); !st) return st;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, inEnd - inPos));
      const std::string_view part(in.get() + inPos, n);
      inPos += n;
      length -= n;
      if (auto st = onPart(part, last ? std::optional(length) : std::nullopt); !st) return st;
    }
    return {};
  }

  // Reads the next data message: whole into `msg`, or in parts to `onPart` when it is given.
  Result<void> read(std::string& msg, const PartFunc* onPart) {
    if (readErr) return fail(*readErr);
    bool continuationDue = false;
    for (;;) {
      // The first two bytes tell the header's full size, so at most two fills complete it.
      std::size_t need = 0;
      auto h = detail::parseHeader(buffered(), need);
      for (int i = 0; !h && i < 2; ++i) {
        if (auto st = fill(need); !st) return failRead(st.error());
        h = detail::parseHeader(buffered(), need);
      }
      inPos += h->size;
      if (const auto bad = detail::violations(*h, continuationDue); !bad.empty()) return protocolError(bad);

      if (h->control()) {
        std::string payload(static_cast<std::size_t>(h->length), '\0');
        if (auto st = readExact(payload.data(), payload.size()); !st) return failRead(st.error());
        switch (static_cast<Opcode>(h->opcode)) {
          case Opcode::Ping:
            if (auto st = writeControl(Opcode::Pong, payload); !st) {
              // Given up because of our own close or the time limit: the connection may still work.
              if (st.error().message() != kCloseSent && !st.error().is(ErrorKind::Timeout)) {
                return failRead(st.error());
              }
            }
            break;
          case Opcode::Close: return onClose(payload);
          default: break;  // pong: nothing to do
        }
        continue;
      }

      if (auto st = onPart ? readDataParts(*onPart, h->length, h->fin) : readData(msg, h->length); !st) {
        return failRead(st.error());
      }
      if (h->fin) return {};
      continuationDue = true;
    }
  }

  // --- writing ---

  // Writes one control frame within the control limit; a close frame ends all writing.
  Result<void> writeControl(Opcode op, std::string_view payload) {
    const auto deadline = detail::Stream::Clock::now() + kControlWriteLimit;
    std::unique_lock lock(wireMu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fail("write: i/o timeout", ErrorKind::Timeout);
    if (writeErr) return fail(*writeErr);
    std::string frame;
    detail::appendFrame(frame, op, true, payload, controlKeys.next());
    std::size_t sent = 0;
    if (auto st = stream->write(frame, deadline, &sent); !st) {
      // A pong that could not start (the socket still full of an earlier message) is dropped and
      // the connection goes on. Part of a frame on the wire breaks the framing for good, and a
      // close that could not go out still ends all writing.
      if (sent == 0 && op != Opcode::Close && st.error().is(ErrorKind::Timeout)) return fail(st.error());
      writeErr = Error::wrap("write", st.error());
      return fail(*writeErr);
    }
    if (op == Opcode::Close) {
      // Nothing may follow a close frame. Ending the TCP connection now, rather than waiting for
      // the server to end it, lets a server that waits for our end finish at once.
      writeErr = Error(std::string(kCloseSent));
      stream->shutdown();
    }
    return {};
  }

  // Sends `text`, the next part of the text message under way (messageMu held), as frames: every
  // whole frame of it that cannot be the message's last, and with `last` all of it, ending the
  // message. Returns the number of bytes of `text` sent; the rest starts the next part. Frames fall
  // where they would if the whole text had been written at once.
  Result<std::size_t> sendFrames(std::string_view text, bool last) {
    std::size_t offset = 0;
    for (bool ended = false; !ended;) {
      batch.clear();
      for (std::size_t i = 0; i < kFramesPerWrite && !ended; ++i) {
        const std::size_t left = text.size() - offset;
        if (!last && left <= detail::kMaxFramePayload) {
          ended = true;  // may still be followed by more text: kept for the next part
          break;
        }
        const std::size_t n = std::min(detail::kMaxFramePayload, left);
        const bool final = last && n == left;
        if (batch.empty()) {
          batch.reserve(std::min(kFramesPerWrite, left / detail::kMaxFramePayload + 1) *
                        (detail::kMaxFramePayload + 14));
        }
        detail::appendFrame(batch, messageOpen ? Opcode::Continuation : Opcode::Text, final,
                            text.substr(offset, n), dataKeys.next());
        messageOpen = !final;
        offset += n;
        ended = final;
      }
      if (batch.empty()) break;
      std::lock_guard wireLock(wireMu);
      if (writeErr) return fail(*writeErr);
      if (auto st = stream->write(batch); !st) {
        writeErr = Error::wrap("write", st.error());
        return fail(*writeErr);
      }
    }
    return offset;
  }

  Result<void> writeText(std::string_view message) {
    std::lock_guard messageLock(messageMu);
    messageOpen = false;
    auto sent = sendFrames(message, true);
    if (!sent) return fail(std::move(sent.error()));
    return {};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { Close(); }

std::unique_ptr<Connection> Connection::FromSocket(int fd) {
  return detail::makeConnection(std::make_unique<detail::Stream>(fd), {});
}

Result<void> Connection::WriteText(std::string_view message) { return impl_->writeText(message); }

TextMessage::TextMessage(Connection& conn) : impl_(*conn.impl_), lock_(impl_.messageMu) {
  impl_.messageOpen = false;
}

TextMessage::~TextMessage() {
  if (!impl_.messageOpen) return;
  // Frames of this message are out and its end never will be: no other message may follow.
  std::lock_guard wireLock(impl_.wireMu);
  if (!impl_.writeErr) impl_.writeErr = Error("write: message left unfinished");
}

Result<void> TextMessage::flush() {
  if (buffer_.size() <= kFlushAt) return {};
  return flushFrames();
}

Result<void> TextMessage::flushFrames() {
  auto sent = impl_.sendFrames(buffer_, false);
  if (!sent) {
    buffer_.clear();
    return fail(std::move(sent.error()));
  }
  buffer_.erase(0, *sent);
  return {};
}

Result<void> TextMessage::finish() {
  auto sent = impl_.sendFrames(buffer_, true);
  buffer_.clear();
  if (!sent) return fail(std::move(sent.error()));
  return {};
}

Result<std::string> Connection::ReadMessage() {
  std::string msg;
  if (auto st = readGuarded(msg, nullptr); !st) return fail(std::move(st.error()));
  return msg;
}

Result<void> Connection::ReadMessage(const PartFunc& onPart) {
  std::string unused;
  return readGuarded(unused, &onPart);
}

Result<void> Connection::readGuarded(std::string& msg, const PartFunc* onPart) {
  // A message announced larger than the memory this process may use fails its allocation; the
  // connection cannot go on (the rest of the frame is still on the wire), the program can.
  // length_error: a length the string type cannot even represent.
  try {
    return impl_->read(msg, onPart);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return impl_->failRead(Error("read message: out of memory"));
}

void Connection::Close() { impl_->stream->shutdown(); }

namespace detail {

std::unique_ptr<Connection> makeConnection(std::unique_ptr<Stream> stream, std::string pending) {
  stream->blockInKernel();
  return std::make_unique<Connection>(
      std::make_unique<Connection::Impl>(std::move(stream), std::move(pending)));
}

}  // namespace detail

int Connection::ReceivedCloseCode() const { return impl_->receivedCloseCode; }

}  // namespace ravesk::ws
