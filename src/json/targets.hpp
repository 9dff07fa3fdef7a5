#pragma once

// The places that decoded JSON values are bound into: `Target` and the targets of the field kinds
// that records use (strings, integers, base64 bytes, lists, header maps, records, optional records
// and lists of records). `json::read` (json/reader.hpp) drives them from the parser's events, so no
// document tree is built and a large base64 body is decoded as it streams past. The rules, shared by
// every record:
// - an object member sets the field whose key equals its name, or failing that, whose key equals it
//   without regard to letter case; when several members set one field, the last one wins;
// - members that match no field are skipped whatever they hold, at any depth;
// - null leaves a string field as it is and makes an optional, list or map empty;
// - a value of the wrong JSON type for a known field is an error.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"

namespace ravesk::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

/// A limit on the decoded size of the bytes fields of one document. A field that goes past it is
/// still read to its end (and checked as base64), but its bytes are dropped as they decode: the
/// field ends empty and `exceeded` is set.
struct BytesCap {
  std::size_t limit = static_cast<std::size_t>(-1);
  bool exceeded = false;
};

/// A place a JSON value is bound into. The reader calls `begin` when a value starts; for strings it
/// then calls `stringPart` for each piece and `stringEnd`; for numbers `number`; for booleans
/// `boolean`; for objects `member` once per member and `end`; for arrays `element` once per element
/// and `end`. A child target returned by `member` or `element` stays owned by its parent and is used
/// only until the next call on the parent.
class Target {
 public:
  virtual ~Target() = default;
  /// A value of `kind` starts here; an error when this target cannot hold that kind.
  [[nodiscard]] virtual Result<void> begin(Kind kind) = 0;
  [[nodiscard]] virtual Result<void> stringPart(std::string_view) { return {}; }
  [[nodiscard]] virtual Result<void> stringEnd() { return {}; }
  /// Told right after `begin` of a string when the reader knows a bound: the string's text takes at
  /// most `bytes` bytes. Lets a large value be given its room at once rather than grown step by step.
  virtual void textBound(std::size_t /*bytes*/) {}
  /// Told right after `begin` of a string when the reader has a cap on bytes fields.
  virtual void capBytes(BytesCap& /*cap*/) {}
  /// `value` is empty when the number is not an integer in the signed 64-bit range.
  [[nodiscard]] virtual Result<void> number(std::optional<std::int64_t> value);
  virtual void boolean(bool) {}
  /// The target of the member `key`, or nullptr to skip its value.
  [[nodiscard]] virtual Target* member(std::string_view) { return nullptr; }
  /// The target of the next array element, or nullptr to skip it.
  [[nodiscard]] virtual Target* element() { return nullptr; }
  [[nodiscard]] virtual Result<void> end() { return {}; }
};

/// The error for a value of the wrong kind: "cannot decode <kind> into <what>".
[[nodiscard]] Error typeError(Kind got, std::string_view what);

/// A string field. Invalid UTF-8 and lone surrogates come out as U+FFFD.
class StringTarget final : public Target {
 public:
  explicit StringTarget(std::string& out) : out_(out) {}
  Result<void> begin(Kind kind) override;
  Result<void> stringPart(std::string_view s) override;
  Result<void> stringEnd() override;

 private:
  std::string& out_;
};

/// A signed 64-bit integer field.
class Int64Target final : public Target {
 public:
  explicit Int64Target(std::int64_t& out) : out_(out) {}
  Result<void> begin(Kind kind) override;
  Result<void> number(std::optional<std::int64_t> value) override;

 private:
  std::int64_t& out_;
};

/// A bytes field: a string of standard padded base64, decoded as it arrives.
class BytesTarget final : public Target {
 public:
  explicit BytesTarget(std::string& out) : out_(out) {}
  Result<void> begin(Kind kind) override;
  Result<void> stringPart(std::string_view s) override;
  Result<void> stringEnd() override;
  void textBound(std::size_t bytes) override { bound_ = bytes / 4 * 3; }
  void capBytes(BytesCap& cap) override { cap_ = &cap; }

