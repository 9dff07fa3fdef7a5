// Reading messages: a record's fields bound from the JSON reader's events, with bodies decoded as
// their base64 text arrives and, when asked, passed to a sink instead of being held.

#include "protocol/protocol.hpp"

#include <memory>
#include <span>
#include <type_traits>

#include "base/base64.hpp"
#include "base/units.hpp"

#include "json/reader.hpp"
#include "json/targets.hpp"
#include "protocol/records.hpp"

namespace ravesk::protocol {

namespace {

template <class T>
class Binder;

// What a decoder that passes response bodies on needs while binding: the sink, the envelope (for
// its type), the response being filled (for its head), and a count of the body text passed on.
struct Streaming {
  BodySink* sink = nullptr;
  const Envelope* env = nullptr;
  const HTTPResponse* response = nullptr;
  std::uint64_t text = 0;
  bool responseStreamed = false;  // a response's body went to `sink`
  // The same for the body of an http_request.
  RequestBodySink* requestSink = nullptr;
  const HTTPRequest* request = nullptr;
  bool requestStreamed = false;  // the request's body went to `requestSink`
  bool requestChanged = false;   // a field of the request came after that
};

// A body's base64 text decoded as it comes, its bytes handed to a sink (`BodySink` or
// `RequestBodySink`) and its text counted.
class PassedBody {
 public:
  void start() { decoder_ = {}; }
  template <class Sink>
  void part(std::string_view text, Sink& sink, Streaming& s) {
    s.text += text.size();
    decoder_.feed(text, piece_);
    if (!piece_.empty()) sink.bodyPart(piece_);
    piece_.clear();
  }
  template <class Sink>
  Result<void> end(Sink& sink) {
    if (auto st = decoder_.finish(); !st) return st;
    sink.bodyEnd();
    return {};
  }

 private:
  base64::Decoder decoder_;
  std::string piece_;
};

// The body of an http_response: passed to the sink when the response's head came first, else
// bound like any bytes field.
class StreamedBytesTarget final : public json::Target {
 public:
  StreamedBytesTarget(std::string& out, Streaming& s) : whole_(out), out_(out), s_(s) {}
  Result<void> begin(json::Kind kind) override {
    // Once a body went to the sink, any later value of the field goes there too (null as an empty
    // body), so that the sink sees every value that replaces what it was given.
    const bool head =
        s_.env->Type == type::HTTPResponse && s_.response->Status != 0 && !s_.response->RequestID.empty();
    streaming_ = kind == json::Kind::String && (streamed_ || head);
    if (kind == json::Kind::Null && streamed_) {
      s_.sink->bodyStart(*s_.response);
      s_.sink->bodyEnd();
      return {};
    }
    if (!streaming_) return whole_.begin(kind);
    streamed_ = true;
    s_.responseStreamed = true;
    passed_.start();
    out_.clear();
    s_.sink->bodyStart(*s_.response);
    return {};
  }
  Result<void> stringPart(std::string_view s) override {
    if (!streaming_) return whole_.stringPart(s);
    passed_.part(s, *s_.sink, s_);
    return {};
  }
  Result<void> stringEnd() override {
    if (!streaming_) return whole_.stringEnd();
    streaming_ = false;
    return passed_.end(*s_.sink);
  }

