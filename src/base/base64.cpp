#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Decodes blocks of 32 alphabet characters into 24 bytes with AVX2: classify each character by its
// nibbles, translate it by its class, then merge the 6-bit values into bytes. Stops before the
// first block that holds any other character, which the scalar paths then take. Each block stores
// 32 bytes, so `o` needs 8 bytes of room beyond the output of the characters. Returns the number
// of characters consumed.
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* p, std::size_t n,
                                                             char*& o) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                         0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                         0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                           19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                        4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);
    const __m256i pairs = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    out = _mm256_shuffle_epi8(out, pack);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
  }
  return i;
}

// Encodes blocks of 24 bytes into 32 characters with AVX2: spread each 3 bytes over 4 lanes, cut
// out the 6-bit values with two multiplies, then translate each value by the offset of its range
// of the alphabet. Reads 28 bytes per block (the 4 beyond it are not used), so it stops while 32
// bytes are left; the scalar path does the rest. Returns the number of bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeBlocksAvx2(const unsigned char* p, std::size_t n,
                                                             char*& o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                          5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its character: A-Z, a-z, 0-9 (indices 2..11), '+', '/'.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65,
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 24, o += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(t1, t3);
    __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

// Read before any decode can run in a static initializer of another file; until then the scalar
// path is taken, which gives the same bytes.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void append(std::string& out, std::string_view bytes) {
  const auto start = out.size();
  const auto size = start + (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* o = buf + start;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kHaveAvx2) i = encodeBlocksAvx2(p, bytes.size(), o);
#endif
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
  // Every four characters, carried ones included, give at most three bytes; slack lets each quad
  // be stored as four bytes and each block of the vector path as 32.
  const auto bound = start + (static_cast<std::size_t>(have_ + padding_) + s.size()) / 4 * 3 + 8;
  out.resize_and_overwrite(
      bound, [&](char* buf, std::size_t) { return static_cast<std::size_t>(run(s, buf + start) - buf); });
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
#if defined(__x86_64__)
      if (kHaveAvx2) i += decodeBlocksAvx2(p + i, n - i, o);
#endif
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
