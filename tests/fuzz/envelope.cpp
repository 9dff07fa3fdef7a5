// Any bytes as one agent-server message. Decoding it in parts (cut where the input's own bytes say,
// with a bound on the rest of the text as readers give one) gives what decoding it whole gives: the
// same envelope, or a failure. Whatever decodes must re-encode to wire text that decodes to the
// same envelope and encodes to the same text again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "protocol/protocol.hpp"

using namespace ravesk;

namespace {

// Takes every request body offered, as the agent takes an upload it passes on as it comes.
struct TakenBody final : protocol::RequestBodySink {
  bool offered = false;
  std::string body;
  bool bodyStart(const protocol::HTTPRequest&) override {
    offered = true;
    body.clear();
    return true;
  }
  void bodyPart(std::string_view bytes) override { body += bytes; }
  void bodyEnd() override {}
};

// The message fed in parts whose sizes (1 to 64) come from its own bytes; with `taken`, request
// bodies go there.
Result<protocol::Envelope> decodeInParts(std::string_view message, TakenBody* taken = nullptr,
                                         bool* changed = nullptr) {
  protocol::Decoder d;
  if (taken != nullptr) d.streamRequestBody(*taken);
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t n = 1 + static_cast<unsigned char>(message[at]) % 64;
    d.textBound(message.size() - at);
    if (auto st = d.feed(message.substr(at, n)); !st) return fail(std::move(st.error()));
    at += n;
  }
  if (changed != nullptr) *changed = d.requestChangedAfterBody();
  return d.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = fuzz::bytes(data, size);
  auto env = protocol::Decode(message);
  const auto parts = decodeInParts(message);
  fuzz::check(parts.has_value() == env.has_value(), "in parts, the same outcome as whole");
  // Which fault of a bad message is named may differ: read in parts, a string where an object belongs
  // is refused before the parser has seen a syntax error further on, and a malformed escape that a
  // part boundary cuts is found a few bytes later.
  if (!env) return 0;
  fuzz::check(*parts == *env, "in parts, the same envelope as whole");
  // A request body taken as it decodes, put back, gives the same request, unless the decoder said
  // the request changed after it.
  TakenBody taken;
  bool changed = false;
  auto streamed = decodeInParts(message, &taken, &changed);
  fuzz::check(streamed.has_value(), "with a request sink, the same outcome");
  if (taken.offered && !changed) {
    fuzz::check(streamed->HTTPRequest.has_value() && streamed->HTTPRequest->Body.empty(),
                "a taken body is not bound");
    streamed->HTTPRequest->Body = std::move(taken.body);
    fuzz::check(*streamed == *env, "a taken body put back gives the same envelope");
  } else if (!taken.offered) {
    fuzz::check(*streamed == *env, "nothing taken: the same envelope");
  }
  const auto wire = protocol::Encode(*env);
  auto again = protocol::Decode(wire);
  fuzz::check(again.has_value(), "an encoded envelope decodes");
  fuzz::check(*again == *env, "decode(encode(env)) == env");
  fuzz::check(protocol::Encode(*again) == wire, "encoding is stable");
  return 0;
}