 private:
  json::BytesTarget whole_;
  std::string& out_;
  Streaming& s_;
  bool streaming_ = false;  // the value being read goes to the sink
  bool streamed_ = false;   // a value of this field went to the sink
  PassedBody passed_;
};

// The body of an http_request: offered to the request sink when the request's head came first,
// else (or when the sink declines) bound like any bytes field by `whole` into `out`. A body taken
// by the sink replaces one bound before it, which is dropped.
class StreamedRequestBodyTarget final : public json::Target {
 public:
  StreamedRequestBodyTarget(std::unique_ptr<json::Target> whole, std::string& out, Streaming& s)
      : whole_(std::move(whole)), out_(out), s_(s) {}
  Result<void> begin(json::Kind kind) override {
    if (s_.requestStreamed) s_.requestChanged = true;  // a second body: bound, and the sink's is stale
    const bool head =
        s_.env->Type == type::HTTPRequest && !s_.request->RequestID.empty() && !s_.request->Method.empty();
    streaming_ =
        kind == json::Kind::String && !s_.requestStreamed && head && s_.requestSink->bodyStart(*s_.request);
    if (!streaming_) return whole_->begin(kind);
    s_.requestStreamed = true;
    out_.clear();
    passed_.start();
    return {};
  }
  Result<void> stringPart(std::string_view s) override {
    if (!streaming_) return whole_->stringPart(s);
    passed_.part(s, *s_.requestSink, s_);
    return {};
  }
  Result<void> stringEnd() override {
    if (!streaming_) return whole_->stringEnd();
    streaming_ = false;
    return passed_.end(*s_.requestSink);
  }
  void textBound(std::size_t bytes) override {
    if (!streaming_) whole_->textBound(bytes);
  }
  void capBytes(json::BytesCap& cap) override {
    if (!streaming_) whole_->capBytes(cap);
  }

 private:
  std::unique_ptr<json::Target> whole_;
  std::string& out_;
  Streaming& s_;
  bool streaming_ = false;  // the value being read goes to the sink
  PassedBody passed_;
};

// A body bound after its record's headers: a `Content-Length` among them says how large the body
// will be, so that a large one gets its room at once even when its message arrives in many frames
// and the reader knows no bound on the text still to come (the body is grown step by step
// otherwise, which copies it and touches fresh memory at each step). A wrong length costs only
// the room: the body is bound exactly as without it.
class HintedBytesTarget final : public json::Target {
 public:
  HintedBytesTarget(std::string& out, const HeaderMap& headers) : whole_(out), headers_(headers) {}
  Result<void> begin(json::Kind kind) override {
    auto st = whole_.begin(kind);
    if (st && kind == json::Kind::String) {
      // The text of n bytes is (n + 2) / 3 * 4 characters; the base64 decoder asks for a few
      // bytes beyond what it writes, which the room must hold too, or the last piece of the body
      // would move all of it.
      if (const auto n = declaredLength(); n && *n <= kMaxHint) whole_.textBound((*n + 2) / 3 * 4 + 64);
    }
    return st;
  }
  Result<void> stringPart(std::string_view s) override { return whole_.stringPart(s); }
  Result<void> stringEnd() override { return whole_.stringEnd(); }
  void textBound(std::size_t bytes) override { whole_.textBound(bytes); }
  void capBytes(json::BytesCap& cap) override { whole_.capBytes(cap); }

 private:
  static constexpr std::uint64_t kMaxHint = std::uint64_t{1} << 40;
  std::optional<std::uint64_t> declaredLength() const {
    const auto it = headers_.find("Content-Length");
    if (it == headers_.end() || it->second.size() != 1) return std::nullopt;
    const auto n = units::parseNumber(it->second.front());
    if (!n) return std::nullopt;
    return *n;
  }
  json::BytesTarget whole_;
  const HeaderMap& headers_;
};

// Visits a record's field list to build its binder: one key and one target per field.
class BindFields {
 public:
  BindFields(std::vector<std::string_view>& keys, std::vector<std::unique_ptr<json::Target>>& targets,
             Streaming* streaming = nullptr, bool requestBody = false)
      : keys_(keys), targets_(targets), streaming_(streaming), requestBody_(requestBody) {}

