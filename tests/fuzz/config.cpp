// Any bytes as the configuration file. A decoded file re-encodes to text that decodes to the same
// settings.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config/config.hpp"

using namespace ravesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = config::Decode(fuzz::bytes(data, size));
  if (!cfg) return 0;
  auto again = config::Decode(config::Encode(*cfg));
  fuzz::check(again.has_value(), "an encoded configuration decodes");
  fuzz::check(*again == *cfg, "decode(encode(cfg)) == cfg");
  return 0;
}
