#include "cli/adapters.hpp"

namespace ravesk::cli {

namespace {

expose::Tunnel convert(const controlplane::Tunnel& t) { return {t.ID, t.Host, t.URL, t.Status}; }

}  // namespace

Result<void> localAdapter::AddTunnel(const Context& ctx, const expose::AddTunnelRequest& req) {
  return client_.AddTunnel(ctx, {req.Host, req.Target, req.Auth});
}

Result<void> localAdapter::RemoveTunnel(const Context& ctx, const std::string& host) {
  return client_.RemoveTunnel(ctx, host);
}

Result<void> localAdapter::Status(const Context& ctx) { return client_.Status(ctx); }

Result<expose::Tunnel> controlAdapter::CreateTunnel(const Context& ctx,
                                                    const expose::CreateTunnelRequest& req) {
  auto t = client_.CreateTunnel(ctx, {req.MachineID, req.LocalPort, req.RequestedSubdomain});
  if (!t) return std::unexpected(std::move(t.error()));
  return convert(*t);
}

Result<void> controlAdapter::DeleteTunnel(const Context& ctx, const std::string& id) {
  return client_.DeleteTunnel(ctx, id);
}

Result<std::vector<expose::Tunnel>> controlAdapter::ListTunnels(const Context& ctx,
                                                                const std::string& machineID) {
  auto list = client_.ListTunnels(ctx, machineID);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<expose::Tunnel> out;
  if (*list) {
    out.reserve((*list)->size());
    for (const auto& t : **list) out.push_back(convert(t));
  }
  return out;
}

}  // namespace ravesk::cli
