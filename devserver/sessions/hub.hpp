#pragma once

// What the sessions of the development service share: the options, the log sinks, the registry,
// the agents that said hello, and the numbering of relayed requests. Everything here is used from
// the server's one thread, so nothing is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/spool.hpp"
#include "devserver/relay/budget.hpp"
#include "devserver/relay/context.hpp"
#include "devserver/relay/metrics.hpp"
#include "devserver/sessions/agent.hpp"
#include "devserver/state/init_line.hpp"
#include "devserver/state/login_guard.hpp"
#include "devserver/state/options.hpp"
#include "devserver/state/registry.hpp"
#include "devserver/state/store.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

/// A refused login, as the admin address shows it: never the value offered as a machine ID unless
/// it names a configured machine, since a mistyped ID may be a token.
struct FailedLogin {
  std::chrono::system_clock::time_point at;
  std::string machineId;  ///< a configured (or revoked) machine's ID, else empty
  std::string from;       ///< the client's address
};

/// How many refused logins the admin address remembers.
inline constexpr std::size_t kRecentFailedLogins = 50;

class Hub final : public RelayContext {
 public:
  /// `publicPort` is the port the server listens on; tunnel hosts carry it unless it is 80.
  Hub(const Options& opts, LogSinks logs, std::uint16_t publicPort);

  /// The control plane's URL as machines use it (see `devserver::controlPlaneURL`).
  [[nodiscard]] std::string controlPlaneURL() const {
    return devserver::controlPlaneURL(opts_.publicURL, opts_.listenHost, publicPort_);
  }
  /// The agent server's URL as machines use it.
  [[nodiscard]] std::string agentServerURL() const { return devserver::agentServerURL(controlPlaneURL()); }

  /// The options the server was started with.
  [[nodiscard]] const Options& options() const override { return opts_; }
  /// The machines and their tunnels.
  [[nodiscard]] Registry& registry() override { return registry_; }

  /// Logs an event line (agents coming and going, refusals).
  void event(const std::string& text) const override;
  /// Logs an access line, unless the options ask for quiet.
  void access(const std::string& line) const override;

  /// Counts a new agent connection, open until `agentClosed`, and returns its ID.
  [[nodiscard]] AgentId agentOpened();
  /// Counts an agent connection of `agentOpened` as closed; the hub must outlive every session.
  void agentClosed();
  /// Agent connections not yet closed, said hello or not.
  [[nodiscard]] std::size_t openAgents() const { return openAgents_; }

  /// Marks a request as being served (from its head until its answer is written, or its visitor
  /// is gone) until the returned token is dropped. A graceful stop waits for these.
  [[nodiscard]] std::shared_ptr<void> serving();
  /// Requests marked by `serving` whose token is still held.
  [[nodiscard]] std::size_t requestsInFlight() const { return inFlight_; }
  /// From now on new requests are refused: the service is stopping.
  void beginDrain() { draining_ = true; }
  [[nodiscard]] bool draining() const { return draining_; }

  /// Agent `id` said a valid hello: requests for the hosts it serves are routed to it.
  void join(AgentId id, std::shared_ptr<Agent> agent);
  /// Agent `id` went away: its hosts are served by nobody. Nothing happens for an unknown ID.
  void leave(AgentId id);
  /// The connected agent that serves `tunnel`, or nullptr.
  [[nodiscard]] std::shared_ptr<Agent> agentServing(const TunnelRecord& tunnel) const;
  /// The connected agents, in the order they connected.
  [[nodiscard]] std::vector<std::shared_ptr<Agent>> agents() const;
  /// Drops the hub's references to the agents (the server is going away).
  void clearAgents() { agents_.clear(); }
  /// Replaces the machines (the machines file was read again) and disconnects the agents of those
  /// that are gone or whose token changed: their credentials no longer let them in.
  void replaceMachines(std::vector<Machine> machines);
  /// Tells every connected agent of `machineId` that `host` is gone.
  void broadcastRemove(const std::string& machineId, const std::string& host);

