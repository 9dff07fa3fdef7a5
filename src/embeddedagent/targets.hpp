#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "embeddedagent/basic_auth.hpp"
#include "net/loopback.hpp"

namespace ravesk::embeddedagent {

/// The agent's table of served hosts: public host name to the base URL of the local service.
///
/// Hosts are keys exactly as given (byte for byte, the empty string included); targets are stored
/// without trailing slashes. Thread-safe: lookups and listings share the lock, changes take it
/// exclusively. Every call returns copies and takes no other lock, so callers may hold theirs.
class targets {
 public:
  /// The target stored for `host`, or nullopt when the host is absent.
  [[nodiscard]] std::optional<std::string> get(const std::string& host) const;
  /// Stores `target` without its trailing slashes under `host`, replacing any earlier target.
  void set(const std::string& host, std::string_view target);
  /// Removes `host`'s target; removing an absent host does nothing. Its password stays: a host that
  /// the service takes away and gives back is served behind the same password.
  void del(const std::string& host);
  /// A local registration: stores `target` as `set` does and, in the same hold of the lock, the
  /// digest of the password that visitors of `host` must give, or none. A host is never served with
  /// its new target and its old password, or the reverse.
  void registerLocal(const std::string& host, std::string_view target,
                     std::optional<PasswordDigest> password);
  /// A local withdrawal: removes `host`'s target and its password.
  void unregisterLocal(const std::string& host);
  /// The passwords an earlier agent kept, for the hosts the service hands this one; a host
  /// registered or withdrawn locally since this agent started keeps what that said.
  void restorePasswords(const std::map<std::string, PasswordDigest>& kept);
  /// The kept passwords could not be read: a host without a password is refused (see `guard`)
  /// unless it was registered locally since this agent started.
  void refuseUnknown();
  /// The digest of the password that visitors of `host` must give, or nullopt when it needs none.
  [[nodiscard]] std::optional<PasswordDigest> credential(const std::string& host) const;
  /// How visitors of `host` are let in: with its password, if it has one; not at all when whether
  /// it has one is unknown.
  struct Guard {
    std::optional<PasswordDigest> password;
    bool refused = false;
  };
  [[nodiscard]] Guard guard(const std::string& host) const;
  /// Every host once, in no particular order; empty (not absent) for an empty table.
  [[nodiscard]] std::vector<std::string> hosts() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m;
  std::unordered_map<std::string, PasswordDigest> credentials;
  std::unordered_set<std::string> vouched;  // registered or withdrawn locally during this run
  bool passwordsUnknown = false;
};

/// A new, empty table.
[[nodiscard]] std::shared_ptr<targets> newTargets();

/// The agent's one rule for "loopback" (see net/loopback.hpp): its targets, the Host of its local
/// API's callers and the redirects it rewrites all go by it.
using net::isLoopbackHost;
using net::isLoopbackHostPort;

/// Checks that `target` names a service on this machine that is not the agent's own local API: an
/// http or https URL whose host passes `isLoopbackHost` and whose port (80 or 443 when it names
/// none) is not `apiPort`, the port of the agent's local API (0: none). Targets that the service
/// announces and those registered through the local API pass this check before they are served, so
/// that the agent never fetches from another machine on a stranger's behalf, and no visitor of a
/// public URL reaches the local API (its inspector shows every recorded exchange, credentials
/// included). The error says why, naming the target's host or port but never its user information.
[[nodiscard]] Result<void> checkLocalTarget(std::string_view target, std::uint16_t apiPort);

}  // namespace ravesk::embeddedagent
