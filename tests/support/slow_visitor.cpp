/*
 * Plays a client that takes its response slowly, so that the sender feels back pressure. The
 * constructor connects and sends the request; later reads add to one buffer that lasts across
 * calls.
 */
#include "support/slow_visitor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ravesk::test {

SlowVisitor::SlowVisitor(std::uint16_t port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the window scale is settled in the handshake.
  const int buf = 64 << 10;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

SlowVisitor::~SlowVisitor() { leave(); }

const std::string& SlowVisitor::read(std::size_t rate, std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  char buf[16 << 10];
  while (std::chrono::steady_clock::now() < end) {
    // Ten slices a second: a rate of 50000 reads up to 5000 bytes, then sleeps 100 ms. Time spent
    // receiving comes on top, so the real pace is somewhat lower.
    std::size_t slice = rate / 10;
    while (slice > 0) {
      const auto n = ::recv(fd_, buf, std::min(sizeof buf, slice), 0);
      // End of stream, an error and the receive time-out all end the call early.
      if (n <= 0) return got_;
      got_.append(buf, static_cast<std::size_t>(n));
      slice -= static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got_;
}

void SlowVisitor::leave() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace ravesk::test
