#pragma once

// The client side of WebSocket framing (RFC 6455), free of sockets: frame headers, the rules a
// frame from the server must keep, masked frames, close payloads and close error texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravesk::ws::detail {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

/// Largest payload of one frame that the client writes.
inline constexpr std::size_t kMaxFramePayload = 4096;
/// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  ///< the three reserved bits, in their place (0x70)
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  ///< bytes taken by the header, mask key included

  [[nodiscard]] bool control() const { return (opcode & 0x08) != 0; }
};

/// Parses the frame header at the start of `data`. When `data` holds too few bytes, returns nullopt
/// and sets `need` to the number of bytes the header takes as far as `data` tells.
[[nodiscard]] std::optional<FrameHeader> parseHeader(std::string_view data, std::size_t& need);

/// The framing rules that a frame from the server breaks, named and joined by ", "; empty when it
/// keeps them all. `continuationDue` tells whether a fragmented data message is under way.
[[nodiscard]] std::string violations(const FrameHeader& h, bool continuationDue);

/// Appends one masked client frame carrying `payload` to `out`.
void appendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::array<std::uint8_t, 4>& key);

/// Masking keys drawn from the kernel's CSPRNG, 256 keys per system call rather than one call per
/// frame. Not thread-safe: one per writer.
class MaskKeys {
 public:
  /// The next key; refills the buffer with one `getrandom` call when it is used up. Aborts when the
  /// kernel has no randomness to give, as no frame may then be sent.
  std::array<std::uint8_t, 4> next();

 private:
  static constexpr std::size_t kKeys = 256;
  std::array<std::uint8_t, 4 * kKeys> buf_{};
  std::size_t used_ = kKeys;  // keys of `buf_` already handed out
};

/// Whether a peer may send `code` in a close frame.
[[nodiscard]] bool validReceivedCloseCode(int code);

/// The close error's text: "websocket: close CODE (words): reason", without the words for codes
/// that have none and without ": reason" when the reason is empty.
[[nodiscard]] std::string closeErrorText(int code, std::string_view reason);

/// The payload of a close frame: the code in network order, then as much of `reason` as fits in a
/// control frame.
[[nodiscard]] std::string closePayload(int code, std::string_view reason);

/// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view s);

/// The Sec-WebSocket-Accept value that the server must answer to `key`.
[[nodiscard]] std::string acceptKey(std::string_view key);

}  // namespace ravesk::ws::detail
