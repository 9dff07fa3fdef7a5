/*
 * Reads JSON text into caller-supplied targets and writes JSON text, with the UTF-8 repair and
 * base64 coding both need. On reading, `read` runs Boost.JSON's event parser over the text; its
 * handler asks the enclosing target for the target of each member or element, announces the value
 * with `begin`, then passes on its content. No document tree is built, and a value without a
 * target is skipped. A target's failure stops the parse and comes back with the path of keys that
 * led to it. On writing, `Writer` appends straight to its output and places commas and line breaks
 * from a stack of open containers.
 */
#include "platform/json.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstring>

namespace ravesk::json {

namespace {

// These texts complete the "cannot decode ... into ..." message of `typeError`, hence the
// articles: "cannot decode a number into a string". The return after the switch covers a value
// outside the enumerators.
std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not start
// one. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8Sequence(std::string_view s, char32_t* cp = nullptr) {
  // `s` must not be empty, since its first byte is read unchecked. Later bytes are read only after
  // `cont` has checked the bounds, so a sequence cut off by the end of `s` yields 0. `cp` is
  // written only on success.
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms; 80 to BF are continuation
  // bytes and fall through to the final 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    if (cp) *cp = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return 0;  // surrogate
    // For example E2 84 AA gives 0x2000 | 0x100 | 0x2A = U+212A.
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

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      // `memcpy` allows a load from an unaligned address. The mask tests the top bit of each of
      // the eight bytes, so byte order does not matter; a set bit hands over to the sequence check
      // below, which advances by one sequence before this loop is tried again.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto n = utf8Sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Folds ASCII letters and the two non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k,
// LATIN SMALL LETTER LONG S to s), so that keys compare as they would under Unicode simple folding.
bool equalFold(std::string_view a, std::string_view key) {
  // Two indexes are needed because a folded letter takes two or three bytes in `a` but one in
  // `key`: "to\xE2\x84\xAAen" equals "token". Only `a` gets this treatment; non-ASCII bytes in
  // `key` match just the same bytes.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < key.size()) {
    const auto c = static_cast<unsigned char>(a[i]);
    const auto k = static_cast<unsigned char>(key[j]);
    if (c < 0x80) {
      const auto lc = (c >= 'A' && c <= 'Z') ? c + 32 : c;
      const auto lk = (k >= 'A' && k <= 'Z') ? k + 32 : k;
      if (lc != lk) return false;
      ++i;
      ++j;
      continue;
    }
    if (a.substr(i, 3) == "\xE2\x84\xAA" && (k == 'k' || k == 'K')) {
      i += 3;
      ++j;
      continue;
    }
    if (a.substr(i, 2) == "\xC5\xBF" && (k == 's' || k == 'S')) {
      i += 2;
      ++j;
      continue;
    }
    if (c != k) return false;
    ++i;
    ++j;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == key.size();
}

// Drives the targets from the parser's events; unknown values are skipped by counting depth.
struct Handler {
  // Boost.JSON requires these four limits of a handler; the largest `size_t` means that none of
  // them restricts the input.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  // One open container that is being read, not skipped. The target is a plain pointer, so the
  // object must stay in place until its `end`; a parent may reuse the storage of a child target
  // only when asked for the next one.
  struct Frame {
    Target* target;
    bool isArray;
    std::size_t keyDepth;  // size of `path` when the frame was opened
  };

  Target* root;
  bool rootUsed = false;
  std::vector<Frame> stack;
  std::size_t skip = 0;  // depth of the skipped container we are in, 0 when not skipping
  Target* memberTarget = nullptr;
  Target* stringTarget = nullptr;
  bool inString = false;
  bool skipString = false;
  std::string key;
  std::vector<std::string> path;  // keys that lead to the current value, for error texts
  std::optional<Error> error;

