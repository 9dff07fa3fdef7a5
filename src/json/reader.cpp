/*
 * Turns the JSON parser's event stream into calls on a tree of targets. Handler keeps a stack of
 * open containers, asks the innermost one for the target of the next value, and sends that value
 * through begin, its content and its end. A value without a target is parsed but dropped. `read`
 * does this for a whole text in one call, while StreamReader keeps the parser between calls to
 * `feed` and needs `finish` to close the text. Both share parseOptions and parseError, so they
 * accept and report alike.
 */
#include "json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/targets.hpp"

namespace ravesk::json {

namespace {

// Folds ASCII letters and the two non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k,
// LATIN SMALL LETTER LONG S to s), so that keys compare as they would under Unicode simple folding.
bool equalFold(std::string_view a, std::string_view key) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < key.size()) {
    const auto c = static_cast<unsigned char>(a[i]);
    const auto k = static_cast<unsigned char>(key[j]);
    if (c < 0x80) {
      if (ascii::toLower(a[i]) != ascii::toLower(key[j])) return false;
      ++i;
      ++j;
      continue;
    }
    // Three bytes of `a` stand against one of `key`, hence two indexes: for a KELVIN SIGN followed
    // by "ey" against "key", i goes to 3 and j to 1, and the rest compares as ASCII.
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
    // Other bytes past ASCII must be equal as they are.
    if (c != k) return false;
    ++i;
    ++j;
  }
  // Both must be used up, or "pathx" would match "path".
  return i == a.size() && j == key.size();
}

// Drives the targets from the parser's events; unknown values are skipped by counting depth.
struct Handler {
  // The largest size_t turns off the parser's own size limits, leaving limits to the targets.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  struct Frame {
    Target* target;
    bool isArray;
    std::size_t keyDepth;  // size of `path` when the frame was opened
  };

  Target* root;
  bool rootUsed = false;
  std::size_t textBound = 0;  // a bound on the text still to come, when known
  BytesCap* bytesCap = nullptr;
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
    std::string where;
    for (const auto& p : path) {
      if (!where.empty()) where += '.';
      where += p;
    }
    error = where.empty() ? std::move(e) : Error::wrap("field \"" + where + "\"", std::move(e));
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
    auto* t = memberTarget;
    memberTarget = nullptr;
    return t;
  }

  // Returns false only when the target refuses the kind. True with a null `t` means the value is
  // skipped, so callers test both.
  bool beginScalar(Kind kind, Target*& t, boost::system::error_code& ec) {
    t = nullptr;
    if (skip > 0) return true;
    t = next();
    if (!t) return true;
    if (auto st = t->begin(kind); !st) return failed(std::move(st.error()), ec);
    return true;
  }

  // Call it once a value is finished and nothing is being skipped. Array elements push no key, so
  // they pop none; the array's own key stays until the array ends.
  void afterValue() {
    // A member's value is done: its key leaves the path.
    if (!stack.empty() && !stack.back().isArray && path.size() > stack.back().keyDepth) {
      path.pop_back();
    }
  }

  bool beginContainer(Kind kind, boost::system::error_code& ec) {
    if (skip > 0) {
      // Containers inside a skipped one are only counted, so that the matching end can be
      // recognised: in a skipped [[1],2] `skip` goes 1, 2, 1, 0.
      ++skip;
      return true;
    }
    Target* t = next();
    if (!t) {
      skip = 1;
      return true;
    }
    if (auto st = t->begin(kind); !st) return failed(std::move(st.error()), ec);
    // `path` already holds this container's own key, so only keys added inside lie above keyDepth.
    // For {"a":{"b":1}} the outer frame has 0 and the inner one 1; after the 1 the path shrinks
    // from two keys to one.
    stack.push_back({t, kind == Kind::Array, path.size()});
    return true;
  }

  bool endContainer(boost::system::error_code& ec) {
    if (skip > 0) {
      --skip;
      // The skipped container was itself a value, so its key has to leave the path too.
      if (skip == 0) afterValue();
      return true;
    }
    Target* t = stack.back().target;
    // The frame goes first, so that afterValue sees the parent and pops this container's key.
    // `end` runs before that pop, so its error still names the field.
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

  // One piece of a string value. The first piece begins the target and the last ends it; an empty
  // string arrives as a single last piece and gets begin and stringEnd without a stringPart.
  bool stringPiece(std::string_view s, bool last, boost::system::error_code& ec) {
    if (!inString) {
      inString = true;
      Target* t = nullptr;
      if (!beginScalar(Kind::String, t, ec)) return false;
      stringTarget = t;
      // The bound and the cap come after begin, because BytesTarget::begin resets both.
      if (t && textBound > 0) t->textBound(textBound);
      if (t && bytesCap != nullptr) t->capBytes(*bytesCap);
    }
    if (stringTarget && !s.empty()) {
      if (auto st = stringTarget->stringPart(s); !st) return failed(std::move(st.error()), ec);
    }
    if (last) {
      inString = false;
      if (stringTarget) {
        Target* t = stringTarget;
        // Cleared before stringEnd so that no later piece can reach a finished target.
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
    // Within a skipped container the key is neither looked up nor added to the path, but it is
    // still cleared below, or it would run into the next key.
    if (skip == 0) {
      memberTarget = stack.back().target->member(key);
      // Unknown keys are pushed as well, since afterValue pops one key for each member whether or
      // not it had a target.
      path.push_back(utf8::toValidUtf8(key));
    }
    key.clear();
    return true;
  }

  // nullopt stands for a number that is not held as an int64, which lets the target decide whether
  // to refuse it.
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
  // The parser reports an integer here only when it is too large for int64.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return number(std::nullopt, ec);
  }
  // Numbers written with a fraction or exponent come here, so 1.0 does not count as an integer.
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
  // The target learns of a null through begin alone; no content or end call follows.
  bool on_null(boost::system::error_code& ec) {
    Target* t = nullptr;
    if (!beginScalar(Kind::Null, t, ec)) return false;
    if (skip == 0) afterValue();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Two passes let an exact match win over an earlier loose one: with keys "Body" and "body", the
// name "body" gives 1, not 0.
std::optional<std::size_t> matchKey(std::span<const std::string_view> keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(name, keys[i])) return i;
  }
  return std::nullopt;
}

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opts;
  // Deep enough for any real document; deeper nesting is refused rather than risking the stack.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // strings are repaired to U+FFFD by their targets
  return opts;
}

