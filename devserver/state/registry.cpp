/*
 * Keeps the machines that may log in, those revoked, and the tunnels with the agent serving each,
 * all in memory and searched linearly. A tunnel comes from create or restore, is found by host or
 * ID, and is tied to an agent by announce or adoptUnserved until withdraw or agentGone frees it.
 * The store is optional: a null store_ means memory only. Revocations and a reclaimed tunnel's new
 * port are written here, but create and remove leave the store alone, so saveTunnel and
 * deleteSavedTunnel must be called besides. Nothing here locks, so calls must not overlap.
 */
#include "devserver/state/registry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/ascii.hpp"

namespace ravesk::devserver {

namespace {

// Loops because getrandom may deliver fewer bytes than asked for, or be interrupted by a signal
// before it delivers any.
void randomBytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const auto got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // no secure randomness: nothing sensible to do
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Eight characters of [a-z0-9], starting with a letter: short enough to type, and 36^7 * 26 names
// make a collision rare enough that a few retries always find a free one.
std::string randomName() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char buf[8];
  randomBytes(buf, sizeof buf);
  std::string name;
  // The remainder by 26 stays within the letters, which come first in kChars; the digits start at
  // index 26.
  name.push_back(kChars[buf[0] % 26]);
  for (std::size_t i = 1; i < sizeof buf; ++i) name.push_back(kChars[buf[i] % kChars.size()]);
  return name;
}

}  // namespace

// Gives two digits per byte, high half first: the byte 0xa7 becomes "a7", and n = 8 yields 16
// characters.
std::string randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  randomBytes(buf.data(), n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (const auto b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the longer one whole so that neither a shorter guess nor a mismatch ends the loop early.
  const auto n = std::max(a.size(), b.size());
  // The lengths count on their own, since missing bytes are read as 0 below: "ab" and "ab"
  // followed by a NUL byte would otherwise compare equal.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    // Differences are gathered rather than acted on, so the loop's length tells nothing about
    // where the first one was.
    diff |= x ^ y;
  }
  return diff == 0;
}

Registry::Registry(std::vector<Machine> machines, std::string domain, std::uint16_t publicPort,
                   const std::optional<PublicURL>& publicURL)
    : machines_(std::move(machines)), domain_(ascii::lower(publicURL ? publicURL->host : domain)) {
  // The suffix is all that follows a tunnel's name in its host: ".localhost:7070" for port 7070,
  // plain ".localhost" for port 80, which clients leave out of the Host header.
  hostSuffix_ = "." + domain_;
  if (!publicURL) {
    if (publicPort != 80) hostSuffix_ += ":" + std::to_string(publicPort);
    return;
  }
  // Behind a proxy the Host that arrives depends on the proxy's configuration ($host or
  // $http_host in nginx): with and without the public port both name the tunnel.
  scheme_ = publicURL->scheme;
  optionalPort_ = ":" + std::to_string(publicURL->effectivePort());
  if (publicURL->port) hostSuffix_ += optionalPort_;
}

// Lookup form of a host: lower case, without the public port. Both sides of a comparison must pass
// through it, as find does, because stored hosts may carry the port too. Any other port stays and
// so matches no tunnel.
std::string Registry::hostKey(std::string_view host) const {
  auto out = ascii::lower(host);
  if (out.ends_with(optionalPort_)) out.resize(out.size() - optionalPort_.size());
  return out;
}

// Returns the IDs that were active before and now are missing or have another token. Machines
// already revoked are not among them, as they had left machines_ earlier; newly added ones are not
// reported either.
std::vector<std::string> Registry::replaceMachines(std::vector<Machine> machines) {
  // A revocation lasts while the machine keeps its token: a new token in the file lets it in again.
  // One left in the store by a failed write is dropped at the next start, the token being new.
  std::erase_if(revoked_, [&](const Machine& r) {
    // Compares ID and token together, so a revoked "a" with token "t1" stays revoked while the
    // list still has that pair, and is released once "a" comes with "t2".
    if (std::ranges::find(machines, r) != machines.end()) return false;
    if (store_ != nullptr) (void)store_->unrevoke(r.id);
    return true;
  });
  // Must follow the pruning above: what is left in revoked_ is still in the new list and would be
  // let in again here.
  std::erase_if(machines, [&](const Machine& m) { return std::ranges::find(revoked_, m) != revoked_.end(); });
  std::vector<std::string> gone;
  for (const auto& old : machines_) {
    const auto it =
        std::find_if(machines.begin(), machines.end(), [&](const Machine& m) { return m.id == old.id; });
    if (it == machines.end() || it->token != old.token) gone.push_back(old.id);
  }
  machines_ = std::move(machines);
  return gone;
}

