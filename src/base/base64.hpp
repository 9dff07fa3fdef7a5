#pragma once

// Standard padded base64 (the alphabet with '+' and '/', '=' padding).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::base64 {

/// Appends the base64 form of `bytes` to `out`.
void append(std::string& out, std::string_view bytes);

/// `bytes` in standard padded base64.
[[nodiscard]] inline std::string encode(std::string_view bytes) {
  std::string out;
  append(out, bytes);
  return out;
}

/// The bytes that `text` encodes; line breaks in it are skipped. Fails with "illegal base64 data at
/// input byte N" (N counts the characters of `text` before the first wrong one).
[[nodiscard]] Result<std::string> decode(std::string_view text);

/// Decodes a base64 text that arrives in pieces, appending bytes as each group of four characters
/// completes, so that a large text is never held whole. Any split of the text gives the same bytes
/// and the same error.
class Decoder {
 public:
  /// Decodes the next piece of the text into `out`. After the first wrong character the rest of the
  /// text is ignored; `finish` reports it.
  void feed(std::string_view piece, std::string& out);
  /// The text is complete: fails with "illegal base64 data at input byte N" when it was not valid
  /// base64 (a wrong character, misplaced padding, or an unfinished group).
  [[nodiscard]] Result<void> finish();

 private:
  // Decodes `s` to `o`, which has room for every byte it can give; returns the end of the output.
  char* run(std::string_view s, char* o);
  // Takes one character the exact way; false on the first wrong one.
  bool step(unsigned char c, char*& o);

  std::uint32_t quad_ = 0;
  int have_ = 0;         // characters in `quad_`
  int padding_ = 0;      // '=' seen
  std::size_t pos_ = 0;  // input characters seen, for the error text
  bool failed_ = false;
  std::size_t failedAt_ = 0;
};

}  // namespace ravesk::base64
