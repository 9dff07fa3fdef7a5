#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

/// The status of the answer made up for a request that the local service answered with 101
/// (Switching Protocols): the relay carries whole HTTP exchanges, not switched connections.
inline constexpr int kUpgradeNotCarriedStatus = 501;

/// Replays the relayed request `req` against the local service at `target` (a base URL such as
/// "http://127.0.0.1:3000"; its own path and query are replaced by the request's) with the
/// process-wide HTTP client, and returns the complete final answer, redirects followed.
///
/// Any status, 4xx and 5xx included, is a success. Errors read "parse target: ...",
/// "build request: ...", "forward request: ..." or "read response body: ...", each wrapping its cause
/// (`is(ErrorKind::Canceled)` finds a cancellation through `ctx`). A 101 answer is not relayed: its
/// connection is dropped and the answer is `kUpgradeNotCarriedStatus` with a short text body.
[[nodiscard]] Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                                            const protocol::HTTPRequest& req);

}  // namespace ravesk::embeddedagent
