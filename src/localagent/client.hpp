#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::localagent {

struct AddTunnelRequest {
  std::string Host;
  std::string Target;
  std::string Auth{};  ///< "user:password" that the agent asks of every visitor; empty: none (not sent)
};

/// The client of the relay agent's local control API. Immutable; uses the process-wide HTTP
/// client; no credentials. Only the exact success status counts; no answer body is read.
class Client {
 public:
  explicit Client(std::string baseURL);

  /// GET /local/status; success on 200.
  [[nodiscard]] Result<void> Status(const Context& ctx) const;
  /// GET /local/status; on 200, the machine that the agent says it serves (its `X-Ravesk-Machine`
  /// header), empty when it names none.
  [[nodiscard]] Result<std::string> ServedMachine(const Context& ctx) const;
  /// POST /local/tunnels with {"host":...,"target":...}; success on 201.
  [[nodiscard]] Result<void> AddTunnel(const Context& ctx, const AddTunnelRequest& addReq) const;
  /// DELETE /local/tunnels/<host as one path segment>; success on 204.
  [[nodiscard]] Result<void> RemoveTunnel(const Context& ctx, const std::string& host) const;

  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
};

/// A client for `baseURL` with every trailing "/" removed.
[[nodiscard]] inline Client NewClient(std::string baseURL) { return Client(std::move(baseURL)); }

/// The compact JSON body of a registration; `auth` only when the request has one.
[[nodiscard]] std::string EncodeAddTunnelRequest(const AddTunnelRequest& req);

}  // namespace ravesk::localagent
