#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::cli {

/// The exit status of an agent whose credentials the service refused (sysexits' EX_NOPERM): a
/// supervisor should not restart it until `init` has saved new ones.
inline constexpr int kCredentialsRefusedStatus = 77;

/// True for the help words "-h", "help" and "--help".
[[nodiscard]] bool isHelpArg(std::string_view arg);

/// Writes the usage text of `topic` ("init", "expose", "ls", "stop"; anything else: the general
/// text) to `out`. Write errors are ignored.
void writeHelp(std::ostream& out, std::string_view topic);

/// `init <control-plane-url> <agent-server-url> <machine-id> <token>`: writes the configuration.
[[nodiscard]] Result<void> runInit(std::span<const std::string> args, std::ostream& out);

/// The address the agent's local API listens on, "host:port", from the configuration's
/// `local_agent_url` (127.0.0.1:4317 when it is empty): an http:// URL whose host is a loopback
/// address, port 80 when it names none. Anything else fails, naming the URL.
[[nodiscard]] Result<std::string> localAPIListen(std::string_view localAgentURL);

/// `agent`: runs the relay agent until its connection ends.
[[nodiscard]] Result<void> runAgent(const Context& ctx);

/// The whole program: dispatches `args` (element 0 is the program name) and returns the exit
/// status. Errors end the process through the fatal log line.
[[nodiscard]] int Main(std::span<const std::string> args);

}  // namespace ravesk::cli
