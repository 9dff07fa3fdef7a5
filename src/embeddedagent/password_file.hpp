#pragma once

// Where the agent keeps the passwords of its tunnels, so that a new agent (after a restart, the next
// `expose`, the user unit) protects the tunnels the service hands it as the last one did. The file
// holds a salted digest of each password, never the password itself: one line per public host.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "embeddedagent/basic_auth.hpp"

namespace ravesk::embeddedagent {

/// The file's name, in the directory of the configuration file.
inline constexpr std::string_view kPasswordFileName = "tunnel-passwords";

/// Public host to the digest of its password.
using PasswordEntries = std::map<std::string, PasswordDigest>;

/// The password file at `path` (empty: none is kept). Thread-safe; every change rewrites the whole
/// file atomically (a temporary file of mode 0600 renamed over it), so a reader never sees half a
/// file.
class PasswordFile {
 public:
  explicit PasswordFile(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  /// Reads the file: no file is no entries. A file that cannot be read or does not parse is an
  /// error naming it, and from then on `put` refuses to write over it (what it protected is
  /// unknown, and would be lost).
  [[nodiscard]] Result<PasswordEntries> load();
  /// Keeps `digest` for `host`, replacing any earlier one.
  [[nodiscard]] Result<void> put(const std::string& host, const PasswordDigest& digest);
  /// Forgets `host`'s entry, if any (nothing while the file could not be read).
  [[nodiscard]] Result<void> erase(const std::string& host);

  /// The file's text for `entries`, and the entries of a text (an error naming the bad line).
  [[nodiscard]] static std::string encode(const PasswordEntries& entries);
  [[nodiscard]] static Result<PasswordEntries> decode(std::string_view text);

 private:
  [[nodiscard]] Result<void> write(const PasswordEntries& entries) const;

  std::string path_;
  std::mutex mu_;
  PasswordEntries entries_;  // as on disk
  bool unreadable_ = false;
};

}  // namespace ravesk::embeddedagent
