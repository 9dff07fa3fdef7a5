#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::controlplane {

/// The body of a create request.
struct CreateTunnelRequest {
  std::string MachineID;
  std::int64_t LocalPort = 0;
  std::string RequestedSubdomain;  ///< left out of the body when empty
};

/// A tunnel as the control plane describes it.
struct Tunnel {
  std::string ID;
  std::string Host;
  std::string URL;
  std::string Status;
  bool operator==(const Tunnel&) const = default;
};

/// The client of the control plane's REST API under /v1/tunnels, authenticated with a bearer token.
/// Immutable; uses the process-wide HTTP client.
class Client {
 public:
  Client(std::string baseURL, std::string token);

  /// POST /v1/tunnels. A refusal (a status outside 200-299) fails with
  /// "unexpected create tunnel status: N". Every refusal's error carries the status and the service's
  /// `{"error": ...}` text as its detail.
  [[nodiscard]] Result<Tunnel> CreateTunnel(const Context& ctx, const CreateTunnelRequest& reqBody) const;
  /// GET /v1/tunnels?machine_id=...; nullopt when the control plane answered null.
  [[nodiscard]] Result<std::optional<std::vector<Tunnel>>> ListTunnels(const Context& ctx,
                                                                       const std::string& machineID) const;
  /// DELETE /v1/tunnels/<id>; only 204 counts as success.
  [[nodiscard]] Result<void> DeleteTunnel(const Context& ctx, const std::string& id) const;

  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  std::string token_;
};

/// A client for `baseURL` (every trailing "/" removed) and `token`.
[[nodiscard]] inline Client NewClient(std::string baseURL, std::string token) {
  return Client(std::move(baseURL), std::move(token));
}

/// Decodes the body of a successful create answer: one tunnel object (its first JSON value).
[[nodiscard]] Result<Tunnel> DecodeTunnel(std::string_view body);
/// Decodes the body of a list answer: an array of tunnel objects, or null (nullopt).
[[nodiscard]] Result<std::optional<std::vector<Tunnel>>> DecodeTunnelList(std::string_view body);

/// The compact JSON body of a create request.
[[nodiscard]] std::string EncodeCreateTunnelRequest(const CreateTunnelRequest& req);

}  // namespace ravesk::controlplane
