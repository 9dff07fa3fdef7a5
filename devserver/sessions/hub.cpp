/*
 * Keeps the live state that sessions share and carries each administrative change through the
 * registry, the connected agents and the event log. A connection takes an ID from agentOpened,
 * joins under it after its hello, and gives it up through leave. A request finds its agent by the
 * ID in the tunnel's record, looked up in the map that join fills. Changes that shut a machine out
 * reach the registry first and the open connections after.
 */
#include "devserver/sessions/hub.hpp"

#include <algorithm>
#include <functional>

#include "devserver/sessions/agent.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

Hub::Hub(const Options& opts, LogSinks logs, std::uint16_t publicPort)
    : opts_(opts),
      publicPort_(publicPort),
      logs_(std::move(logs)),
      registry_(opts.machines, opts.domain, publicPort, opts.publicURL),
      budget_(opts.bufferMemory, opts.bufferDisk, opts.clientShare) {
  for (const auto& text : opts.trustedProxies) {
    if (auto block = parseAddressBlock(text)) trustedProxies_.push_back(*block);  // checked with the options
  }
}

void Hub::event(const std::string& text) const {
  if (logs_.event) logs_.event(text);
}

// Quiet silences access lines only; events are logged regardless.
void Hub::access(const std::string& line) const {
  if (logs_.access && !opts_.quiet) logs_.access(line);
}

// IDs count up and are not handed out again when a connection closes, so one kept after `leave`
// finds no agent rather than a newer one.
AgentId Hub::agentOpened() {
  ++openAgents_;
  return nextAgent_++;
}

void Hub::agentClosed() { --openAgents_; }

// The token tests as null even while held, because it owns a null pointer with a deleter. Copies
// share one count, which falls when the last is dropped, and the deleter uses this hub, so the hub
// must outlive every token.
std::shared_ptr<void> Hub::serving() {
  ++inFlight_;
  // The token holds nothing: its deleter is the count going down, whoever drops it last.
  return {nullptr, [this](void*) { --inFlight_; }};
}

// Both maps are filled together: onlineSince looks up the join time of every agent in `agents_`
// with `at`, which throws on a missing ID.
void Hub::join(AgentId id, std::shared_ptr<Agent> agent) {
  agents_[id] = std::move(agent);
  joinedAt_[id] = std::chrono::system_clock::now();
}

void Hub::leave(AgentId id) {
  agents_.erase(id);
  joinedAt_.erase(id);
  registry_.agentGone(id);
}

std::shared_ptr<Agent> Hub::agentServing(const TunnelRecord& tunnel) const {
  const auto it = agents_.find(tunnel.agent);
  return it == agents_.end() ? nullptr : it->second;
}

// The copied pointers also keep each agent alive while a caller closes it, even if the hub drops
// its own reference meanwhile.
std::vector<std::shared_ptr<Agent>> Hub::agents() const {
  std::vector<std::shared_ptr<Agent>> out;
  out.reserve(agents_.size());
  for (const auto& [id, agent] : agents_) out.push_back(agent);
  return out;
}

void Hub::replaceMachines(std::vector<Machine> machines) {
  const auto gone = registry_.replaceMachines(std::move(machines));
  for (const auto& agent : agents()) {  // a snapshot: closing makes the agent leave the hub
    if (std::find(gone.begin(), gone.end(), agent->machineId()) != gone.end())
      agent->close(Agent::CloseCode::CredentialsRefused, "the machine's token is no longer valid");
  }
}

void Hub::broadcastRemove(const std::string& machineId, const std::string& host) {
  protocol::Envelope env;
  env.Type = protocol::type::TunnelRemove;
  env.TunnelRemove = protocol::TunnelUpdate{host, ""};
  // This walks the map itself, not a snapshot, so `send` must not make an agent join or leave
  // before it returns.
  for (const auto& [id, agent] : agents_) {
    if (agent->machineId() == machineId) agent->send(env);
  }
}

Result<bool> Hub::deleteTunnel(std::string_view id) {
  const auto* t = registry_.byId(id);
  if (t == nullptr) return false;
  // The store goes first: if it fails, the tunnel stays in the registry and no agent is told that
  // it is gone.
  if (auto st = registry_.deleteSavedTunnel(id); !st) return fail(std::move(st.error()));
  const auto removed = registry_.remove(id);
  broadcastRemove(removed->machineId, removed->host);
  return true;
}

Result<std::vector<std::string>> Hub::revoke(std::string_view id) {
  // An error means the revocation was not saved; a false value means no such machine. Both return
  // before any agent is closed or tunnel deleted.
  auto revoked = registry_.revoke(id);
  if (!revoked) return fail("could not save the revocation: " + revoked.error().message());
  if (!*revoked) return fail("no machine \"" + std::string(id) + "\" may log in");
  for (const auto& agent : agents()) {  // a snapshot: closing makes the agent leave the hub
    if (agent->machineId() == id)
      agent->close(Agent::CloseCode::CredentialsRefused, "the machine was revoked");
  }
  std::vector<std::string> deleted;
  // The IDs are copied because deleteTunnel removes the records these pointers lead to. If one
  // deletion fails the loop ends, with the revocation and the earlier deletions still in force.
  for (const auto* t : registry_.tunnelsOf(id)) deleted.push_back(t->id);
  for (const auto& tunnel : deleted) {
    if (auto st = deleteTunnel(tunnel); !st) return fail(std::move(st.error()));
  }
  event("machine " + std::string(id) + " revoked: " + std::to_string(deleted.size()) + " tunnel(s) deleted");
  return deleted;
}

