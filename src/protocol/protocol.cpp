/*
 * Turns envelopes into a line of JSON and JSON text back into envelopes, both driven by the field
 * lists of `Record<T>`. To write, `WriteFields` walks a record's list and sends each member to a
 * JSON writer. To read, a `Binder` walks the same list once through `BindFields`, collecting a key
 * and a target for each field, and the JSON reader then fills the record through those targets.
 * `Decode` does this for a whole message, while `Decoder` keeps envelope, targets and reader
 * together between calls to `feed` until `finish` moves the envelope out.
 */
#include "protocol/protocol.hpp"

#include <memory>
#include <span>

#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"
#include "protocol/records.hpp"

namespace ravesk::protocol {

namespace {

// Declared ahead because the two need each other: `BindFields::record` names `Binder<T>`, and the
// constructor of `Binder` runs `BindFields`.
template <class T>
class Binder;

// Visits a record's field list to build its binder: one key and one target per field.
class BindFields {
 public:
  BindFields(std::vector<std::string_view>& keys, std::vector<std::unique_ptr<json::Target>>& targets)
      : keys_(keys), targets_(targets) {}

  // `Empty` matters only for writing. It is accepted and ignored here so that the same
  // `Record<T>::fields` compiles for both visitors.
  void string(std::string_view key, std::string& s, Empty = Empty::Write) {
    add(key, std::make_unique<json::StringTarget>(s));
  }
  void integer(std::string_view key, std::int64_t& n) { add(key, std::make_unique<json::Int64Target>(n)); }
  void strings(std::string_view key, std::vector<std::string>& list) {
    add(key, std::make_unique<json::StringListTarget>(list));
  }
  void headers(std::string_view key, HeaderMap& headers, Empty = Empty::Write) {
    add(key, std::make_unique<json::StringListMapTarget>(headers));
  }
  void bytes(std::string_view key, std::string& b, Empty = Empty::Write) {
    add(key, std::make_unique<json::BytesTarget>(b));
  }
  // A nested record is bound by a `Binder` of its own type, so its keys are looked up in its own
  // list and not in the parent's.
  template <class T>
  void record(std::string_view key, std::optional<T>& r) {
    add(key, std::make_unique<json::OptionalTarget<T, Binder<T>>>(r));
  }

 private:
  // Both vectors grow together, so one index names a key and its target: for an envelope, `type`
  // is 0 and `http_response` is 8. The keys are views and must outlive the binder, which the
  // string literals of the field lists do.
  void add(std::string_view key, std::unique_ptr<json::Target> target) {
    keys_.push_back(key);
    targets_.push_back(std::move(target));
  }
  std::vector<std::string_view>& keys_;
  std::vector<std::unique_ptr<json::Target>>& targets_;
};

// Binds a decoded object into a `T` through the fields of `Record<T>`.
template <class T>
class Binder final : public json::RecordTarget {
 public:
  // The targets are made from the members of `r`, so `r` has to stay alive and in place as long as
  // the binder is used.
  explicit Binder(T& r) {
    BindFields b(keys_, targets_);
    Record<T>::fields(b, r);
  }

 protected:
  std::span<const std::string_view> keys() const override { return keys_; }
  std::string_view name() const override { return Record<T>::name; }
  // The binder keeps ownership of the target; `index` is a position in `keys()`.
  json::Target* field(std::size_t index) override { return targets_[index].get(); }

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::unique_ptr<json::Target>> targets_;
};

// Visits a record's field list to write its members in list order.
class WriteFields {
 public:
  explicit WriteFields(json::Writer& w) : w_(w) {}