Result<bool> Registry::revoke(std::string_view id) {
  const auto it = std::ranges::find_if(machines_, [&](const Machine& m) { return m.id == id; });
  if (it == machines_.end()) return false;
  if (store_ != nullptr) {
    // The store goes first, so that a failed write leaves the machine active and both sides in
    // agreement. It gets a digest, never the token itself.
    if (auto st = store_->revoke({it->id, tokenDigest(it->token)}); !st) return fail(std::move(st.error()));
  }
  revoked_.push_back(*it);
  machines_.erase(it);
  return true;
}

Result<bool> Registry::unrevoke(std::string_view id) {
  const auto it = std::ranges::find_if(revoked_, [&](const Machine& m) { return m.id == id; });
  if (it == revoked_.end()) return false;
  if (store_ != nullptr) {
    if (auto st = store_->unrevoke(id); !st) return fail(std::move(st.error()));
  }
  // The copy has to be made before the erase, which invalidates the iterator.
  machines_.push_back(*it);
  revoked_.erase(it);
  return true;
}

// Applies stored revocations to the machines already loaded and returns the IDs that it revoked.
// The store holds only digests, so the current token is digested to see whether it is the one
// revoked.
std::vector<std::string> Registry::restoreRevocations(const std::vector<StoredRevocation>& kept) {
  std::vector<std::string> out;
  for (const auto& r : kept) {
    const auto it = std::ranges::find_if(machines_, [&](const Machine& m) { return m.id == r.machineId; });
    if (it != machines_.end() && tokenDigest(it->token) == r.tokenDigest) {
      revoked_.push_back(*it);
      machines_.erase(it);
      out.push_back(r.machineId);
    } else if (store_ != nullptr) {
      (void)store_->unrevoke(r.machineId);  // a new token, or gone: tried again at the next start
    }
  }
  return out;
}

bool Registry::revoked(std::string_view id) const {
  return std::ranges::any_of(revoked_, [&](const Machine& m) { return m.id == id; });
}

// Revoked machines count as configured: they are still in the configuration, only not let in.
bool Registry::configured(std::string_view id) const {
  const auto named = [&](const Machine& m) { return m.id == id; };
  return std::ranges::any_of(machines_, named) || std::ranges::any_of(revoked_, named);
}

void Registry::countRequest(std::string_view host, std::uint64_t requestBytes, std::uint64_t answerBytes) {
  auto* t = find(host);
  if (t == nullptr) return;
  ++t->requests;
  t->requestBytes += requestBytes;
  t->answerBytes += answerBytes;
}

// Goes through all machines even after a match, so the time taken does not show which one the
// token belongs to. The pointer is into machines_ and is good only until that list changes.
const Machine* Registry::machineByToken(std::string_view token) const {
  const Machine* found = nullptr;
  for (const auto& m : machines_) {
    if (constantTimeEqual(m.token, token)) found = &m;
  }
  return found;
}

bool Registry::authenticate(std::string_view id, std::string_view token) const {
  for (const auto& m : machines_) {
    if (m.id == id) return constantTimeEqual(m.token, token);
  }
  return false;
}

// A valid requested label is used in lower case, and null means it is taken. Anything else, an
// empty request included, silently gets a random name instead.
const TunnelRecord* Registry::create(const std::string& machineId, std::int64_t localPort,
                                     std::string_view requested) {
  std::string name;
  if (isDNSLabel(requested)) {
    name = ascii::lower(requested);
    if (find(name + hostSuffix_) != nullptr) return nullptr;
  } else {
    for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
      name = randomName();
      if (find(name + hostSuffix_) != nullptr) name.clear();
    }
    if (name.empty()) throw std::runtime_error("no free tunnel name");  // practically unreachable
  }
  std::string id;
  do id = "tun_" + randomHex(8);
  while (byId(id) != nullptr);

  // Each record has its own allocation, so pointers handed out survive growth of tunnels_ and end
  // only when their tunnel is removed.
  auto t = std::make_unique<TunnelRecord>();
  t->id = std::move(id);
  t->host = name + hostSuffix_;
  t->url = scheme_ + "://" + t->host;
  t->machineId = machineId;
  t->localPort = localPort;
  tunnels_.push_back(std::move(t));
  return tunnels_.back().get();
}

// Lets a machine take up a tunnel it already has under this name, with a new local port if that
// changed. A null result is no error: the label is invalid, the name is free, or another machine
// holds it. An error comes only from the store.
Result<const TunnelRecord*> Registry::reclaim(std::string_view machineId, std::string_view requested,
                                              std::int64_t localPort) {
  if (!isDNSLabel(requested)) return nullptr;
  auto* t = find(ascii::lower(requested) + hostSuffix_);
  if (t == nullptr || t->machineId != machineId) return nullptr;
  if (t->localPort != localPort) {
    t->localPort = localPort;
    if (store_ != nullptr) {
      // Written again whole: the port is what an agent is told on hello after the next restart.
      auto st = store_->remove(t->id);
      if (st) st = saveTunnel(*t, requested);
      if (!st) return fail(std::move(st.error()));
    }
  }
  return t;
}

