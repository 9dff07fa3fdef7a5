#pragma once

// Whether a host names this machine's loopback, by its literal form alone.

#include <string_view>

namespace ravesk::net {

/// Whether `host` (a URL's host or a Host header's, without its port) names this machine's loopback:
/// an IPv4 address in 127.0.0.0/8 written as four decimal numbers, the IPv6 loopback address in
/// brackets ("[::1]" or a longer spelling of it), or the name localhost, with or without the
/// trailing dot of a fully qualified name, in any letter case. Only these literal forms count: no
/// name is looked up, and shorthands such as "127.1", "0x7f.0.0.1" or "2130706433", which some
/// parsers widen to a loopback address and others to something else or nothing, do not.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

/// `isLoopbackHost` for "host[:port]" as a Host header carries it; the port, when present, is
/// digits only.
[[nodiscard]] bool isLoopbackHostPort(std::string_view hostPort);

}  // namespace ravesk::net
