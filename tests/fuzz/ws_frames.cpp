// Any bytes from the server after a completed opening, read by the real client until it fails:
// frame headers, the framing rules, fragments, control frames and close frames. The client's own
// frames (pongs, the close echo) go to the other end of a socket pair, which nobody reads.
//
// The first input byte chooses how the rest arrives: as bytes already buffered by the opening
// (even) or from the socket (odd).

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check.hpp"
#include "ws/dial.hpp"
#include "ws/stream.hpp"

using namespace ravesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;  // larger inputs could fill the socket buffer
  const bool viaSocket = (data[0] & 1) != 0;
  const auto rest = fuzz::bytes(data + 1, size - 1);
  int fds[2];
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::string pending;
  if (viaSocket) {
    fuzz::check(::write(fds[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()), "write");
  } else {
    pending.assign(rest);
  }
  ::shutdown(fds[1], SHUT_WR);  // the server has said all it says
  {
    auto conn = ws::detail::makeConnection(std::make_unique<ws::detail::Stream>(fds[0]), std::move(pending));
    for (int i = 0; i < 10000; ++i) {
      auto msg = conn->ReadMessage();
      if (!msg) {
        // Once failed, reads keep failing with the same error.
        auto again = conn->ReadMessage();
        fuzz::check(!again && again.error().message() == msg.error().message(), "a failed read stays failed");
        break;
      }
    }
  }
  ::close(fds[1]);
  return 0;
}
