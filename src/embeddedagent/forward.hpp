#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

/// The status of the answer made up for a request that the local service answered with 101
/// (Switching Protocols): the relay carries whole HTTP exchanges, not switched connections.
inline constexpr int kUpgradeNotCarriedStatus = 501;

/// Replays the relayed request `req` against the local service at `target` (a base URL such as
/// "http://127.0.0.1:3000"; its own path and query are replaced by the request's) with the
/// process-wide HTTP client: exactly one request, whose complete answer is returned as the local
/// service gave it. A redirect goes back to the visitor like any other answer (its `Set-Cookie`
/// lines included); its `Location` is passed through `publicLocation`.
///
/// Any status, 4xx and 5xx included, is a success. Errors read "parse target: ...",
/// "build request: ...", "forward request: ..." or "read response body: ...", each wrapping its cause
/// (`is(ErrorKind::Canceled)` finds a cancellation through `ctx`). A 101 answer is not relayed: its
/// connection is dropped and the answer is `kUpgradeNotCarriedStatus` with a short text body.
[[nodiscard]] Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                                            const protocol::HTTPRequest& req);

/// A `Location` value as the visitor should see it. One that names the local service's own origin
/// as the app saw it (`target`'s scheme with the host 127.0.0.1, localhost, [::1] or `target`'s
/// own, and `target`'s port; scheme and host compared without regard to case) is made
/// scheme-relative on the public host: "http://127.0.0.1:3000/x?y" becomes "//<publicHost>/x?y",
/// so that an app which writes absolute URLs from the host it was called by keeps the visitor on
/// the tunnel. Any other value (another port, another host, a relative reference), and every value
/// when `publicHost` is empty, comes back exactly as it is.
[[nodiscard]] std::string publicLocation(std::string_view location, std::string_view target,
                                         std::string_view publicHost);

}  // namespace ravesk::embeddedagent
