#pragma once

// The frames an agent sends over its WebSocket connection, read from bytes as they come and free of
// sockets: the session reads the socket in large blocks and takes every frame they hold at once,
// rather than one frame per read. Frames from a client must be masked; text must be valid UTF-8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravesk::devserver {

class FrameReader {
 public:
  struct Event {
    enum class Kind {
      More,     ///< the bytes given hold nothing more that is whole: read on
      Data,     ///< `bytes` are the next part of a message (unmasked; possibly empty)
      End,      ///< the message whose parts came ends here
      Ping,     ///< `bytes` are the ping's payload
      Pong,     ///< a pong came
      Close,    ///< the peer closes with `code` (0: none given) and `bytes` as its reason
      Failure,  ///< the peer broke the protocol: close with `code`, `why` tells how; nothing follows
    };
    Kind kind = Kind::More;
    std::string_view bytes;
    bool first = false;  ///< for Data: the first part of a message
    int code = 0;
    std::string why;
  };

  /// The next event from `in`, whose bytes it has taken are removed from its front. The payload of
  /// a frame is unmasked in place, so the bytes must be writable; an event's `bytes` point into
  /// them. A header cut off at the end of `in` is left there for the next call, with more after it.
  [[nodiscard]] Event next(char*& in, std::size_t& size);

  /// The most bytes a header takes; a caller keeps at least this room for one to be whole.
  static constexpr std::size_t kMaxHeader = 14;

 private:
  struct Header;
  Event fail(int code, std::string why);
  Event payload(char*& in, std::size_t& size);
  [[nodiscard]] static std::optional<Header> readHeader(const char* in, std::size_t size);
  std::optional<Event> check(const Header& h);
  Event control(char*& in, std::size_t& size, const Header& h);
  bool utf8(std::string_view part, bool last, bool ascii);

  std::uint64_t remain_ = 0;  // payload bytes of the current data frame still to come
  bool inFrame_ = false;      // a data frame's payload is being read
  bool finalFrame_ = false;   // the current data frame ends its message
  bool inMessage_ = false;    // a data message is under way: a continuation is due
  bool text_ = false;         // the message under way is text
  bool first_ = false;        // the next part is the first of its message
  bool pendingEnd_ = false;   // the last part was given; the End event follows
  bool failed_ = false;
  std::array<std::uint8_t, 4> key_{};
  std::size_t keyAt_ = 0;  // position in the key of the next payload byte
  std::string carry_;      // the start of a UTF-8 sequence cut at the end of a part
};

}  // namespace ravesk::devserver
