#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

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
  /// Removes `host`; removing an absent host does nothing.
  void del(const std::string& host);
  /// Every host once, in no particular order; empty (not absent) for an empty table.
  [[nodiscard]] std::vector<std::string> hosts() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m;
};

/// A new, empty table.
[[nodiscard]] std::shared_ptr<targets> newTargets();

/// Whether `host` (a URL's host or a Host header's, without its port) names this machine's loopback:
/// an IPv4 address in 127.0.0.0/8 written as four decimal numbers, the IPv6 loopback address in
/// brackets ("[::1]" or a longer spelling of it), or the name localhost, with or without the
/// trailing dot of a fully qualified name, in any letter case. Only these literal forms count: no
/// name is looked up, and shorthands such as "127.1", "0x7f.0.0.1" or "2130706433", which some
/// parsers widen to a loopback address and others to something else or nothing, do not.
/// This is the agent's one rule for "loopback": its targets, the Host of its local API's callers and
/// the redirects it rewrites all go by it.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

/// `isLoopbackHost` for "host[:port]" as a Host header carries it; the port, when present, is
/// digits only.
[[nodiscard]] bool isLoopbackHostPort(std::string_view hostPort);

/// Checks that `target` names a service on this machine that is not the agent's own local API: an
/// http or https URL whose host passes `isLoopbackHost` and whose port (80 or 443 when it names
/// none) is not `apiPort`, the port of the agent's local API (0: none). Targets that the service
/// announces and those registered through the local API pass this check before they are served, so
/// that the agent never fetches from another machine on a stranger's behalf, and no visitor of a
/// public URL reaches the local API (its inspector shows every recorded exchange, credentials
/// included). The error says why, naming the target's host or port but never its user information.
[[nodiscard]] Result<void> checkLocalTarget(std::string_view target, std::uint16_t apiPort);

}  // namespace ravesk::embeddedagent