  void string(std::string_view key, std::string& s, Empty = Empty::Write) {
    add(key, std::make_unique<json::StringTarget>(s));
  }
  void integer(std::string_view key, std::int64_t& n) { add(key, std::make_unique<json::Int64Target>(n)); }
  void strings(std::string_view key, std::vector<std::string>& list) {
    add(key, std::make_unique<json::StringListTarget>(list));
  }
  void headers(std::string_view key, HeaderMap& headers, Empty = Empty::Write) {
    headers_ = &headers;
    add(key, std::make_unique<json::StringListMapTarget>(headers));
  }
  void bytes(std::string_view key, std::string& b, Empty = Empty::Write) {
    if (streaming_ && streaming_->response && !requestBody_)
      return add(key, std::make_unique<StreamedBytesTarget>(b, *streaming_));
    std::unique_ptr<json::Target> whole;
    if (headers_ != nullptr) {
      whole = std::make_unique<HintedBytesTarget>(b, *headers_);
    } else {
      whole = std::make_unique<json::BytesTarget>(b);
    }
    if (streaming_ && requestBody_)
      whole = std::make_unique<StreamedRequestBodyTarget>(std::move(whole), b, *streaming_);
    add(key, std::move(whole));
  }
  template <class T>
  void record(std::string_view key, std::optional<T>& r) {
    if constexpr (std::is_same_v<T, HTTPResponse>) {
      if (streaming_ && streaming_->sink)
        return add(key, std::make_unique<StreamedResponseTarget>(r, *streaming_));
    }
    if constexpr (std::is_same_v<T, HTTPRequest>) {
      if (streaming_ && streaming_->requestSink)
        return add(key, std::make_unique<StreamedRequestTarget>(r, *streaming_));
    }
    add(key, std::make_unique<json::OptionalTarget<T, Binder<T>>>(r));
  }

 private:
  class StreamedResponseTarget;
  class StreamedRequestTarget;
  void add(std::string_view key, std::unique_ptr<json::Target> target) {
    keys_.push_back(key);
    targets_.push_back(std::move(target));
  }
  std::vector<std::string_view>& keys_;
  std::vector<std::unique_ptr<json::Target>>& targets_;
  Streaming* streaming_;
  bool requestBody_;                    // the record is an http_request
  const HeaderMap* headers_ = nullptr;  // the record's headers, when bound before its body
};

// Binds a decoded object into a `T` through the fields of `Record<T>`. With `streaming`, the body
// of an http_response inside it goes to the sink.
template <class T>
class Binder final : public json::RecordTarget {
 public:
  explicit Binder(T& r, Streaming* streaming = nullptr) {
    BindFields b(keys_, targets_, streaming, std::is_same_v<T, HTTPRequest>);
    Record<T>::fields(b, r);
  }

 protected:
  std::span<const std::string_view> keys() const override { return keys_; }
  std::string_view name() const override { return Record<T>::name; }
  json::Target* field(std::size_t index) override { return targets_[index].get(); }

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::unique_ptr<json::Target>> targets_;
};

// The optional http_response of an envelope whose body goes to the sink.
class BindFields::StreamedResponseTarget final : public json::Target {
 public:
  StreamedResponseTarget(std::optional<HTTPResponse>& out, Streaming& s) : out_(out), s_(s) {}
  Result<void> begin(json::Kind kind) override {
    inner_.reset();
    // A response that replaces one whose body went to the sink replaces that body too: the sink
    // is given an empty body (any body of the new response follows as usual).
    if (s_.responseStreamed) {
      s_.sink->bodyStart(HTTPResponse{});
      s_.sink->bodyEnd();
    }
    if (kind == json::Kind::Null) {
      out_.reset();
      return {};
    }
    if (kind != json::Kind::Object) return std::unexpected(json::typeError(kind, "an object"));
    out_.emplace();
    s_.response = &*out_;
    inner_.emplace(*out_, &s_);
    return inner_->begin(kind);
  }
  Target* member(std::string_view key) override { return inner_->member(key); }
  Result<void> end() override { return inner_->end(); }

