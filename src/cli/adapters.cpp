/*
 * Lets the tunnel commands work against their own interfaces while the HTTP clients do the
 * requests. Requests and results are copied between the two sides' structs, and failures come back
 * as error results. The adapters hold references to the clients, which therefore must outlive
 * them.
 */
#include "cli/adapters.hpp"

#include "base/text.hpp"

namespace ravesk::cli {

namespace {

// Filled by position, so the order here has to follow the fields of `expose::Tunnel`.
expose::Tunnel convert(const controlplane::Tunnel& t) { return {t.ID, t.Host, t.URL, t.Status}; }

}  // namespace

Result<void> localAdapter::AddTunnel(const Context& ctx, const expose::AddTunnelRequest& req) {
  return client_.AddTunnel(ctx, {req.Host, req.Target, req.Auth});
}

Result<void> localAdapter::RemoveTunnel(const Context& ctx, const std::string& host) {
  return client_.RemoveTunnel(ctx, host);
}

Result<void> localAdapter::Status(const Context& ctx) {
  // An agent of another configuration may answer at this address: it must not be handed a tunnel
  // that its service would never route to it.
  auto served = client_.ServedMachine(ctx);
  if (!served) return fail(std::move(served.error()));
  // Equality is tested before emptiness, so the message about an agent that names no machine
  // appears only when this configuration has an id.
  if (*served == machineID_) return {};
  const auto where = "the local agent at " + client_.baseURL();
  // An empty answer gets its own message because there is no other machine to name in it.
  if (served->empty())
    return fail(where +
                " does not say which machine it serves (an agent of an older version?): end it, and the "
                "next expose starts a new one");
  return fail(where + " serves machine " + text::quote(*served) + ", not " + text::quote(machineID_) +
              " of this configuration: give each configuration its own local_agent_url (such as "
              "http://127.0.0.1:4318)");
}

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
  // The client's list may itself be unset, which counts as no tunnels: the caller gets an empty
  // vector, not an error.
  if (*list) {
    out.reserve((*list)->size());
    for (const auto& t : **list) out.push_back(convert(t));
  }
  return out;
}

}  // namespace ravesk::cli
