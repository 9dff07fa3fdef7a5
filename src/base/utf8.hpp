#pragma once

// UTF-8 checks and repair, shared by the JSON reader and writer and the WebSocket client.

#include <cstddef>
#include <string>
#include <string_view>

namespace ravesk::utf8 {

/// The length (1 to 4) of the valid UTF-8 sequence at the start of the non-empty `s`, or 0 when its
/// first byte does not start one. Overlong forms, surrogates and code points above U+10FFFF are
/// invalid. When `cp` is given it receives the code point of a valid sequence.
// Inline: the JSON writer calls it for every non-ASCII character it escapes.
[[nodiscard]] inline std::size_t sequenceLength(std::string_view s, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    if (cp) *cp = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return 0;  // surrogate
    if (cp) *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && at(1) > 0x8F) return 0;  // above U+10FFFF
    if (cp) {
      *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) |
            (at(3) & 0x3F);
    }
    return 4;
  }
  return 0;
}

/// True when all of `s` is valid UTF-8.
[[nodiscard]] bool isValid(std::string_view s);

/// Replaces each byte of `s` that is not part of valid UTF-8 by U+FFFD.
[[nodiscard]] std::string toValidUtf8(std::string_view s);

}  // namespace ravesk::utf8