  // Wraps the failure of a target with where it happened.
  bool failed(Error e, boost::system::error_code& ec) {
    // Joins the keys with dots, so a failure at the 1 in {"a":{"b":1}} reads as field "a.b". Array
    // positions are not part of the path, and a failure at the root is passed on without a prefix.
    std::string where;
    for (const auto& p : path) {
      if (!where.empty()) where += '.';
      where += p;
    }
    error = where.empty() ? std::move(e) : Error::wrap("field \"" + where + "\"", std::move(e));
    // The parser needs an error code set when a callback returns false. This one serves only as a
    // stop signal; `read` looks at `error` first and reports that instead.
    ec = boost::json::error::exception;
    return false;
  }

  // The target of the value that starts now; nullptr to skip it.
  Target* next() {
    if (stack.empty()) {
      if (rootUsed) return nullptr;
      rootUsed = true;
      return root;
    }
    const auto& top = stack.back();
    if (top.isArray) return top.target->element();
    // Cleared on use, so that the target chosen by `on_key` serves exactly one value.
    auto* t = memberTarget;
    memberTarget = nullptr;
    return t;
  }

  // Leaves `t` null when the value is to be skipped, which is still a success; callers must test
  // `t` before passing content on. A wrong kind is refused here, by the target's `begin`.
  bool beginScalar(Kind kind, Target*& t, boost::system::error_code& ec) {
    t = nullptr;
    if (skip > 0) return true;
    t = next();
    if (!t) return true;
    if (auto st = t->begin(kind); !st) return failed(std::move(st.error()), ec);
    return true;
  }

  // To be called once after every value that is not inside a skipped container. In {"a":{"b":1}}
  // the inner frame opens with `keyDepth` 1; after the 1 the path has two keys, so "b" goes. When
  // the inner object closes, the root frame with depth 0 is on top again and "a" goes. Array
  // elements have no key, so nothing is removed for them.
  void afterValue() {
    // A member's value is done: its key leaves the path.
    if (!stack.empty() && !stack.back().isArray && path.size() > stack.back().keyDepth) {
      path.pop_back();
    }
  }

  bool beginContainer(Kind kind, boost::system::error_code& ec) {
    if (skip > 0) {
      ++skip;
      return true;
    }
    Target* t = next();
    if (!t) {
      // Counts this container itself; nested ones add to it in the branch above. Until the count
      // is back at 0 no target is asked for anything and no key enters the path.
      skip = 1;
      return true;
    }
    if (auto st = t->begin(kind); !st) return failed(std::move(st.error()), ec);
    stack.push_back({t, kind == Kind::Array, path.size()});
    return true;
  }

