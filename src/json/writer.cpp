/*
 * Appends JSON text straight to the caller's string, with one flag per open container as the only
 * record of nesting. Each key and value first passes through beforeValue, which decides on the
 * comma and the line break; a key then sets afterKey_ so that its own value gets neither. Nothing
 * checks the order of calls: every end must match its begin, and inside an object each value must
 * follow a key.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace ravesk::json {

void Writer::newline() {
  out_.push_back('\n');
  // The depth is the number of open containers, so the end methods pop first: with an indent of 2,
  // the brace closing a second-level object gets 2 blanks, its members 4.
  out_.append(empty_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no container, hence no comma and no line break before it.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (indent_ > 0) newline();
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::endObject() {
  // Read before the pop, since an empty container closes on the same line, as {} or [].
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ > 0 && !wasEmpty) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::endArray() {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ > 0 && !wasEmpty) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::string(std::string_view value) {
  beforeValue();
  appendString(out_, value);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::base64(std::string_view bytes) {
  beforeValue();
  out_.push_back('"');
  if (drain_) {
    // In slices of whole 3-byte groups, whose base64 forms join into that of all the bytes.
    const std::size_t slice = std::max<std::size_t>(3, drainAt_ / 4 * 3);
    // With drainAt_ at 4096 a slice is 3072 bytes, giving 4096 characters. The strict comparison
    // leaves the last slice to the append after the loop, the one place where padding can arise.
    while (bytes.size() > slice) {
      base64::append(out_, bytes.substr(0, slice));
      bytes.remove_prefix(slice);
      if (out_.size() > drainAt_) drain_(out_);
    }
  }
  base64::append(out_, bytes);
  out_.push_back('"');
}

void Writer::drainAt(std::size_t at, std::function<void(std::string&)> drain) {
  drainAt_ = at;
  drain_ = std::move(drain);
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes below 0x80 that are written as they stand.
  static constexpr auto kSafe = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
  }();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      // Flushes the unchanged bytes before the escape; run then restarts just after the escaped
      // byte.
      out.append(s.data() + run, i - run);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    const auto n = utf8::sequenceLength(s.substr(i), &cp);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      // Moves on by one byte only, so a valid sequence starting right after a bad byte is still
      // recognised.
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + run, i - run);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += n;
      continue;
    }
    i += n;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace ravesk::json
