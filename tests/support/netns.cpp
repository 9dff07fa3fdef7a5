/*
 * Detaches the process from the host's network and sets the loopback interface up in the new,
 * empty namespace. The order matters: unshare, then the id maps if a user namespace was needed,
 * then the interface flags, because the ioctls act on the namespace the process is in by then.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ravesk::test {

namespace {

bool writeProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("get lo flags: ") + std::strerror(errno);
  } else {
    // The current flags are read first so that only IFF_UP is added and the others stay as they
    // are.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("set lo up: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

}  // namespace

std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not privileged: a user namespace of our own grants the right to make a network namespace.
    const auto uid = ::getuid();
    // Both ids are read before the second unshare, since inside a user namespace without maps they
    // would read as the overflow id.
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only once setgroups is denied. A map line is
    // inside id, outside id, count: uid 1000 gives "1000 1000 1" and keeps its number.
    writeProc("/proc/self/setgroups", "deny");
    writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return loopbackUp();
}

}  // namespace ravesk::test
