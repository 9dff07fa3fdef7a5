/*
 * Decides from the text alone whether a host is loopback; isLoopbackHostPort strips the port and
 * leaves the verdict to isLoopbackHost.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/ascii.hpp"

namespace ravesk::net {

bool isLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  if (ascii::iequals(host, "localhost") || ascii::iequals(host, "localhost.")) return true;
  // inet_pton takes exactly four decimal numbers, without leading zeros.
  const std::string literal(host);
  in_addr a{};
  return ::inet_pton(AF_INET, literal.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  // In "[::1]" the last colon is followed by a bracket, so it belongs to the address and not to a
  // port.
  if (const auto colon = hostPort.rfind(':');
      colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    if (hostPort.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return false;
    host = hostPort.substr(0, colon);
  }
  return isLoopbackHost(host);
}

}  // namespace ravesk::net
