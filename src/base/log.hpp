#pragma once

#include <string_view>

namespace ravesk::log {

/// Writes one line to standard error: "YYYY/MM/DD HH:MM:SS <text>" in local time, with a newline
/// unless `text` already ends with one.
void line(std::string_view text);

/// Writes `text` as `line` does and ends the process with `status`.
[[noreturn]] void fatal(std::string_view text, int status = 1);

}  // namespace ravesk::log
