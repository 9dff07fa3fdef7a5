#pragma once

// The control plane's REST API as a function from request to response: no sockets, so every rule
// can be tested directly.
//
//   POST   /v1/tunnels                 create a tunnel (201 with the tunnel)
//   GET    /v1/tunnels?machine_id=ID   the machine's tunnels in creation order (200 with an array)
//   DELETE /v1/tunnels/ID              remove a tunnel (204)
//
// Every call carries "Authorization: Bearer <token>". A missing or unknown token answers 401; a
// token of another machine than the one named answers 403, and so does a create past the machine's
// tunnel quota. Refusals carry {"error": "..."}.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "devserver/state/registry.hpp"

namespace ravesk::devserver {

struct ApiRequest {
  std::string method;
  std::string target;         ///< request target: path and query as received
  std::string authorization;  ///< the Authorization header's value
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;                     ///< JSON, or empty for 204
  std::string allow;                    ///< the Allow header of a 405, else empty
  std::optional<TunnelRecord> removed;  ///< set by a successful delete: its agents must hear of it
  bool failedLogin = false;             ///< a bearer token was offered that is no machine's
  bool loggedIn = false;                ///< the bearer token was a machine's
  std::chrono::seconds retryAfter{0};   ///< the Retry-After header of a 429, else zero
};

/// What the service's options allow a machine.
struct ApiPolicy {
  std::size_t maxTunnelsPerMachine = 50;
};

/// Handles one control-plane call against `registry`.
[[nodiscard]] ApiResponse handleApi(Registry& registry, const ApiRequest& req, const ApiPolicy& policy = {});

/// The 429 for a client that failed to log in too often, to try again after `wait`.
[[nodiscard]] ApiResponse tooManyFailedLogins(std::chrono::seconds wait);

/// The JSON form of a tunnel: {"id","host","url","status"}.
[[nodiscard]] std::string tunnelJSON(const TunnelRecord& t);

}  // namespace ravesk::devserver