Result<bool> Hub::unrevoke(std::string_view id) {
  auto lifted = registry_.unrevoke(id);
  if (!lifted) return fail("could not delete the saved revocation: " + lifted.error().message());
  if (*lifted) event("machine " + std::string(id) + " may log in again: its revocation was lifted");
  return lifted;
}

std::optional<std::chrono::system_clock::time_point> Hub::onlineSince(std::string_view machineId) const {
  std::optional<std::chrono::system_clock::time_point> since;
  for (const auto& [id, agent] : agents_) {
    // The earliest time is searched for because IDs follow the order of connecting, not of hellos.
    // If agent 3 said hello at 10:05 and agent 4 at 10:02, the answer is 10:02.
    if (agent->machineId() != machineId) continue;
    const auto at = joinedAt_.at(id);
    if (!since || at < *since) since = at;
  }
  return since;
}

void Hub::recordFailedLogin(std::string_view offeredMachineId, std::string from) {
  const bool known = registry_.configured(offeredMachineId);
  FailedLogin f{std::chrono::system_clock::now(), known ? std::string(offeredMachineId) : "",
                std::move(from)};
  // Counted before `f` is moved away. Unknown machine IDs share the empty key, so made-up IDs
  // cannot grow the map.
  ++failedByMachine_[f.machineId];
  failedLogins_.push_back(std::move(f));
  if (failedLogins_.size() > kRecentFailedLogins) failedLogins_.pop_front();
}

Result<void> Hub::useStore(std::unique_ptr<Store> store) {
  // Both loads come before the hub takes the store, so a failure of either leaves the hub and
  // registry as they were.
  auto tunnels = store->load();
  if (!tunnels) return fail(std::move(tunnels.error()));
  auto revocations = store->loadRevocations();
  if (!revocations) return fail(std::move(revocations.error()));
  store_ = std::move(store);
  registry_.keepIn(store_.get());
  for (const auto& id : registry_.restoreRevocations(*revocations)) event("machine " + id + " stays revoked");
  for (const auto& stored : *tunnels) {
    const auto* t = registry_.restore(stored);
    if (t == nullptr) {
      event("saved tunnel " + stored.id + " (" + stored.host +
            ") not served: its name is not a DNS label or is taken by another");
    } else if (t->host != stored.host) {
      // The domain or the public port changed since it was created: the name stays.
      event("saved tunnel " + t->id + " was " + stored.host + ", is now " + t->host);
    }
  }
  if (!tunnels->empty())
    event(std::to_string(tunnels->size()) + " saved tunnel(s) loaded, offline until their agents connect");
  return {};
}

StateGauges Hub::stateGauges() const {
  StateGauges g;
  g.agentsConnected = agents_.size();
  for (const auto& [id, agent] : agents_) g.queuedRequests += agent->waitingRequests();
  g.bufferedMemory = budget_.memoryUsed();
  g.bufferedDisk = budget_.diskUsed();
  for (const auto* t : registry_.all()) {
    // The condition picks which counter goes up: of three tunnels with one lacking an agent,
    // offline gains 1 and online 2.
    ++(t->agent == kNoAgent ? g.tunnelsOffline : g.tunnelsOnline);
    g.tunnels.push_back({t->host, t->requests, t->requestBytes, t->answerBytes});
  }
  return g;
}

std::string Hub::clientOf(std::string_view peer, const std::vector<std::string_view>& forwardedFor) const {
  return clientAddress(peer, forwardedFor, trustedProxies_);
}

std::chrono::seconds Hub::loginRefusedFor(const std::string& client) const {
  const auto left = logins_.refusedFor(client, LoginGuard::Clock::now());
  // Rounding up keeps a refusal that is nearly over from reading as zero, which means the client
  // may try: 200 ms gives 1 s, 1.2 s gives 2 s.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void Hub::loginFailed(LoginKind kind, const std::string& client, std::string_view what,
                      std::string_view offeredMachineId, std::string_view offered) {
  metrics_.loginFailed(kind);
  recordFailedLogin(offeredMachineId, client);
  event("failed login from " + client +
        (kind == LoginKind::Agent ? " in an agent's hello: " : " at the control plane: ") +
        std::string(what));
  // The metrics, the recent list and the event above take in every failure, repeats included; only
  // the guard gets the fingerprint to tell repeats apart. True here means this failure started a
  // refusal, so that is logged once more.
  if (logins_.failed(client, LoginGuard::Clock::now(), std::hash<std::string_view>{}(offered))) {
    const auto& limits = logins_.limits();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    event(client + " refused at logins for " + formatDuration(ms(limits.refusal)) + " after " +
          std::to_string(limits.failures) + " failed logins within " + formatDuration(ms(limits.window)));
  }
}

bool Hub::unblockLogins(const std::string& client) {
  if (!logins_.forget(client)) return false;
  event(client + " may log in again: its refusal was lifted");
  return true;
}

std::vector<std::pair<std::string, std::chrono::seconds>> Hub::refusedClients() const {
  std::vector<std::pair<std::string, std::chrono::seconds>> out;
  for (const auto& [client, left] : logins_.refused(LoginGuard::Clock::now()))
    out.emplace_back(client, std::chrono::ceil<std::chrono::seconds>(left));
  return out;
}

// Numbers are unique within one hub only; a new hub begins at req_1 again.
std::string Hub::nextRequestId() { return "req_" + std::to_string(nextRequest_++); }

}  // namespace ravesk::devserver
