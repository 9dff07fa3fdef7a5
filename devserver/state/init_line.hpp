#pragma once

// The `ravesk-dorl init` line that sets up one machine, and the two URLs it names: what the
// service prints at start and what the admin API hands out for a machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/state/options.hpp"

namespace ravesk::devserver {

/// The control plane's URL as a machine uses it: `publicURL` when a proxy stands in front, else
/// "http://HOST:PORT" of the listener, a wildcard listen host shown as loopback.
[[nodiscard]] std::string controlPlaneURL(const std::optional<PublicURL>& publicURL,
                                          std::string_view listenHost, std::uint16_t port);

/// The agent server's URL below `controlPlaneURL`: "ws://.../v1/agent", "wss://..." for https.
[[nodiscard]] std::string agentServerURL(std::string_view controlPlaneURL);

/// "ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>".
[[nodiscard]] std::string initLine(std::string_view controlPlaneURL, std::string_view agentServerURL,
                                   std::string_view machineId, std::string_view token);

}  // namespace ravesk::devserver