// The error of a parse that stopped at `offset` of the whole text with `ec`, or with the
// handler's own error.
Error parseError(Handler& h, const boost::system::error_code& ec, std::size_t offset) {
  // Moves the handler's error out, so it is good for one call per failure; StreamReader keeps its
  // own copy for later calls.
  if (h.error) return std::move(*h.error);
  if (ec == boost::json::error::incomplete) return Error("unexpected EOF");
  return Error("invalid JSON at offset " + std::to_string(offset) + ": " + ec.message());
}

}  // namespace

Result<void> read(std::string_view text, Target& root, Mode mode) {
  std::size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start == text.size()) return fail("unexpected EOF");

  boost::json::basic_parser<Handler> parser(parseOptions());
  parser.handler().root = &root;
  boost::system::error_code ec;
  // The false says that no more text follows, so a cut-off value fails as incomplete and a number
  // at the very end is complete.
  const auto used = parser.write_some(false, text.data() + start, text.size() - start, ec);
  if (ec || parser.handler().error) return fail(parseError(parser.handler(), ec, start + used));
  if (mode == Mode::WholeDocument) {
    // For "{} x" this fails at offset 3, but the value has already been bound into `root` by then.
    for (std::size_t i = start + used; i < text.size(); ++i) {
      if (!isJsonSpace(text[i])) {
        return fail("invalid JSON at offset " + std::to_string(i) + ": text after the value");
      }
    }
  }
  return {};
}

// Holds the parser, whose handler points at the caller's root; that root must outlive the reader.
struct StreamReader::Impl {
  explicit Impl(Target& root) : parser(parseOptions()) { parser.handler().root = &root; }
  boost::json::basic_parser<Handler> parser;
  std::size_t offset = 0;  // of the next part in the whole text
  bool started = false;    // the value's first character has been seen
  bool done = false;       // the value is complete: the rest of the text is not looked at
  std::optional<Error> error;

  Result<void> failed(const boost::system::error_code& ec, std::size_t at) {
    error = parseError(parser.handler(), ec, at);
    return fail(*error);
  }
};

StreamReader::StreamReader(Target& root) : impl_(std::make_unique<Impl>(root)) {}

// Defined here because Impl is a complete type only in this file, which unique_ptr needs to
// destroy it.
StreamReader::~StreamReader() = default;

Result<void> StreamReader::feed(std::string_view part) {
  auto& im = *impl_;
  // The first error is repeated, since a parser that has failed cannot go on.
  if (im.error) return fail(*im.error);
  if (im.done) return {};
  if (!im.started) {
    std::size_t skip = 0;
    while (skip < part.size() && isJsonSpace(part[skip])) ++skip;
    // Skipped white space counts, so offsets in errors refer to the whole text and not to the
    // part.
    im.offset += skip;
    part.remove_prefix(skip);
    if (part.empty()) return {};
    im.started = true;
  }
  boost::system::error_code ec;
  // The true says that more may come, so a value split between parts is suspended rather than
  // refused.
  const auto used = im.parser.write_some(true, part.data(), part.size(), ec);
  if (ec || im.parser.handler().error) return im.failed(ec, im.offset + used);
  im.done = im.parser.done();
  im.offset += part.size();
  return {};
}

// Handed to a string target when its string starts, so a string already under way does not see it.
void StreamReader::textBound(std::size_t bytes) { impl_->parser.handler().textBound = bytes; }

void StreamReader::capBytes(BytesCap& cap) { impl_->parser.handler().bytesCap = &cap; }

Result<void> StreamReader::finish() {
  auto& im = *impl_;
  if (im.error) return fail(*im.error);
  if (im.done) return {};
  if (!im.started) return fail("unexpected EOF");
  boost::system::error_code ec;
  // An empty last write ends the text: a top-level 12, which could still have grown, is delivered
  // now, while an open object fails with "unexpected EOF".
  const auto used = im.parser.write_some(false, nullptr, 0, ec);
  if (ec || im.parser.handler().error) return im.failed(ec, im.offset + used);
  im.done = true;
  return {};
}

}  // namespace ravesk::json
