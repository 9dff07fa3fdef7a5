#pragma once

// How the program names itself: its version, and the product token it sends to the servers it
// talks to.

#include <string_view>

namespace ravesk {

/// The build's version: the project's version, followed by "+" and `git describe` of the source
/// tree when the build was configured from a git checkout ("0.1.0+984183b-dirty").
[[nodiscard]] std::string_view version();

/// The product token sent as `User-Agent`: by the HTTP client when the caller's headers have none,
/// and in the WebSocket opening request. "ravesk-dorl/" and the version.
[[nodiscard]] std::string_view productToken();

}  // namespace ravesk
