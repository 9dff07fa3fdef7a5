#pragma once

// The credential of the admin address: a token kept in a file that only its owner (and, for a
// packaged service, an admin group) may read. The service reads it, or makes it when it has
// none; the `admin` command reads the same file and sends the token as a bearer token.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::devserver {

/// The token in the file at `path`: its first line, without surrounding blanks. Refused when the
/// file is empty or anyone but its owner and group may read it.
[[nodiscard]] Result<std::string> readAdminToken(const std::string& path);

/// Makes the file at `path` (which must not exist) with a fresh random token, readable by its owner
/// only; returns the token.
[[nodiscard]] Result<std::string> makeAdminTokenFile(const std::string& path);

/// The token file a service without --admin-token-file uses: "admin-token" beside its state file;
/// without one, in a new folder of its own under $TMPDIR (or /tmp). Empty with an error when
/// that folder cannot be made.
[[nodiscard]] Result<std::string> defaultAdminTokenPath(const std::string& statePath);

/// Whether `authorization` (an Authorization header's value) is "Bearer <token>", compared in
/// constant time. Never true for an empty token.
[[nodiscard]] bool bearerMatches(std::string_view authorization, std::string_view token);

}  // namespace ravesk::devserver