// Moves the record out before erasing it, so the caller can still read its host and agent;
// pointers to the old record are invalid afterwards.
std::optional<TunnelRecord> Registry::remove(std::string_view id) {
  const auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& t) { return t->id == id; });
  if (it == tunnels_.end()) return std::nullopt;
  auto out = std::move(**it);
  tunnels_.erase(it);
  return out;
}

const TunnelRecord* Registry::byId(std::string_view id) const {
  for (const auto& t : tunnels_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

TunnelRecord* Registry::find(std::string_view host) {
  const auto key = hostKey(host);
  for (const auto& t : tunnels_) {
    if (hostKey(t->host) == key) return t.get();
  }
  return nullptr;
}

const TunnelRecord* Registry::byHost(std::string_view host) const {
  // The cast only reaches the shared lookup: find changes nothing itself, and the result is const
  // again.
  return const_cast<Registry*>(this)->find(host);
}

std::vector<const TunnelRecord*> Registry::all() const {
  std::vector<const TunnelRecord*> out;
  for (const auto& t : tunnels_) out.push_back(t.get());
  return out;
}

std::vector<const TunnelRecord*> Registry::tunnelsOf(std::string_view machineId) const {
  std::vector<const TunnelRecord*> out;
  for (const auto& t : tunnels_) {
    if (t->machineId == machineId) out.push_back(t.get());
  }
  return out;
}

// Asks about the form of the host, not whether such a tunnel exists.
bool Registry::isIngressHost(std::string_view host) const {
  auto name = ascii::lower(host);
  // Drop a port, leaving IPv6 literals ("[::1]:7070") alone: they are never below a domain.
  if (const auto colon = name.rfind(':'); colon != std::string::npos && name.find(']') == std::string::npos) {
    name.resize(colon);
  }
  // At least one character must precede the dot: for "localhost", "x.localhost" passes (11 > 10)
  // but ".localhost" does not. "a.b.localhost" passes as well, though no tunnel name holds a dot.
  return name.size() > domain_.size() + 1 && name.ends_with("." + domain_);
}

// Takes the tunnel over even from another agent; only the machine has to match.
bool Registry::announce(AgentId agent, std::string_view machineId, std::string_view host) {
  auto* t = find(host);
  if (t == nullptr || t->machineId != machineId) return false;
  t->agent = agent;
  return true;
}

void Registry::withdraw(AgentId agent, std::string_view host) {
  // The agent is checked because another may have announced the host since; a late withdrawal must
  // not cut off its successor.
  if (auto* t = find(host); t != nullptr && t->agent == agent) t->agent = kNoAgent;
}

// Leaves tunnels that another agent serves untouched and returns just those newly taken, so a
// repeated call gives an empty list.
std::vector<const TunnelRecord*> Registry::adoptUnserved(AgentId agent, std::string_view machineId) {
  std::vector<const TunnelRecord*> out;
  for (const auto& t : tunnels_) {
    if (t->machineId == machineId && t->agent == kNoAgent) {
      t->agent = agent;
      out.push_back(t.get());
    }
  }
  return out;
}

Result<void> Registry::saveTunnel(const TunnelRecord& t, std::string_view requested) {
  if (store_ == nullptr) return {};
  // The name is a single label, so it ends at the first dot: "demo.localhost:7070" is stored as
  // "demo".
  const auto name = t.host.substr(0, t.host.find('.'));
  return store_->add({t.id, t.machineId, name, t.host, t.url, t.localPort, std::string(requested)});
}

Result<void> Registry::deleteSavedTunnel(std::string_view id) {
  if (store_ == nullptr) return {};
  return store_->remove(id);
}

// Builds host and URL anew from the stored name, so a tunnel follows a changed domain, port or
// scheme; the stored host and URL are not used. Null when the name is no label, or the ID or host
// is already present. Nothing is written to the store.
const TunnelRecord* Registry::restore(const StoredTunnel& stored) {
  if (!isDNSLabel(stored.name)) return nullptr;
  const auto host = ascii::lower(stored.name) + hostSuffix_;
  if (byId(stored.id) != nullptr || find(host) != nullptr) return nullptr;
  auto t = std::make_unique<TunnelRecord>();
  t->id = stored.id;
  t->host = host;
  t->url = scheme_ + "://" + t->host;
  t->machineId = stored.machineId;
  t->localPort = stored.localPort;
  tunnels_.push_back(std::move(t));
  return tunnels_.back().get();
}

// Frees the agent's tunnels but keeps them registered, ready for adoptUnserved or announce to
// assign again.
void Registry::agentGone(AgentId agent) {
  for (const auto& t : tunnels_) {
    if (t->agent == agent) t->agent = kNoAgent;
  }
}

}  // namespace ravesk::devserver
