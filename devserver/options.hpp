#pragma once

// Command line of the development tunnel service.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devserver/state/options.hpp"

namespace ravesk::devserver {

/// Parses the arguments after the program name. Errors name the option and what is wrong with it.
[[nodiscard]] Result<Options> parseOptions(const std::vector<std::string>& args);

/// The usage text, listing every option with its default.
[[nodiscard]] std::string usage();

/// "20s", "500ms", "2m", or a bare number of seconds.
[[nodiscard]] Result<std::chrono::milliseconds> parseDuration(std::string_view text);

/// A byte count: a number with an optional binary suffix K, M or G ("64M", "1048576").
[[nodiscard]] Result<std::uint64_t> parseSize(std::string_view text);

}  // namespace ravesk::devserver
