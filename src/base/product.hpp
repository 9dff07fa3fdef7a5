#pragma once

// How the program names itself to the servers it talks to.

#include <string_view>

namespace ravesk {

/// The product token sent as `User-Agent`: by the HTTP client when the caller's headers have none,
/// and in the WebSocket opening request.
inline constexpr std::string_view kUserAgent = "ravesk-dorl/0.1";

}  // namespace ravesk
