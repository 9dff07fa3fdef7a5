// Any bytes as one agent-server message. Whatever decodes must re-encode to wire text that decodes
// to the same envelope and encodes to the same text again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "protocol/protocol.hpp"

using namespace ravesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = protocol::Decode(fuzz::bytes(data, size));
  if (!env) return 0;
  const auto wire = protocol::Encode(*env);
  auto again = protocol::Decode(wire);
  fuzz::check(again.has_value(), "an encoded envelope decodes");
  fuzz::check(*again == *env, "decode(encode(env)) == env");
  fuzz::check(protocol::Encode(*again) == wire, "encoding is stable");
  return 0;
}
