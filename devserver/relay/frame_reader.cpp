#include "devserver/relay/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/mask.hpp"
#include "base/utf8.hpp"

namespace ravesk::devserver {

namespace {

constexpr int kProtocolError = 1002;
constexpr int kBadPayload = 1007;

// The bytes a UTF-8 sequence takes by its first byte; 0 for a byte no sequence starts with.
std::size_t leadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `s`, shorter than the sequence its first byte starts, can still become a valid one: a
// text's fault is found at the same byte however the text is cut into parts.
bool validStart(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  if (s.size() < 2) return true;
  const auto b1 = static_cast<unsigned char>(s[1]);
  return !((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
           (b0 == 0xF4 && b1 > 0x8F));
}

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

}  // namespace

FrameReader::Event FrameReader::fail(int code, std::string why) {
  failed_ = true;
  Event e;
  e.kind = Event::Kind::Failure;
  e.code = code;
  e.why = std::move(why);
  return e;
}

// Checks the next part of a text message (`ascii`: all of it is ASCII), whose sequences may be cut
// anywhere between parts.
bool FrameReader::utf8(std::string_view part, bool last, bool ascii) {
  if (ascii && carry_.empty()) return true;
  if (!carry_.empty()) {
    const auto need = leadLength(static_cast<unsigned char>(carry_[0]));
    const auto take = std::min(need - carry_.size(), part.size());
    carry_.append(part.substr(0, take));
    part.remove_prefix(take);
    if (carry_.size() < need) return !last && validStart(carry_);
    if (!utf8::isValid(carry_)) return false;
    carry_.clear();
  }
  // A sequence begun in the last three bytes and not ended there waits for the next part.
  std::size_t cut = part.size();
  for (std::size_t back = 1; back <= 3 && back <= part.size(); ++back) {
    const auto c = static_cast<unsigned char>(part[part.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (leadLength(c) > back) cut = part.size() - back;
    break;
  }
  if (!utf8::isValid(part.substr(0, cut))) return false;
  carry_.assign(part.substr(cut));
  return carry_.empty() || (!last && validStart(carry_));
}

// A frame's header as it came: 2 bytes, the length's 2 or 8 more, the mask key's 4.
struct FrameReader::Header {
  bool fin = false;
  bool reserved = false;  // one of the three reserved bits is set
  bool masked = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::size_t size = 0;  // the bytes the header takes
  std::array<std::uint8_t, 4> key{};
};

FrameReader::Event FrameReader::next(char*& in, std::size_t& size) {
  if (failed_) return {};
  if (pendingEnd_) {
    pendingEnd_ = false;
    inMessage_ = false;
    Event e;
    e.kind = Event::Kind::End;
    return e;
  }
  if (inFrame_) return payload(in, size);
  const auto header = readHeader(in, size);
  if (!header) return {};
  if (auto refused = check(*header)) return std::move(*refused);
  if ((header->opcode & 0x08) != 0) return control(in, size, *header);
  in += header->size;
  size -= header->size;
  key_ = header->key;
  keyAt_ = 0;
  remain_ = header->length;
  finalFrame_ = header->fin;
  inFrame_ = true;
  if (header->opcode != 0x0) {
    inMessage_ = true;
    text_ = header->opcode == 0x1;
    first_ = true;
    carry_.clear();
  }
  return next(in, size);
}

// The next part of the data frame under way, unmasked in place.
FrameReader::Event FrameReader::payload(char*& in, std::size_t& size) {
  if (remain_ > 0 && size == 0) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, size));
  const bool ascii = mask::apply(in, n, key_, keyAt_);
  keyAt_ = (keyAt_ + n) % 4;
  Event e;
  e.kind = Event::Kind::Data;
  e.bytes = std::string_view(in, n);
  e.first = first_;
  first_ = false;
  in += n;
  size -= n;
  remain_ -= n;
  const bool last = remain_ == 0 && finalFrame_;
  if (remain_ == 0) inFrame_ = false;
  if (text_ && !utf8(e.bytes, last, ascii)) return fail(kBadPayload, "invalid UTF-8 in a text message");
  pendingEnd_ = last;
  return e;
}

// The header at the front of `in`; nullopt while it is not whole.
std::optional<FrameReader::Header> FrameReader::readHeader(const char* in, std::size_t size) {
  if (size < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  Header h;
  h.fin = (b0 & 0x80) != 0;
  h.reserved = (b0 & 0x70) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7f;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + extra + (h.masked ? 4 : 0);
  if (size < h.size) return std::nullopt;
  h.length = len7;
  if (extra > 0) {
    h.length = 0;
    for (std::size_t i = 0; i < extra; ++i) h.length = (h.length << 8) | static_cast<std::uint8_t>(in[2 + i]);
  }
  if (h.masked) std::memcpy(h.key.data(), in + 2 + extra, 4);
  return h;
}

// The failure that a frame with header `h` is, here; nullopt when it may come.
std::optional<FrameReader::Event> FrameReader::check(const Header& h) {
  if (h.reserved) return fail(kProtocolError, "reserved bits set");
  switch (h.opcode) {
    case 0x0:
      if (!inMessage_) return fail(kProtocolError, "continuation frame without a message to continue");
      break;
    case 0x1:
    case 0x2:
      if (inMessage_) return fail(kProtocolError, "new message while a continuation frame is due");
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      if (h.length > 125 || !h.fin)
        return fail(kProtocolError, "control frame fragmented or longer than 125 bytes");
      break;
    default: return fail(kProtocolError, "unknown opcode " + std::to_string(h.opcode));
  }
  if (!h.masked) return fail(kProtocolError, "unmasked frame from a client");
  if ((h.length >> 63) != 0) return fail(kProtocolError, "payload length out of range");
  return std::nullopt;
}

// A control frame, taken whole once all of it is at hand (control frames are small).
FrameReader::Event FrameReader::control(char*& in, std::size_t& size, const Header& h) {
  if (size < h.size + h.length) return {};
  char* payload = in + h.size;
  const auto n = static_cast<std::size_t>(h.length);
  (void)mask::apply(payload, n, h.key);
  in += h.size + n;
  size -= h.size + n;
  Event e;
  e.bytes = std::string_view(payload, n);
  if (h.opcode == 0x9) {
    e.kind = Event::Kind::Ping;
  } else if (h.opcode == 0xA) {
    e.kind = Event::Kind::Pong;
  } else {
    e.kind = Event::Kind::Close;
    if (n == 1) return fail(kProtocolError, "close frame of one byte");
    if (n >= 2) {
      e.code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
      if (!validCloseCode(e.code))
        return fail(kProtocolError, "invalid close code " + std::to_string(e.code));
      e.bytes.remove_prefix(2);
      if (!utf8::isValid(e.bytes)) return fail(kBadPayload, "invalid UTF-8 in a close reason");
    }
  }
  return e;
}

}  // namespace ravesk::devserver
