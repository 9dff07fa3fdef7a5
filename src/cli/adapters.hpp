#pragma once

// The tunnel commands' two client interfaces, implemented on the HTTP clients. Each operation
// forwards to the client's operation of the same name and returns its error unchanged.

#include "controlplane/client.hpp"
#include "expose/command.hpp"
#include "localagent/client.hpp"

namespace ravesk::cli {

class localAdapter final : public expose::LocalAgentClient {
 public:
  /// `machineID`: the configuration's; `Status` fails unless the agent found serves that machine.
  localAdapter(const localagent::Client& client, std::string machineID)
      : client_(client), machineID_(std::move(machineID)) {}
  Result<void> AddTunnel(const Context& ctx, const expose::AddTunnelRequest& req) override;
  Result<void> RemoveTunnel(const Context& ctx, const std::string& host) override;
  Result<void> Status(const Context& ctx) override;

 private:
  const localagent::Client& client_;
  std::string machineID_;
};

class controlAdapter final : public expose::ControlPlaneClient {
 public:
  explicit controlAdapter(const controlplane::Client& client) : client_(client) {}
  Result<expose::Tunnel> CreateTunnel(const Context& ctx, const expose::CreateTunnelRequest& req) override;
  Result<void> DeleteTunnel(const Context& ctx, const std::string& id) override;
  Result<std::vector<expose::Tunnel>> ListTunnels(const Context& ctx, const std::string& machineID) override;

 private:
  const controlplane::Client& client_;
};

}  // namespace ravesk::cli
