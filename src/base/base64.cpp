#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ravesk::base64 {

namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kChars[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// The two characters of each 12-bit value, in memory order, so that three input bytes become two
// look-ups and one 4-byte store.
constexpr std::array<std::uint16_t, 4096> kPairs = [] {
  std::array<std::uint16_t, 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    const auto hi = static_cast<unsigned char>(kChars[v >> 6]);
    const auto lo = static_cast<unsigned char>(kChars[v & 63]);
    // Stored so that a little- or big-endian 16-bit load puts `hi` first in memory.
    if constexpr (std::endian::native == std::endian::little) {
      t[v] = static_cast<std::uint16_t>(hi | (lo << 8));
    } else {
      t[v] = static_cast<std::uint16_t>((hi << 8) | lo);
    }
  }
  return t;
}();

// Set in a decoded quad when one of its characters is outside the alphabet (padding and line
// breaks included): 24 bits of data never reach it.
constexpr std::uint32_t kBad = 0x01000000;

// The value of a character at each of the four places of a quad, already shifted into place, or
// kBad; OR-ing the four gives the 24 bits of the quad and flags a stranger in one test.
constexpr auto kQuadTable(int place) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto v = kValues[static_cast<std::size_t>(c)];
    t[static_cast<std::size_t>(c)] = v < 0 ? kBad : static_cast<std::uint32_t>(v) << (18 - 6 * place);
  }
  return t;
}
constexpr auto kQuad0 = kQuadTable(0);
constexpr auto kQuad1 = kQuadTable(1);
constexpr auto kQuad2 = kQuadTable(2);
constexpr auto kQuad3 = kQuadTable(3);

// Stores the three bytes of `v` (24 bits) at `o` in order; writes one byte more, which the next
// store or the final size drops.
inline void store3(char* o, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v << 8);
  } else {
    v <<= 8;
  }
  std::memcpy(o, &v, 4);
}

}  // namespace

void append(std::string& out, std::string_view bytes) {
  const auto start = out.size();
  const auto size = start + (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* o = buf + start;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
      const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
      const std::uint16_t pair[2] = {kPairs[v >> 12], kPairs[v & 0xFFF]};
      std::memcpy(o, pair, 4);
    }
    if (const auto rest = bytes.size() - i; rest > 0) {
      std::uint32_t v = std::uint32_t(p[i]) << 16;
      if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
      *o++ = kChars[v >> 18];
      *o++ = kChars[(v >> 12) & 63];
      *o++ = rest == 2 ? kChars[(v >> 6) & 63] : '=';
      *o++ = '=';
    }
    return size;
  });
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  Decoder d;
  d.feed(text, out);
  if (auto st = d.finish(); !st) return fail(std::move(st.error()));
  return out;
}

void Decoder::feed(std::string_view s, std::string& out) {
  if (failed_ || s.empty()) return;
  const auto start = out.size();
  // Every four characters, carried ones included, give at most three bytes; one byte of slack
  // lets each quad be stored as four.
  const auto bound = start + (static_cast<std::size_t>(have_ + padding_) + s.size()) / 4 * 3 + 1;
  out.resize_and_overwrite(bound, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(run(s, buf + start) - buf);
  });
}

char* Decoder::run(std::string_view s, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (have_ == 0 && padding_ == 0) {
      // At a quad boundary: whole quads of alphabet characters in bulk. A quad holding anything
      // else (padding, a line break, a wrong character) is left to the exact path below.
      const std::size_t from = i;
      for (; i + 4 <= n; i += 4, o += 3) {
        const auto v = kQuad0[p[i]] | kQuad1[p[i + 1]] | kQuad2[p[i + 2]] | kQuad3[p[i + 3]];
        if (v & kBad) break;
        store3(o, v);
      }
      pos_ += i - from;
      if (i == n) break;
    }
    if (!step(p[i], o)) return o;
    ++i;
    ++pos_;
  }
  return o;
}

bool Decoder::step(unsigned char c, char*& o) {
  if (c == '\r' || c == '\n') return true;  // line breaks inside base64 are tolerated
  if (c == '=') {
    // Padding may only complete a group of two or three characters.
    if (have_ < 2 || have_ + padding_ >= 4) {
      failed_ = true;
      failedAt_ = pos_;
      return false;
    }
    ++padding_;
    if (have_ + padding_ == 4) {
      if (have_ == 2) {
        *o++ = static_cast<char>(quad_ >> 4);
      } else {
        *o++ = static_cast<char>(quad_ >> 10);
        *o++ = static_cast<char>((quad_ >> 2) & 0xFF);
      }
      have_ = 4;  // group closed: nothing may follow
    }
    return true;
  }
  const auto v = kValues[c];
  if (v < 0 || padding_ > 0 || have_ == 4) {
    failed_ = true;
    failedAt_ = pos_;
    return false;
  }
  quad_ = (quad_ << 6) | static_cast<std::uint32_t>(v);
  if (++have_ == 4) {
    *o++ = static_cast<char>(quad_ >> 16);
    *o++ = static_cast<char>((quad_ >> 8) & 0xFF);
    *o++ = static_cast<char>(quad_ & 0xFF);
    quad_ = 0;
    have_ = 0;
  }
  return true;
}

Result<void> Decoder::finish() {
  if (!failed_ && have_ != 0 && !(have_ == 4 && padding_ > 0)) {
    failed_ = true;
    failedAt_ = pos_;
  }
  if (failed_) return fail("illegal base64 data at input byte " + std::to_string(failedAt_));
  return {};
}

}  // namespace ravesk::base64
