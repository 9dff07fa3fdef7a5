#pragma once

// The choice of proxy for an outgoing connection, taken from the environment. Shared by the HTTP
// client and the WebSocket client so that both reach a host the same way.

#include <string>
#include <string_view>

namespace ravesk::net {

/// The proxy URL to use for a request to `scheme` ("http", "https", "ws", "wss") on `host` (a name,
/// or an IP literal without brackets) and `port` (empty: the scheme's default port).
///
/// HTTP_PROXY serves http and ws, HTTPS_PROXY serves https and wss; each variable, and NO_PROXY, is
/// also read in lower case when the upper-case one is unset or empty. The result is empty when the
/// connection goes direct: always for the name localhost and for loopback addresses, when no proxy
/// variable applies, and when NO_PROXY excludes the host. NO_PROXY is a comma-separated list: "*"
/// excludes every host; a name (with or without a leading "." or "*.") excludes itself and its
/// subdomains; an IP address excludes that address; a CIDR range excludes the addresses in it; a
/// name or address may carry ":port" to exclude that port only. A proxy value without a scheme
/// means http://.
[[nodiscard]] std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace ravesk::net
