#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::os {

/// "<op> <path>: <reason>", the reason being the system's text for `err` with a lower-case first
/// letter ("open /etc/x: no such file or directory").
[[nodiscard]] Error pathError(std::string_view op, std::string_view path, int err);

/// The whole contents of the file at `path`.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

/// Creates `path` and every missing parent with `mode` (less the umask); existing directories are
/// left as they are.
[[nodiscard]] Result<void> mkdirAll(const std::string& path, mode_t mode);

/// The directory part of `path`: everything before the last slash ("." when there is none).
[[nodiscard]] std::string dirName(std::string_view path);

/// Cleans `path` lexically: repeated slashes collapse,
/// "." elements go, ".." elements remove the element before them.
[[nodiscard]] std::string cleanPath(std::string_view path);

/// The value of the environment variable `name`, or "" when it is unset.
[[nodiscard]] std::string getenv(const char* name);

}  // namespace ravesk::os
