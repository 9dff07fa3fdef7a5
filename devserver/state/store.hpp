#pragma once

// Where the service keeps its tunnels between runs: in memory (they end with the process), or in an
// SQLite database file that a restarted service loads again. The registry writes every change here
// before it answers, so a tunnel that a user was told about is one that a restart brings back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ravesk::devserver {

/// A tunnel as it is kept: enough to serve it again at the same URL after a restart.
struct StoredTunnel {
  std::string id;
  std::string machineId;
  std::string name;  ///< the DNS label below the domain
  std::string host;  ///< the host it was created with (name, domain and port of that run)
  std::string url;
  std::int64_t localPort = 0;
  std::string requestedSubdomain;  ///< what the creator asked for; may be empty
  bool operator==(const StoredTunnel&) const = default;
};

/// A revoked machine as it is kept: refused while its token is still the one it was revoked with.
struct StoredRevocation {
  std::string machineId;
  std::string tokenDigest;  ///< `tokenDigest` of that token; the token itself is never kept
  bool operator==(const StoredRevocation&) const = default;
};

/// The SHA-256 of `token` in lower-case hex: enough to tell whether a machine's token changed.
[[nodiscard]] std::string tokenDigest(std::string_view token);

class Store {
 public:
  virtual ~Store() = default;
  /// Every kept tunnel, in the order they were added.
  [[nodiscard]] virtual Result<std::vector<StoredTunnel>> load() = 0;
  /// Keeps `t`; done (and durable, for a file) when this returns successfully.
  [[nodiscard]] virtual Result<void> add(const StoredTunnel& t) = 0;
  /// Forgets tunnel `id`; forgetting an unknown ID succeeds.
  [[nodiscard]] virtual Result<void> remove(std::string_view id) = 0;
  /// Folds the write-ahead log back into the file and empties it, so that the file alone holds
  /// every change; nothing to do for memory.
  [[nodiscard]] virtual Result<void> checkpoint() = 0;
  /// A consistent copy of everything kept, as the bytes of a state file that `openStateFile`
  /// opens; fails for a store that keeps no file.
  [[nodiscard]] virtual Result<std::string> backup() = 0;
  /// Every kept revocation, in the order they were made.
  [[nodiscard]] virtual Result<std::vector<StoredRevocation>> loadRevocations() = 0;
  /// Keeps `r` (durable when this returns), replacing one kept for the same machine.
  [[nodiscard]] virtual Result<void> revoke(const StoredRevocation& r) = 0;
  /// Forgets the revocation of `machineId`; forgetting none succeeds.
  [[nodiscard]] virtual Result<void> unrevoke(std::string_view machineId) = 0;
};

/// A store that lives as long as the process.
[[nodiscard]] std::unique_ptr<Store> memoryStore();

/// The SQLite database at `path`, created with its schema when the file does not exist or is
/// empty, and brought to the current schema when an older version of the service wrote it. A file that is not
/// such a database (another program's, another schema version's, or a corrupt one), or that another process
/// has open as its state, is refused with an error that says why, and left as it was.
[[nodiscard]] Result<std::unique_ptr<Store>> openStateFile(const std::string& path);

/// The schema version that `openStateFile` writes and reads.
inline constexpr int kStateSchemaVersion = 2;

}  // namespace ravesk::devserver