 private:
  std::string& out_;
  base64::Decoder decoder_;
  std::size_t bound_ = 0;    // the most bytes the value can decode to; 0: not known
  BytesCap* cap_ = nullptr;  // may be null
  bool dropping_ = false;    // past the cap: decoded bytes go to `scratch_` and are thrown away
  std::string scratch_;
};

/// A list of strings. Null makes it empty.
class StringListTarget final : public Target {
 public:
  explicit StringListTarget(std::vector<std::string>& out) : out_(out) {}
  Result<void> begin(Kind kind) override;
  Target* element() override;

 private:
  std::vector<std::string>& out_;
  std::optional<StringTarget> current_;
};

/// An object whose members each hold a list of strings (the form of header maps). Member names are
/// data: kept exactly as written, never matched without regard to case.
using StringListMap = std::map<std::string, std::vector<std::string>>;

class StringListMapTarget final : public Target {
 public:
  explicit StringListMapTarget(StringListMap& out) : out_(out) {}
  Result<void> begin(Kind kind) override;
  Target* member(std::string_view key) override;

 private:
  StringListMap& out_;
  std::optional<StringListTarget> current_;
};

/// Base of record binders: an object whose members are matched to a fixed list of keys.
class RecordTarget : public Target {
 public:
  Result<void> begin(Kind kind) override;
  Target* member(std::string_view key) final;

 protected:
  /// The JSON keys of the record's fields, and the name used in type errors.
  [[nodiscard]] virtual std::span<const std::string_view> keys() const = 0;
  [[nodiscard]] virtual std::string_view name() const = 0;
  /// The target of field `index` (an index into `keys()`).
  [[nodiscard]] virtual Target* field(std::size_t index) = 0;
};

/// A record binder built from a list of keys and one target per key, in the same order.
class FieldsTarget : public RecordTarget {
 public:
  FieldsTarget(std::string_view name, std::span<const std::string_view> keys,
               std::vector<std::unique_ptr<Target>> fields)
      : name_(name), keys_(keys), fields_(std::move(fields)) {}

 protected:
  std::span<const std::string_view> keys() const override { return keys_; }
  std::string_view name() const override { return name_; }
  Target* field(std::size_t index) override { return fields_[index].get(); }

 private:
  std::string_view name_;
  std::span<const std::string_view> keys_;
  std::vector<std::unique_ptr<Target>> fields_;
};

/// The targets of a FieldsTarget, in key order.
template <class... T>
[[nodiscard]] std::vector<std::unique_ptr<Target>> fields(std::unique_ptr<T>... targets) {
  std::vector<std::unique_ptr<Target>> out;
  out.reserve(sizeof...(T));
  (out.push_back(std::move(targets)), ...);
  return out;
}

/// An optional record: null makes it absent, an object makes it present and fills it through
/// the binder `B` (a RecordTarget constructed from `T&`).
template <class T, class B>
class OptionalTarget final : public Target {
 public:
  explicit OptionalTarget(std::optional<T>& out) : out_(out) {}
  Result<void> begin(Kind kind) override {
    if (kind == Kind::Null) {
      out_.reset();
      return {};
    }
    if (kind != Kind::Object) return std::unexpected(typeError(kind, "an object"));
    out_.emplace();
    inner_.emplace(*out_);
    return inner_->begin(kind);
  }
  Target* member(std::string_view key) override { return inner_->member(key); }
  Result<void> end() override { return inner_->end(); }

 private:
  std::optional<T>& out_;
  std::optional<B> inner_;
};

/// A list of records; null makes it absent (`std::nullopt`), an array present.
template <class T, class B>
class RecordListTarget final : public Target {
 public:
  explicit RecordListTarget(std::optional<std::vector<T>>& out) : out_(out) {}
  Result<void> begin(Kind kind) override {
    if (kind == Kind::Null) {
      out_.reset();
      return {};
    }
    if (kind != Kind::Array) return std::unexpected(typeError(kind, "an array"));
    out_.emplace();
    return {};
  }
  Target* element() override {
    current_.reset();
    current_.emplace(out_->emplace_back());
    return &*current_;
  }

 private:
  std::optional<std::vector<T>>& out_;
  std::optional<B> current_;
};

}  // namespace ravesk::json
