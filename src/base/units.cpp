/*
 * Reads numbers with a unit suffix and writes durations back. Both suffix parsers strip the unit,
 * leave the digits to `parseNumber`, and scale only after checking against one shared ceiling.
 */
#include "base/units.hpp"

#include <charconv>

namespace ravesk::units {

namespace {

// 2^40, counted in milliseconds for durations and in bytes for sizes.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 40;

}  // namespace

Result<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // `ec` catches a value past 64 bits, and `ptr` short of the end catches trailing characters such
  // as the "x" of "12x".
  if (text.empty() || ec != std::errc() || ptr != end)
    return fail("not a number: \"" + std::string(text) + "\"");
  return value;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::uint64_t scale = 1000;
  // "ms" has to be tried before "s": "500ms" ends in both, and losing only the "s" would leave
  // "500m".
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60'000;
    text.remove_suffix(1);
  }
  auto n = parseNumber(text);
  if (!n) return fail(std::move(n.error()));
  // Dividing the ceiling instead of multiplying first keeps the product from overflowing.
  if (*n > kMaxMagnitude / scale) return fail("too large");
  return std::chrono::milliseconds(*n * scale);
}

std::string formatDuration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

Result<std::uint64_t> parseSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      default: break;
    }
    // A lone "K" leaves an empty text, which `parseNumber` refuses.
    if (shift != 0) text.remove_suffix(1);
  }
  auto n = parseNumber(text);
  if (!n) return fail(std::move(n.error()));
  // The shift binds before the comparison: for G the bound is 2^40 >> 30 = 1024, so "1024G" passes
  // and "1025G" fails.
  if (*n > kMaxMagnitude >> shift) return fail("too large");
  return *n << shift;
}

}  // namespace ravesk::units
