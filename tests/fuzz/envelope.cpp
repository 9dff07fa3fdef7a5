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

// The message fed in parts whose sizes (1 to 64) come from its own bytes.
Result<protocol::Envelope> decodeInParts(std::string_view message) {
  protocol::Decoder d;
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t n = 1 + static_cast<unsigned char>(message[at]) % 64;
    d.textBound(message.size() - at);
    if (auto st = d.feed(message.substr(at, n)); !st) return fail(std::move(st.error()));
    at += n;
  }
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
  const auto wire = protocol::Encode(*env);
  auto again = protocol::Decode(wire);
  fuzz::check(again.has_value(), "an encoded envelope decodes");
  fuzz::check(*again == *env, "decode(encode(env)) == env");
  fuzz::check(protocol::Encode(*again) == wire, "encoding is stable");
  return 0;
}