  bool endContainer(boost::system::error_code& ec) {
    if (skip > 0) {
      --skip;
      // The skipped container was itself a value, and its key was put on the path before skipping
      // began.
      if (skip == 0) afterValue();
      return true;
    }
    // The frame goes before `afterValue`, which must see the parent's frame, while the key stays
    // on the path until `end` has succeeded, so that its failure names the right field.
    Target* t = stack.back().target;
    stack.pop_back();
    if (auto st = t->end(); !st) return failed(std::move(st.error()), ec);
    afterValue();
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return beginContainer(Kind::Array, ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return endContainer(ec); }
  bool on_object_begin(boost::system::error_code& ec) { return beginContainer(Kind::Object, ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return endContainer(ec); }

  // The parser may deliver a string in several pieces, the final one through `on_string`.
  // `inString` makes sure `begin` is called once, at the first piece. Empty pieces are not passed
  // on, but `stringEnd` is still called, so "" reaches the target as `begin` followed directly by
  // `stringEnd`.
  bool stringPiece(std::string_view s, bool last, boost::system::error_code& ec) {
    if (!inString) {
      inString = true;
      Target* t = nullptr;
      if (!beginScalar(Kind::String, t, ec)) return false;
      stringTarget = t;
    }
    if (stringTarget && !s.empty()) {
      if (auto st = stringTarget->stringPart(s); !st) return failed(std::move(st.error()), ec);
    }
    if (last) {
      inString = false;
      if (stringTarget) {
        Target* t = stringTarget;
        stringTarget = nullptr;
        if (auto st = t->stringEnd(); !st) return failed(std::move(st.error()), ec);
      }
      if (skip == 0) afterValue();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return stringPiece({s.data(), s.size()}, false, ec);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return stringPiece({s.data(), s.size()}, true, ec);
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    if (skip == 0) {
      // The target gets the key's raw bytes, as a view that is valid only during the call because
      // `key` is cleared below. The path takes a repaired copy, which keeps error texts valid
      // UTF-8.
      memberTarget = stack.back().target->member(key);
      path.push_back(toValidUtf8(key));
    }
    key.clear();
    return true;
  }

  // `v` is empty for a number that does not come as a signed 64-bit integer; whether that is an
  // error is up to the target.
  bool number(std::optional<std::int64_t> v, boost::system::error_code& ec) {
    Target* t = nullptr;
    if (!beginScalar(Kind::Number, t, ec)) return false;
    if (t) {
      if (auto st = t->number(v); !st) return failed(std::move(st.error()), ec);
    }
    if (skip == 0) afterValue();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    return number(i, ec);
  }
  // Reached for integers above the signed range, from 9223372036854775808 on.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return number(std::nullopt, ec);
  }
  // Any number written with a fraction or an exponent comes here, so 1.0 is no integer to the
  // targets either.
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return number(std::nullopt, ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    Target* t = nullptr;
    if (!beginScalar(Kind::Bool, t, ec)) return false;
    if (t) t->boolean(b);
    if (skip == 0) afterValue();
    return true;
  }
  // `begin` with `Kind::Null` is all a target hears of a null: the string, integer and record
  // targets then keep what they hold, while the bytes, list and header map targets clear it.
  bool on_null(boost::system::error_code& ec) {
    Target* t = nullptr;
    if (!beginScalar(Kind::Null, t, ec)) return false;
    if (skip == 0) afterValue();
    return true;
  }
  // The parser demands these callbacks, but `read` does not enable comments in its options, so a
  // comment in the text is a syntax error.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, 'A' to 0 and '/' to 63, and every byte outside the alphabet to
// -1. '=' is among the latter and has to be handled before the lookup.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

// The default accepts and drops the number, for targets whose `begin` takes numbers without using
// their value.
Status Target::number(std::optional<std::int64_t>) { return {}; }

Error typeError(Kind got, std::string_view what) {
  std::string msg = "cannot decode ";
  msg.append(kindName(got)).append(" into ").append(what);
  return Error(std::move(msg));
}

Status StringTarget::begin(Kind kind) {
  if (kind == Kind::Null) return {};
  if (kind != Kind::String) return std::unexpected(typeError(kind, "a string"));
  // Clearing at each start makes the last of several members with the same key win.
  out_.clear();
  return {};
}

Status StringTarget::stringPart(std::string_view s) {
  out_.append(s);
  return {};
}

Status StringTarget::stringEnd() {
  // Checked only once the string is complete, because a piece may end in the middle of a UTF-8
  // sequence and would look invalid by itself.
  if (!isValidUtf8(out_)) out_ = toValidUtf8(out_);
  return {};
}

Status Int64Target::begin(Kind kind) {
  if (kind == Kind::Null) return {};
  if (kind != Kind::Number) return std::unexpected(typeError(kind, "an integer"));
  return {};
}

Status Int64Target::number(std::optional<std::int64_t> value) {
  if (!value) return fail("number is not a 64-bit integer");
  out_ = *value;
  return {};
}

Status BytesTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::String) return std::unexpected(typeError(kind, "a base64 string"));
  out_.clear();
  quad_ = 0;
  have_ = 0;
  padding_ = 0;
  pos_ = 0;
  failed_ = false;
  return {};
}

Status BytesTarget::stringPart(std::string_view s) {
  // A bad character does not fail at once: the rest of the string is ignored and `stringEnd`
  // reports the position recorded. Group, padding and position carry over between calls, so the
  // text may be split anywhere.
  if (failed_) return {};
  // The extra 3 bytes cover characters left over from the previous piece, which can complete a
  // group in this one.
  if (out_.capacity() < out_.size() + s.size() * 3 / 4 + 3) out_.reserve(out_.size() + s.size() * 3 / 4 + 3);
  for (std::size_t i = 0; i < s.size(); ++i, ++pos_) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') continue;  // line breaks inside base64 are tolerated
    if (c == '=') {
      // Padding may only complete a group of two or three characters.
      if (have_ < 2 || have_ + padding_ >= 4) {
        failed_ = true;
        failedAt_ = pos_;
        return {};
      }
      ++padding_;
      if (have_ + padding_ == 4) {
        // Two characters hold 12 bits, of which the upper 8 are the byte; three hold 18, of which
        // the upper 16 are two bytes. "TWE=" collects 79236 before the padding: shifted by 10 that
        // is 77, 'M', and shifted by 2 its low byte is 97, 'a'.
        if (have_ == 2) {
          out_.push_back(static_cast<char>(quad_ >> 4));
        } else {
          out_.push_back(static_cast<char>(quad_ >> 10));
          out_.push_back(static_cast<char>((quad_ >> 2) & 0xFF));
        }
        have_ = 4;  // group closed: nothing may follow
      }
      continue;
    }
    const auto v = kBase64Values[c];
    if (v < 0 || padding_ > 0 || have_ == 4) {
      failed_ = true;
      failedAt_ = pos_;
      return {};
    }
    quad_ = (quad_ << 6) | static_cast<std::uint32_t>(v);
    if (++have_ == 4) {
      out_.push_back(static_cast<char>(quad_ >> 16));
      out_.push_back(static_cast<char>((quad_ >> 8) & 0xFF));
      out_.push_back(static_cast<char>(quad_ & 0xFF));
      quad_ = 0;
      have_ = 0;
    }
  }
  return {};
}

Status BytesTarget::stringEnd() {
  // The text may end only between groups or after a completed padding; "TQ" and "TQ=" both fail,
  // at a position equal to the length of the text.
  if (!failed_ && have_ != 0 && !(have_ == 4 && padding_ > 0)) {
    failed_ = true;
    failedAt_ = pos_;
  }
  if (failed_) {
    // No partly decoded bytes are left behind on failure.
    out_.clear();
    return fail("illegal base64 data at input byte " + std::to_string(failedAt_));
  }
  return {};
}

Status StringListTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::Array) return std::unexpected(typeError(kind, "an array of strings"));
  out_.clear();
  return {};
}

