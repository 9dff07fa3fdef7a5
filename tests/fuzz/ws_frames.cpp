// Any bytes from the server after a completed opening, read by the real client until it fails:
// frame headers, the framing rules, fragments, control frames and close frames. The client's own
// frames (pongs, the close echo) go to the other end of a socket pair, which nobody reads.
//
// The first input byte chooses how the rest arrives: as bytes already buffered by the opening
// (even) or from the socket (odd). Each input is read twice, whole messages and messages in parts,
// which must give the same messages and the same error.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "ws/dial.hpp"
#include "ws/stream.hpp"

using namespace ravesk;

namespace {

// What a client reads from `bytes` until its first failure: the messages, then the error. With
// `parts`, each message is read in parts and joined.
std::pair<std::vector<std::string>, std::string> readAll(std::string_view bytes, bool viaSocket, bool parts) {
  int fds[2];
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::string pending;
  if (viaSocket) {
    fuzz::check(::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  } else {
    pending.assign(bytes);
  }
  ::shutdown(fds[1], SHUT_WR);  // the server has said all it says
  std::pair<std::vector<std::string>, std::string> out;
  {
    auto conn = ws::detail::makeConnection(std::make_unique<ws::detail::Stream>(fds[0]), std::move(pending));
    for (int i = 0; i < 10000; ++i) {
      Result<std::string> msg;
      if (parts) {
        std::string joined;
        auto st = conn->ReadMessage([&](std::string_view part, std::optional<std::uint64_t>) -> Result<void> {
          joined += part;
          return {};
        });
        msg = st ? Result<std::string>(std::move(joined)) : fail(std::move(st.error()));
      } else {
        msg = conn->ReadMessage();
      }
      if (!msg) {
        // Once failed, reads keep failing with the same error.
        auto again = conn->ReadMessage();
        fuzz::check(!again && again.error().message() == msg.error().message(), "a failed read stays failed");
        out.second = msg.error().message();
        break;
      }
      out.first.push_back(std::move(*msg));
    }
  }
  ::close(fds[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;  // larger inputs could fill the socket buffer
  const bool viaSocket = (data[0] & 1) != 0;
  const auto rest = fuzz::bytes(data + 1, size - 1);
  // Read whole or in parts, the same messages and the same end.
  fuzz::check(readAll(rest, viaSocket, false) == readAll(rest, viaSocket, true),
              "in parts, the same messages");
  return 0;
}
