#pragma once

// Reading JSON into targets (json/targets.hpp) with the program's rules: see there for how members
// bind to fields.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::json {

class Target;
struct BytesCap;

enum class Mode {
  FirstValue,     ///< read the first value; what follows is never looked at
  WholeDocument,  ///< only white space may surround the value
};

/// Parses `text` and binds its value into `root`. Errors read "unexpected EOF" for input that holds
/// no value, "invalid JSON at offset N: <reason>" for syntax errors, and "<where>: <reason>" for
/// values that do not fit their field.
[[nodiscard]] Result<void> read(std::string_view text, Target& root, Mode mode);

/// Reads the first JSON value of a text that arrives in parts, binding it into `root` as the parts
/// come, with the results and errors of `read(text, root, Mode::FirstValue)` on the whole text.
class StreamReader {
 public:
  explicit StreamReader(Target& root);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  /// The next part of the text. Fails at the first error, and from then on; text after the
  /// complete value is not looked at.
  [[nodiscard]] Result<void> feed(std::string_view part);
  /// The end of the text: fails when it holds no complete value.
  [[nodiscard]] Result<void> finish();
  /// A bound on the bytes of text still to come from here on, when the caller knows one: a large
  /// string value then gets its room at once (see `Target::textBound`).
  void textBound(std::size_t bytes);
  /// Every bytes field read from here on keeps at most `cap.limit` decoded bytes (see `BytesCap`);
  /// `cap` must outlive the reading.
  void capBytes(BytesCap& cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The index of the key that `name` matches: exact match first, else without regard to case (ASCII
/// letters, and KELVIN SIGN and LONG S, which fold to k and s).
[[nodiscard]] std::optional<std::size_t> matchKey(std::span<const std::string_view> keys,
                                                  std::string_view name);

}  // namespace ravesk::json