 private:
  std::optional<HTTPResponse>& out_;
  Streaming& s_;
  std::optional<Binder<HTTPResponse>> inner_;
};

// The optional http_request of an envelope whose body is offered to the request sink; a field of
// it that comes after a body the sink took is noted.
class BindFields::StreamedRequestTarget final : public json::Target {
 public:
  StreamedRequestTarget(std::optional<HTTPRequest>& out, Streaming& s) : out_(out), s_(s) {}
  Result<void> begin(json::Kind kind) override {
    inner_.reset();
    if (s_.requestStreamed) s_.requestChanged = true;  // a second request replaces the one passed on
    if (kind == json::Kind::Null) {
      out_.reset();
      return {};
    }
    if (kind != json::Kind::Object) return std::unexpected(json::typeError(kind, "an object"));
    out_.emplace();
    s_.request = &*out_;
    inner_.emplace(*out_, &s_);
    return inner_->begin(kind);
  }
  Target* member(std::string_view key) override {
    if (s_.requestStreamed && key != "body") s_.requestChanged = true;
    return inner_->member(key);
  }
  Result<void> end() override { return inner_->end(); }

 private:
  std::optional<HTTPRequest>& out_;
  Streaming& s_;
  std::optional<Binder<HTTPRequest>> inner_;
};

// The envelope of a message whose request body may go to the request sink. Every message puts the
// body last: any member after one the sink took (the type, another record, even one this reader
// ignores) means the message is not the plain request that was passed on.
class StreamedEnvelopeTarget final : public json::Target {
 public:
  StreamedEnvelopeTarget(Envelope& env, Streaming& s) : inner_(env, &s), s_(s) {}
  Result<void> begin(json::Kind kind) override { return inner_.begin(kind); }
  Target* member(std::string_view key) override {
    if (s_.requestStreamed) s_.requestChanged = true;
    return inner_.member(key);
  }
  Result<void> end() override { return inner_.end(); }

 private:
  Binder<Envelope> inner_;
  Streaming& s_;
};

}  // namespace

Result<Envelope> Decode(std::string_view message) {
  Envelope env;
  Binder<Envelope> target(env);
  if (auto st = json::read(message, target, json::Mode::FirstValue); !st) return fail(std::move(st.error()));
  return env;
}

struct Decoder::Impl {
  Envelope env;
  Streaming streaming{.env = &env};
  std::unique_ptr<json::Target> target = std::make_unique<Binder<Envelope>>(env);
  std::optional<json::StreamReader> reader{std::in_place, *target};
  json::BytesCap cap;
  bool capped = false;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}

Decoder::~Decoder() = default;

Result<void> Decoder::feed(std::string_view part) { return impl_->reader->feed(part); }

void Decoder::textBound(std::size_t bytes) { impl_->reader->textBound(bytes); }

void Decoder::streamBody(BodySink& sink) {
  impl_->streaming.sink = &sink;
  rebind();
}

void Decoder::streamRequestBody(RequestBodySink& sink) {
  impl_->streaming.requestSink = &sink;
  rebind();
}

bool Decoder::requestChangedAfterBody() const { return impl_->streaming.requestChanged; }

void Decoder::rebind() {
  impl_->reader.reset();
  impl_->target = std::make_unique<StreamedEnvelopeTarget>(impl_->env, impl_->streaming);
  impl_->reader.emplace(*impl_->target);
  if (impl_->capped) impl_->reader->capBytes(impl_->cap);
}

std::uint64_t Decoder::streamedText() const { return impl_->streaming.text; }

void Decoder::bodyCap(std::size_t bytes) {
  impl_->cap.limit = bytes;
  impl_->capped = true;
  impl_->reader->capBytes(impl_->cap);
}

bool Decoder::bodyOverCap() const { return impl_->cap.exceeded; }

Result<Envelope> Decoder::finish() {
  if (auto st = impl_->reader->finish(); !st) return fail(std::move(st.error()));
  return std::move(impl_->env);
}

}  // namespace ravesk::protocol