Target* StringListTarget::element() {
  // The previous element's target refers to a string inside `out_`, which may move when the list
  // grows, so it is dropped first. The new element starts out empty and stays so if the value is
  // null.
  current_.reset();
  current_.emplace(out_.emplace_back());
  return &*current_;
}

Status HeaderMapTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::Object) return std::unexpected(typeError(kind, "a header map"));
  // Existing entries are kept, so an object adds to the map, unlike a null, which empties it.
  return {};
}

Target* HeaderMapTarget::member(std::string_view key) {
  current_.reset();
  auto& values = out_[toValidUtf8(key)];
  // A key that comes again replaces the earlier values instead of adding to them.
  values.clear();
  current_.emplace(values);
  return &*current_;
}

std::optional<std::size_t> matchKey(std::span<const std::string_view> keys, std::string_view name) {
  // An exact match anywhere wins over a folded one: with keys "id" and "ID", the name "ID" gives
  // 1, although folding alone would stop at 0.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(name, keys[i])) return i;
  }
  return std::nullopt;
}

Status RecordTarget::begin(Kind kind) {
  if (kind == Kind::Null || kind == Kind::Object) return {};
  return std::unexpected(typeError(kind, name()));
}

Target* RecordTarget::member(std::string_view key) {
  const auto i = matchKey(keys(), key);
  // A null result makes the handler skip the whole value, so unknown members are no error.
  return i ? field(*i) : nullptr;
}

