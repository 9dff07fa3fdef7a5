// Any bytes as the body of a control-plane answer, decoded both as a created tunnel and as a list
// of tunnels.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "controlplane/client.hpp"

using namespace ravesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::bytes(data, size);
  (void)controlplane::DecodeTunnel(body);
  (void)controlplane::DecodeTunnelList(body);
  return 0;
}
