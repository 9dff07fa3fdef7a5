#pragma once

// Writing JSON text. Strings are escaped so that the output is safe to embed in HTML (<, >, & as \u
// escapes), U+2028 and U+2029 are written escaped, and each byte that is not valid UTF-8 becomes
// \ufffd; bytes are written as standard padded base64 strings.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ravesk::json {

/// Builds JSON text into a string. With `indent` > 0 it writes one member or element per line,
/// indented by that many blanks per level; with 0 it writes compact JSON.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  /// A string of the standard padded base64 form of `bytes`.
  void base64(std::string_view bytes);

  /// Lets the text be taken away while a long value is written: whenever the output has grown
  /// past `at` bytes inside one, `drain(out)` is called, which may remove a prefix of the output.
  void drainAt(std::size_t at, std::function<void(std::string&)> drain);

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  int indent_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
  std::size_t drainAt_ = 0;
  std::function<void(std::string&)> drain_;
};

/// Appends `s` as a JSON string literal (quotes included) with the escaping rules above.
void appendString(std::string& out, std::string_view s);

}  // namespace ravesk::json
