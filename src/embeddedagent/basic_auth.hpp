#pragma once

// The password on a tunnel: visitors of a host registered with one must send it as HTTP Basic
// credentials, or the agent answers them itself and the local service never sees the request.

#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

/// Whether `headers` hold exactly one `Authorization` line whose Basic credentials are
/// `credential` ("user:password"). The comparison takes the same time wherever the bytes differ.
[[nodiscard]] bool basicAuthorized(const protocol::HeaderMap& headers, std::string_view credential);

/// The answer for a visitor without the password: 401 with a Basic challenge naming `host`.
[[nodiscard]] protocol::HTTPResponse unauthorizedAnswer(const std::string& requestID, std::string_view host);

}  // namespace ravesk::embeddedagent
