#pragma once

// Durations and byte counts as people write them on a command line or in an environment variable.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::units {

/// A whole decimal number without sign or blanks. Error: `not a number: "x"`.
[[nodiscard]] Result<std::uint64_t> parseNumber(std::string_view text);

/// "20s", "500ms", "2m", or a bare number of seconds; "0" is zero. Errors: `not a number: "x"`,
/// "too large" (past about 34 years).
[[nodiscard]] Result<std::chrono::milliseconds> parseDuration(std::string_view text);

/// `d` for messages: "10s" for whole seconds, else "250ms".
[[nodiscard]] std::string formatDuration(std::chrono::milliseconds d);

/// A byte count: a number with an optional binary suffix K, M or G, in either case ("64M",
/// "1048576"). Errors: `not a number: "x"`, "too large" (past 1 TiB).
[[nodiscard]] Result<std::uint64_t> parseSize(std::string_view text);

}  // namespace ravesk::units
