#pragma once

// The service's state that outlives connections: machines, their tunnels, and which connected agent
// serves each tunnel's host. Plain data, no sockets; the server drives it from one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devserver/state/options.hpp"
#include "devserver/state/store.hpp"

namespace ravesk::devserver {

/// Names a connected agent; handed out by the server.
using AgentId = std::uint64_t;
inline constexpr AgentId kNoAgent = 0;

struct TunnelRecord {
  std::string id;
  std::string host;  ///< "<name>.<domain>" plus ":<port>" unless the port is 80; lower case
  std::string url;   ///< "http://" + host, or the public URL's scheme instead
  std::string machineId;
  std::int64_t localPort = 0;
  AgentId agent = kNoAgent;    ///< the agent that serves `host`, if any
  std::uint64_t requests = 0;  ///< visitor requests answered, by its agent or by the service
  std::uint64_t requestBytes = 0, answerBytes = 0;  ///< their body bytes

  /// The local service the agent should forward to.
  [[nodiscard]] std::string target() const { return "http://127.0.0.1:" + std::to_string(localPort); }
  [[nodiscard]] std::string_view status() const { return agent == kNoAgent ? "offline" : "online"; }
};

class Registry {
 public:
  /// `publicPort` is the port visitors connect to; tunnel hosts carry it unless it is 80. With
  /// `publicURL`, tunnel hosts are below its host and carry its port only when it names one, URLs
  /// have its scheme, and a Host header may leave out the port (`domain` and `publicPort` are not
  /// used).
  Registry(std::vector<Machine> machines, std::string domain, std::uint16_t publicPort,
           const std::optional<PublicURL>& publicURL = std::nullopt);

  /// The machine whose token is `token`. Every machine's token is compared, in constant time, so
  /// the answer's timing tells nothing about how much of a token matched.
  [[nodiscard]] const Machine* machineByToken(std::string_view token) const;
  /// True when machine `id` exists and its token is `token` (compared in constant time).
  [[nodiscard]] bool authenticate(std::string_view id, std::string_view token) const;

  /// A new tunnel for `machineId`. `requested` is used as the name when it is a DNS label (in lower
  /// case); a name that is already taken gives nullptr. Otherwise a random free name is chosen.
  [[nodiscard]] const TunnelRecord* create(const std::string& machineId, std::int64_t localPort,
                                           std::string_view requested);
  /// The tunnel that machine `machineId` already holds under the name `requested` (a DNS label, in
  /// any letter case), now forwarding to `localPort` (kept in the store too when it changed);
  /// nullptr when the name is not a label, is free, or is another machine's. Asking again for one's
  /// own name is how a client finds its tunnel again after a restart.
  [[nodiscard]] Result<const TunnelRecord*> reclaim(std::string_view machineId, std::string_view requested,
                                                    std::int64_t localPort);
  /// Removes the tunnel `id` and returns it, or nullopt when there is none.
  std::optional<TunnelRecord> remove(std::string_view id);

  [[nodiscard]] const TunnelRecord* byId(std::string_view id) const;
  /// The tunnel whose host is `host`, compared without regard to letter case; a port of 80 may be
  /// written or left out.
  [[nodiscard]] const TunnelRecord* byHost(std::string_view host) const;
  /// Every tunnel in creation order.
  [[nodiscard]] std::vector<const TunnelRecord*> all() const;
  /// The machine's tunnels in creation order.
  [[nodiscard]] std::vector<const TunnelRecord*> tunnelsOf(std::string_view machineId) const;

  /// True when `host` (a Host header, port optional) names something below the domain, that is a
  /// request for the public ingress rather than for the service itself.
  [[nodiscard]] bool isIngressHost(std::string_view host) const;

