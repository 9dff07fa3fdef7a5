/*
 * Binds JSON values to the caller's variables. Each target checks the kind in `begin`, fills its
 * output from the calls that follow, and hands out child targets through `element` or `member`.
 * Null is accepted everywhere but differs in effect: strings, integers and records keep what they
 * had, while bytes, lists and header maps are emptied.
 */
#include "json/targets.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "json/reader.hpp"

namespace ravesk::json {

namespace {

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

}  // namespace

// Targets that do not override this ignore the number.
Result<void> Target::number(std::optional<std::int64_t>) { return {}; }

// Gives, for instance, "cannot decode a number into a string".
Error typeError(Kind got, std::string_view what) {
  std::string msg = "cannot decode ";
  msg.append(kindName(got)).append(" into ").append(what);
  return Error(std::move(msg));
}

Result<void> StringTarget::begin(Kind kind) {
  if (kind == Kind::Null) return {};
  if (kind != Kind::String) return std::unexpected(typeError(kind, "a string"));
  out_.clear();
  return {};
}

Result<void> StringTarget::stringPart(std::string_view s) {
  out_.append(s);
  return {};
}

Result<void> StringTarget::stringEnd() {
  // Repair waits for the whole string, because a character of several bytes may be split between
  // two parts.
  if (!utf8::isValid(out_)) out_ = utf8::toValidUtf8(out_);
  return {};
}

Result<void> Int64Target::begin(Kind kind) {
  if (kind == Kind::Null) return {};
  if (kind != Kind::Number) return std::unexpected(typeError(kind, "an integer"));
  return {};
}

Result<void> Int64Target::number(std::optional<std::int64_t> value) {
  // Refuses fractions and integers out of range, leaving the output unchanged.
  if (!value) return fail("number is not a 64-bit integer");
  out_ = *value;
  return {};
}

Result<void> BytesTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::String) return std::unexpected(typeError(kind, "a base64 string"));
  out_.clear();
  // The target may be used again, so nothing of an earlier value may remain; bound and cap are set
  // anew after begin.
  decoder_ = {};
  bound_ = 0;
  cap_ = nullptr;
  dropping_ = false;
  return {};
}

Result<void> BytesTarget::stringPart(std::string_view s) {
  // A value that grows past 1 MiB gets all the room it can need at once: growing it step by step
  // would copy it and touch fresh memory at every step. The room's pages are only touched as the
  // bytes fill them.
  constexpr std::size_t kLarge = 1 << 20;
  // Past the cap the text is still decoded, into a buffer emptied for each part, so that `finish`
  // can still report bad base64.
  if (dropping_) {
    scratch_.clear();
    decoder_.feed(s, scratch_);
    return {};
  }
  const std::size_t limit = cap_ == nullptr ? static_cast<std::size_t>(-1) : cap_->limit;
  // With a bound of 8 MiB and a cap of 2 MiB, 2 MiB is reserved; without a bound room is 0 and
  // nothing is.
  const std::size_t room = std::min(bound_, limit);
  if (room > out_.capacity() && out_.size() + s.size() > kLarge) out_.reserve(room);
  decoder_.feed(s, out_);
  if (out_.size() > limit) {
    // `cap_` is set here, as without one the limit cannot be passed. Going over is no error: the
    // output ends up empty and the flag tells the caller.
    cap_->exceeded = true;
    dropping_ = true;
    std::string().swap(out_);  // the memory goes back at once
  }
  return {};
}

Result<void> BytesTarget::stringEnd() {
  if (auto st = decoder_.finish(); !st) {
    out_.clear();
    return st;
  }
  return {};
}

Result<void> StringListTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::Array) return std::unexpected(typeError(kind, "an array of strings"));
  out_.clear();
  return {};
}

Target* StringListTarget::element() {
  // The old element target goes before the list grows, since growth may move the string it refers
  // to. A null element stays in the list as an empty string.
  current_.reset();
  current_.emplace(out_.emplace_back());
  return &*current_;
}

Result<void> StringListMapTarget::begin(Kind kind) {
  if (kind == Kind::Null) {
    out_.clear();
    return {};
  }
  if (kind != Kind::Object) return std::unexpected(typeError(kind, "a header map"));
  // Existing entries stay, and members replace theirs one by one; a caller that wants a fresh map
  // clears it first, as ReplacedHeaders does.
  return {};
}

Target* StringListMapTarget::member(std::string_view key) {
  current_.reset();
  auto& values = out_[utf8::toValidUtf8(key)];
  // A key given twice keeps only its last list.
  values.clear();
  current_.emplace(values);
  return &*current_;
}

Result<void> RecordTarget::begin(Kind kind) {
  if (kind == Kind::Null || kind == Kind::Object) return {};
  return std::unexpected(typeError(kind, name()));
}

Target* RecordTarget::member(std::string_view key) {
  const auto i = matchKey(keys(), key);
  // The null for an unknown key makes the reader skip its value.
  return i ? field(*i) : nullptr;
}

}  // namespace ravesk::json