Status read(std::string_view text, Target& root, Mode mode) {
  std::size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start == text.size()) return fail("unexpected EOF");

  boost::json::parse_options opts;
  // Deep enough for any real document; deeper nesting is refused rather than risking the stack.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // strings are repaired to U+FFFD by their targets
  boost::json::basic_parser<Handler> parser(opts);
  parser.handler().root = &root;
  boost::system::error_code ec;
  // `false` says that no more text follows, so a value cut short is reported as incomplete.
  // Offsets in messages add `start` to count from the beginning of `text`.
  const auto used = parser.write_some(false, text.data() + start, text.size() - start, ec);
  if (parser.handler().error) return fail(std::move(*parser.handler().error));
  if (ec) {
    if (ec == boost::json::error::incomplete) return fail("unexpected EOF");
    return fail("invalid JSON at offset " + std::to_string(start + used) + ": " + ec.message());
  }
  // In the other mode whatever follows the first value is left unread.
  if (mode == Mode::WholeDocument) {
    for (std::size_t i = start + used; i < text.size(); ++i) {
      if (!isJsonSpace(text[i])) {
        return fail("invalid JSON at offset " + std::to_string(i) + ": text after the value");
      }
    }
  }
  return {};
}

// The indentation follows the number of open containers. The end methods therefore pop before
// calling this, which puts the closing bracket at the level of the line that opened it.
void Writer::newline() {
  out_.push_back('\n');
  out_.append(empty_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Must run before anything is written for a value or key. A value right after its key needs no
// separator, as the key has already written it. Otherwise the top of `empty_` tells whether a
// comma is due: the integers 1 and 2 in an array give [1,2] without indentation. At the top level
// nothing is added.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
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
  // Needs an open container. One without content closes on the same line, as {}.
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
  char buf[24];
  // The longest value, -9223372036854775808, has 20 characters, so the buffer always suffices and
  // `ec` needs no check.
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
  // Base64 text contains nothing that JSON must escape, so it bypasses `appendString`.
  out_.push_back('"');
  appendBase64(out_, bytes);
  out_.push_back('"');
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
  // Unchanged bytes are copied in one go when something needs escaping or the end is reached. Each
  // branch that writes an escape must therefore flush the run first and set `run` past the bytes
  // it replaced.
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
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
    const auto n = utf8Sequence(s.substr(i), &cp);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      // One escape per bad byte, then scanning resumes at the very next byte, the same rule as in
      // `toValidUtf8`.
      out.append("\\ufffd");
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

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto n = utf8Sequence(s.substr(i));
    if (n == 0) {
      // Skipping a single byte keeps any valid text that follows: E2 82 followed by 'a' becomes
      // two replacement characters and the 'a'.
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  const auto start = out.size();
  // Every started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8.
  // `bytes` must not point into `out`, whose storage may move here.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kBase64Chars[v >> 18];
    *o++ = kBase64Chars[(v >> 12) & 63];
    *o++ = kBase64Chars[(v >> 6) & 63];
    *o++ = kBase64Chars[v & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: "Ma" gives 0x4D6100 and thus "TWE=", while a single
    // byte ends in "==".
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
    *o++ = kBase64Chars[v >> 18];
    *o++ = kBase64Chars[(v >> 12) & 63];
    *o++ = rest == 2 ? kBase64Chars[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  BytesTarget t(out);
  (void)t.begin(Kind::String);
  (void)t.stringPart(text);
  // The two results dropped above cannot be failures, since the kind is a string and `stringPart`
  // only records bad input; any error surfaces here.
  if (auto st = t.stringEnd(); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace ravesk::json
