/*
 * Turns received bytes into frame headers and outgoing payloads into masked frames, touching no
 * socket. On the way in, parseHeader only decodes; the header then goes to violations, which
 * judges it against whether a fragmented message is open. On the way out, a key from
 * MaskKeys::next goes into appendFrame, which adds the frame behind whatever the buffer already
 * holds. MaskKeys alone keeps state between calls; the other functions work from their arguments.
 */
#include "ws/frame.hpp"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base64.hpp"
#include "base/mask.hpp"
#include "base/utf8.hpp"

namespace ravesk::ws::detail {

// `need` grows in two stages, since the second byte decides how long the header is. With a second
// byte of 0xFE (masked, length code 126) it goes from 2 to 2 + 2 + 4 = 8.
std::optional<FrameHeader> parseHeader(std::string_view data, std::size_t& need) {
  need = 2;
  if (data.size() < need) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  const auto b1 = static_cast<std::uint8_t>(data[1]);
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = b0 & 0x70;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7f;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  need = 2 + extra + (h.masked ? 4 : 0);
  if (data.size() < need) return std::nullopt;
  if (extra == 0) {
    h.length = len7;
  } else {
    // Network byte order: 0x01 0x00 gives 256. The cast to unsigned keeps a byte of 0x80 or more
    // from sign-extending over the bits already gathered.
    for (std::size_t i = 0; i < extra; ++i)
      h.length = (h.length << 8) | static_cast<std::uint8_t>(data[2 + i]);
  }
  if (h.masked) std::memcpy(h.mask.data(), data.data() + 2 + extra, 4);
  h.size = need;
  return h;
}

// Gathers every broken rule rather than stopping at the first: a ping with FIN clear and 126 bytes
// yields both control frame messages.
std::string violations(const FrameHeader& h, bool continuationDue) {
  std::string out;
  const auto add = [&out](std::string_view v) {
    if (!out.empty()) out += ", ";
    out += v;
  };
  if (h.rsv & 0x40) add("reserved bit RSV1 set");
  if (h.rsv & 0x20) add("reserved bit RSV2 set");
  if (h.rsv & 0x10) add("reserved bit RSV3 set");
  switch (static_cast<Opcode>(h.opcode)) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      // Control frames may arrive between the fragments of a message, so this case ignores
      // `continuationDue`.
      if (h.length > kMaxControlPayload) add("control frame longer than 125 bytes");
      if (!h.fin) add("fragmented control frame");
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (continuationDue) add("new data frame while a continuation frame is due");
      break;
    case Opcode::Continuation:
      if (!continuationDue) add("continuation frame without a message to continue");
      break;
    default: add("unknown opcode " + std::to_string(h.opcode));
  }
  if (h.masked) add("masked frame from server");
  // RFC 6455 requires the top bit of a 64-bit length to be zero.
  if (h.length >> 63) add("payload length out of range");
  return out;
}

std::array<std::uint8_t, 4> MaskKeys::next() {
  // `used_` starts at kKeys, so the very first call fills the buffer.
  if (used_ == kKeys) {
    std::size_t got = 0;
    while (got < buf_.size()) {
      // getrandom may deliver fewer bytes than asked for, so the loop carries on behind those it
      // has.
      const ssize_t n = ::getrandom(buf_.data() + got, buf_.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // no randomness, no masking keys: nothing sensible to go on with
      }
      got += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), buf_.data() + 4 * used_++, 4);
  return key;
}

void appendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::array<std::uint8_t, 4>& key) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)));
  const std::size_t n = payload.size();
  // Each size takes the shortest length form, with 0x80 as the mask bit: 125 bytes give 0xFD, 126
  // bytes give 0xFE 0x00 0x7E.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((std::uint64_t{n} >> shift) & 0xff));
  }
  out.append(reinterpret_cast<const char*>(key.data()), 4);
  // An offset, not a pointer, because the append may reallocate. Masking starts here, leaving the
  // header, the key and earlier frames in `out` untouched. `payload` must not point into `out` for
  // the same reason.
  const std::size_t at = out.size();
  out.append(payload);
  (void)mask::apply(out.data() + at, n, key);
}

bool validReceivedCloseCode(int code) {
  // 1005, 1006 and 1015 fall in the gaps: they describe a close locally and never travel in a
  // frame. closeWords still names them for error texts.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

namespace {

// An empty result makes closeErrorText drop the parentheses: 1012 reads "websocket: close 1012".
std::string_view closeWords(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return {};
  }
}

}  // namespace

std::string closeErrorText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (const auto words = closeWords(code); !words.empty()) {
    out += " (";
    out += words;
    out += ")";
  }
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  // The code takes 2 of the 125 bytes, leaving 123 for the reason; substr returns a shorter one
  // whole.
  out.append(reason.substr(0, kMaxControlPayload - 2));
  return out;
}

bool isValidUtf8(std::string_view s) { return utf8::isValid(s); }

// The key is hashed as the text it is, not base64-decoded first. The 20 raw digest bytes may
// include zeros, hence the explicit length; they encode to 28 characters.
std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace ravesk::ws::detail