  void string(std::string_view key, const std::string& s, Empty empty = Empty::Write) {
    if (empty == Empty::Omit && s.empty()) return;
    w_.key(key);
    w_.string(s);
  }
  void integer(std::string_view key, std::int64_t n) {
    w_.key(key);
    w_.integer(n);
  }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    w_.key(key);
    writeStrings(list);
  }
  // `Omit` drops the key together with the value; with `Write` an empty map would come out as {}.
  void headers(std::string_view key, const HeaderMap& headers, Empty empty = Empty::Write) {
    if (empty == Empty::Omit && headers.empty()) return;
    w_.key(key);
    w_.beginObject();
    for (const auto& [name, values] : headers) {  // std::map: ascending byte order
      w_.key(name);
      writeStrings(values);
    }
    w_.endObject();
  }
  void bytes(std::string_view key, const std::string& b, Empty empty = Empty::Write) {
    if (empty == Empty::Omit && b.empty()) return;
    w_.key(key);
    w_.base64(b);
  }
  template <class T>
  void record(std::string_view key, const std::optional<T>& r) {
    if (!r) return;
    w_.key(key);
    object(*r);
  }
  template <class T>
  void object(const T& r) {
    w_.beginObject();
    // The list calls back into this visitor, and `record` leads here again for a nested payload,
    // so braces always pair up.
    Record<T>::fields(*this, r);
    w_.endObject();
  }

 private:
  void writeStrings(const std::vector<std::string>& list) {
    w_.beginArray();
    for (const auto& s : list) w_.string(s);
    w_.endArray();
  }
  json::Writer& w_;
};

}  // namespace

// Appends, so text already in `out` stays in front, and the reservation counts it too.
void EncodeTo(std::string& out, const Envelope& env) {
  // Bodies dominate the size of large messages: reserve for their base64 form up front.
  std::size_t bodies = 0;
  if (env.HTTPRequest) bodies += env.HTTPRequest->Body.size();
  if (env.HTTPResponse) bodies += env.HTTPResponse->Body.size();
  out.reserve(out.size() + 256 + (bodies + 2) / 3 * 4);

  json::Writer w(out);
  WriteFields(w).object(env);
  out.push_back('\n');
}

void EncodeTo(std::string& out, const Envelope& env, std::size_t at,
              const std::function<void(std::string&)>& drain) {
  out.reserve(out.size() + at + 256);
  json::Writer w(out);
  w.drainAt(at, drain);
  WriteFields(w).object(env);
  out.push_back('\n');
}

std::string Encode(const Envelope& env) {
  std::string out;
  EncodeTo(out, env);
  return out;
}

Result<Envelope> Decode(std::string_view message) {
  Envelope env;
  Binder<Envelope> target(env);
  // On failure the partly filled envelope is dropped and only the error goes out.
  if (auto st = json::read(message, target, json::Mode::FirstValue); !st) return fail(std::move(st.error()));
  return env;
}

// The order of members matters: the target is built over `env` and the reader over the target, so
// each must exist before the next. Living on the heap also keeps their addresses fixed.
struct Decoder::Impl {
  Envelope env;
  Binder<Envelope> target{env};
  json::StreamReader reader{target};
  json::BytesCap cap;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}

// Defaulted here and not in the header, because destroying the `unique_ptr` needs the complete
// `Impl`.
Decoder::~Decoder() = default;

Result<void> Decoder::feed(std::string_view part) { return impl_->reader.feed(part); }

void Decoder::textBound(std::size_t bytes) { impl_->reader.textBound(bytes); }

// The limit is set before the cap is handed to the reader; `bodyOverCap` later reads `exceeded`
// from that same member.
void Decoder::bodyCap(std::size_t bytes) {
  impl_->cap.limit = bytes;
  impl_->reader.capBytes(impl_->cap);
}

bool Decoder::bodyOverCap() const { return impl_->cap.exceeded; }

// The reader has to finish first, as only then is it known that the message was complete and
// valid. The envelope is moved out, so a successful call can be made only once per decoder.
Result<Envelope> Decoder::finish() {
  if (auto st = impl_->reader.finish(); !st) return fail(std::move(st.error()));
  return std::move(impl_->env);
}

}  // namespace ravesk::protocol
