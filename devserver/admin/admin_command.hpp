#pragma once

// `ravesk-dorl-devserver admin`: the operator's client of the admin address's management API.
// It lists machines and tunnels as a table (or the API's JSON), deletes tunnels, revokes machines
// and lifts refusals, with the admin token read from its file.

#include <ostream>
#include <span>
#include <string>

namespace ravesk::devserver {

/// The admin address the command talks to unless --admin says otherwise: the one the packaged
/// defaults file gives the service.
inline constexpr const char* kDefaultAdminAddress = "127.0.0.1:7071";

/// The admin token's file unless --token-file or RAVESK_ADMIN_TOKEN_FILE says otherwise: the one
/// the packaged service makes beside its state file (readable by root).
inline constexpr const char* kDefaultAdminTokenFile = "/var/lib/ravesk-dorl/admin-token";

/// The usage text of the admin command.
[[nodiscard]] std::string adminUsage();

/// Runs the admin command with the words after "admin"; returns the exit code (0 done, 1 failed,
/// 2 wrong usage). Results go to `out`, errors to `err`.
int runAdminCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace ravesk::devserver
