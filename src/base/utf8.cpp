/*
 * Validates and repairs UTF-8 by stepping from sequence to sequence with `sequenceLength`, where 0
 * marks a bad byte.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ravesk::utf8 {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

bool isValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the slower check below then takes
      // one sequence before this loop tries again.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto n = sequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (isValid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto n = sequenceLength(s.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      // One byte at a time, so a truncated E2 82 yields two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ravesk::utf8
