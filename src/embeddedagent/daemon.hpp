#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::embeddedagent {

/// The relay agent's settings.
struct Config {
  std::string ServerURL;       ///< ws:// or wss:// URL of the agent server
  std::string MachineID;       ///< sent in the hello
  std::string Token;           ///< sent in the hello
  std::string LocalAPIListen;  ///< listen address of the local control API, "host:port"
  /// Where the tunnels' passwords are kept from one agent to the next (see password_file.hpp);
  /// empty: nowhere.
  std::string PasswordFile = {};
};

/// Runs the relay agent: serves the local control API, connects once to the agent server, says
/// hello, and relays messages until the connection fails or `ctx` fires. Always returns an error:
/// the signal's own error when `ctx` fired, else what ended the connection.
[[nodiscard]] Error Run(const Context& ctx, const Config& cfg);

}  // namespace ravesk::embeddedagent