  /// Agent `agent` of machine `machineId` announced `host`: it serves the host from now on, when
  /// the host is one of the machine's tunnels. Returns false (and changes nothing) otherwise.
  bool announce(AgentId agent, std::string_view machineId, std::string_view host);
  /// Agent `agent` stopped serving `host`; nothing changes when another agent serves it.
  void withdraw(AgentId agent, std::string_view host);
  /// Gives every tunnel of the machine that no agent serves to `agent`, and returns them.
  std::vector<const TunnelRecord*> adoptUnserved(AgentId agent, std::string_view machineId);
  /// The agent went away: its hosts are served by nobody.
  void agentGone(AgentId agent);

  /// Counts a visitor request for `host` and its body bytes, when `host` is a tunnel's.
  void countRequest(std::string_view host, std::uint64_t requestBytes, std::uint64_t answerBytes);

  /// The machines that may log in: those configured, less the revoked ones.
  [[nodiscard]] const std::vector<Machine>& machines() const { return machines_; }
  /// Replaces the machines. Tunnels stay: those of a machine that is gone are served by nobody
  /// until it comes back (or an admin deletes them). A revoked machine stays out while its token is
  /// the one it was revoked with. Returns the IDs of the machines that are gone or whose token
  /// changed, whose agents must not stay connected.
  std::vector<std::string> replaceMachines(std::vector<Machine> machines);
  /// Machine `id` may no longer log in, until the machines file gives it another token or it is
  /// unrevoked; kept in the store first. False when no such machine may log in now.
  [[nodiscard]] Result<bool> revoke(std::string_view id);
  /// Machine `id` may log in again (removed from the store first); false when it was not revoked.
  [[nodiscard]] Result<bool> unrevoke(std::string_view id);
  /// At start, the revocations kept in the store: a machine still configured with the token it was
  /// revoked with stays out; the others are forgotten, in the store too. The IDs kept revoked.
  std::vector<std::string> restoreRevocations(const std::vector<StoredRevocation>& kept);
  /// True when machine `id` was revoked and is still configured with the token it had.
  [[nodiscard]] bool revoked(std::string_view id) const;
  /// The revoked machines that are still configured.
  [[nodiscard]] const std::vector<Machine>& revokedMachines() const { return revoked_; }
  /// True when machine `id` is in the configuration, revoked or not.
  [[nodiscard]] bool configured(std::string_view id) const;

  /// From now on `saveTunnel` and `deleteSavedTunnel` write to `store`, which must outlive the
  /// registry; without one they do nothing.
  void keepIn(Store* store) { store_ = store; }
  /// Writes the new tunnel `t` (created with the requested name `requested`) to the store.
  [[nodiscard]] Result<void> saveTunnel(const TunnelRecord& t, std::string_view requested);
  /// Removes tunnel `id` from the store.
  [[nodiscard]] Result<void> deleteSavedTunnel(std::string_view id);
  /// Puts back a tunnel of an earlier run, served by nobody until an agent of its machine says
  /// hello. It keeps its ID and name; its host is the name below this run's domain and port, which
  /// is the stored host unless those changed. nullptr when its ID or host is taken already, or its
  /// name is not a DNS label.
  const TunnelRecord* restore(const StoredTunnel& t);

 private:
  TunnelRecord* find(std::string_view host);
  // A host as tunnel hosts are compared: lower case, without the port a Host may leave out.
  [[nodiscard]] std::string hostKey(std::string_view host) const;
  std::vector<Machine> machines_;
  std::vector<Machine> revoked_;  // with the token they had when revoked
  std::string domain_;
  std::string hostSuffix_;  // ".<domain>" plus ":<port>" unless 80
  std::string scheme_ = "http";
  std::string optionalPort_ = ":80";                    // what a Host header may leave out
  std::vector<std::unique_ptr<TunnelRecord>> tunnels_;  // creation order
  Store* store_ = nullptr;
};

/// `n` random bytes as lower-case hexadecimal (2n characters), from the system's secure source.
[[nodiscard]] std::string randomHex(std::size_t n);

/// True when `a` and `b` are equal; the time taken depends only on their lengths.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ravesk::devserver
