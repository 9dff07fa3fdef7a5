// Writing messages: a record's fields in list order, and an answer written while its body arrives.

#include "protocol/protocol.hpp"

#include "base/base64.hpp"
#include "json/writer.hpp"
#include "protocol/records.hpp"

namespace ravesk::protocol {

namespace {

// Visits a record's field list to write its members in list order.
class WriteFields {
 public:
  // Keeps only a reference: every nested record goes to the same writer, which must outlive this
  // visitor.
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
    // An absent payload leaves no key at all, while a present one without fields, such as Ping, is
    // written as {}.
    if (!r) return;
    w_.key(key);
    object(*r);
  }
  template <class T>
  void object(const T& r) {
    w_.beginObject();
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

void EncodeTo(std::string& out, const Envelope& env) {
  // Bodies dominate the size of large messages: reserve for their base64 form up front.
  std::size_t bodies = 0;
  if (env.HTTPRequest) bodies += env.HTTPRequest->Body.size();
  if (env.HTTPResponse) bodies += env.HTTPResponse->Body.size();
  // Base64 turns each started group of three bytes into four characters: a 4-byte body gives (4 +
  // 2) / 3 * 4 = 8. The 256 is room for the other text, and the string still grows if that needs
  // more.
  out.reserve(out.size() + 256 + (bodies + 2) / 3 * 4);

  json::Writer w(out);
  WriteFields(w).object(env);
  out.push_back('\n');
}

void EncodeTo(std::string& out, const Envelope& env, std::size_t at,
              const std::function<void(std::string&)>& drain) {
  out.reserve(out.size() + at + 256);
  json::Writer w(out);
  // Must come before the object is written, since the body is met during that one call.
  w.drainAt(at, drain);
  WriteFields(w).object(env);
  // Added once the object is complete, so at least this line feed is left in `out` for the caller
  // to send, whatever `drain` took.
  out.push_back('\n');
}

std::string Encode(const Envelope& env) {
  std::string out;
  EncodeTo(out, env);
  return out;
}

ResponseEncoder::ResponseEncoder(std::string& out, const HTTPResponse& head) {
  Envelope env;
  env.Type = type::HTTPResponse;
  // The fields are copied one by one to leave `Body` empty: its key is then omitted, and a large
  // body in `head` is not copied.
  env.HTTPResponse.emplace();
  env.HTTPResponse->RequestID = head.RequestID;
  env.HTTPResponse->Status = head.Status;
  env.HTTPResponse->Headers = head.Headers;
  // For id "a", status 200 and no headers the text ends in "status":200}} and a line feed; cutting
  // three characters leaves it ending in 200, ready for a comma or for the closing braces.
  EncodeTo(out, env);
  // The whole message without a body ends "}}\n": the body's key goes before that.
  out.resize(out.size() - 3);
}

// Base64 has to be cut at multiples of three bytes, or padding would land inside the text. Parts
// "ab" and "cde" show it: "ab" is only carried, then "abc" is encoded as one group and "de" is
// carried for `end`.
void ResponseEncoder::body(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  // The key is written with the first real byte, so empty parts never open a body. The leading
  // comma is right because the status always stands before it.
  if (!bodyOpen_) {
    out.append(R"(,"body":")");
    bodyOpen_ = true;
  }
  if (carried_ > 0) {
    while (carried_ < 3 && !bytes.empty()) {
      // `carry_` has room for two bytes, so the third is never stored but taken straight from the
      // part to complete the group.
      if (carried_ == 2) {
        const char group[3] = {carry_[0], carry_[1], bytes.front()};
        base64::append(out, std::string_view(group, 3));
        bytes.remove_prefix(1);
        carried_ = 0;
        break;
      }
      carry_[carried_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (carried_ > 0) return;  // still fewer than three bytes
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  base64::append(out, bytes.substr(0, whole));
  // Nothing is carried at this point and at most two bytes are left over, so they fit: of 8 bytes,
  // 6 are encoded and 2 kept.
  for (std::size_t i = whole; i < bytes.size(); ++i) carry_[carried_++] = bytes[i];
}

void ResponseEncoder::end(std::string& out) {
  if (bodyOpen_) {
    // The one place where a group of fewer than three bytes is encoded, so padding can appear only
    // at the end of the body. With nothing carried this passes an empty view.
    base64::append(out, std::string_view(carry_, carried_));
    carried_ = 0;
    out.push_back('"');
  }
  out.append("}}\n");
}

}  // namespace ravesk::protocol