  /// The client that a request from `peer` with these X-Forwarded-For lines stands for, given the
  /// options' trusted proxies.
  [[nodiscard]] std::string clientOf(std::string_view peer,
                                     const std::vector<std::string_view>& forwardedFor) const;
  /// How long `client` is still refused at logins, in whole seconds rounded up; zero when it may
  /// try.
  [[nodiscard]] std::chrono::seconds loginRefusedFor(const std::string& client) const;
  /// A login of `kind` from `client` offered credentials that are no machine's (`what` says how,
  /// never with the credentials): counted, logged, kept among the recent failures (under
  /// `offeredMachineId` only when that is a configured machine), and perhaps the start of the
  /// client's refusal. `offered` is what was offered (kept only as a fingerprint): the same wrong
  /// credentials offered again, as a stale agent does, count once.
  void loginFailed(LoginKind kind, const std::string& client, std::string_view what,
                   std::string_view offeredMachineId = {}, std::string_view offered = {});
  /// A login from `client` succeeded: its failures so far are forgiven.
  void loginSucceeded(const std::string& client) { logins_.succeeded(client); }
  /// Lifts `client`'s refusal and forgets its failures; false when nothing was held against it.
  bool unblockLogins(const std::string& client);
  /// The clients refused at logins now, with how long each still is, in whole seconds rounded up.
  [[nodiscard]] std::vector<std::pair<std::string, std::chrono::seconds>> refusedClients() const;
  /// A login of `kind` was refused unchecked because its client had failed too often.
  void loginRefused(LoginKind kind) { metrics_.loginRefused(kind); }
  /// Deletes tunnel `id` (from the store too) and tells its machine's agents; false when there is
  /// no such tunnel.
  [[nodiscard]] Result<bool> deleteTunnel(std::string_view id);
  /// Machine `id` may no longer log in (until its token changes in the machines file or it is
  /// unrevoked; kept in the state file across restarts): its agents
  /// are closed and its tunnels deleted, which frees their names. The IDs of the deleted tunnels,
  /// or an error when no configured machine has that ID.
  [[nodiscard]] Result<std::vector<std::string>> revoke(std::string_view id);
  /// Machine `id` may log in again with its token; false when it was not revoked.
  [[nodiscard]] Result<bool> unrevoke(std::string_view id);
  /// When the first agent of `machineId` that is still connected said hello; nullopt when none is.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> onlineSince(
      std::string_view machineId) const;

  /// The latest refused logins, oldest first.
  [[nodiscard]] const std::deque<FailedLogin>& failedLogins() const { return failedLogins_; }
  /// Refused logins for each machine since the start.
  [[nodiscard]] const std::map<std::string, std::uint64_t>& failedLoginsByMachine() const {
    return failedByMachine_;
  }

  /// The ID of the next relayed request: "req_1", "req_2", ...
  [[nodiscard]] std::string nextRequestId();

  /// Loads the tunnels kept in `store` into the registry (each offline until its machine's agent
  /// says hello), and keeps every later change there.
  [[nodiscard]] Result<void> useStore(std::unique_ptr<Store> store);

  /// Folds the state file's write-ahead log into it (see `Store::checkpoint`).
  [[nodiscard]] Result<void> checkpoint() { return store_ ? store_->checkpoint() : Result<void>(); }
  /// A consistent copy of the state file (see `Store::backup`).
  [[nodiscard]] Result<std::string> backup() {
    if (!store_) return fail("no state");
    return store_->backup();
  }

  /// The room that visitors' unread answers and request bodies share.
  [[nodiscard]] Budget& budget() override { return budget_; }

  /// The counters of the admin address's /metrics.
  [[nodiscard]] Metrics& metrics() override { return metrics_; }
  /// The gauges of /metrics that are the service's state.
  [[nodiscard]] StateGauges stateGauges() const;

 private:
  Options opts_;
  std::uint16_t publicPort_;
  LogSinks logs_;
  std::unique_ptr<Store> store_;  // before the registry, which writes to it
  Registry registry_;
  Metrics metrics_;
  std::vector<AddressBlock> trustedProxies_;
  LoginGuard logins_;
  Budget budget_;
  std::map<AgentId, std::shared_ptr<Agent>> agents_;
  std::map<AgentId, std::chrono::system_clock::time_point> joinedAt_;
  void recordFailedLogin(std::string_view offeredMachineId, std::string from);

  std::deque<FailedLogin> failedLogins_;
  std::map<std::string, std::uint64_t> failedByMachine_;
  AgentId nextAgent_ = 1;
  std::uint64_t nextRequest_ = 1;
  std::size_t openAgents_ = 0;
  std::size_t inFlight_ = 0;
  bool draining_ = false;
};

}  // namespace ravesk::devserver
