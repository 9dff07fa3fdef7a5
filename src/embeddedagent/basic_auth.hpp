#pragma once

// The password on a tunnel: visitors of a host registered with one must send it as HTTP Basic
// credentials, or the agent answers them itself and the local service never sees the request.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

/// A tunnel's password as the agent keeps it, in memory and on disk: never the password itself, but
/// a random salt and the SHA-256 of the salt followed by "user:password".
struct PasswordDigest {
  std::string salt;    ///< kSaltBytes raw bytes
  std::string sha256;  ///< 32 raw bytes
  static constexpr std::size_t kSaltBytes = 16;
  bool operator==(const PasswordDigest&) const = default;
};

/// The digest of `credential` ("user:password") under a fresh random salt; fails only when the
/// system has no random bytes to give.
[[nodiscard]] Result<PasswordDigest> digestPassword(std::string_view credential);

/// Whether `credential` is the one `digest` was made from. Its digest is compared in a time that
/// does not depend on where the bytes differ.
[[nodiscard]] bool passwordMatches(const PasswordDigest& digest, std::string_view credential);

/// Whether `headers` hold exactly one `Authorization` line whose Basic credentials match `digest`.
[[nodiscard]] bool basicAuthorized(const protocol::HeaderMap& headers, const PasswordDigest& digest);

/// The answer for a visitor without the password: 401 with a Basic challenge naming `host`.
[[nodiscard]] protocol::HTTPResponse unauthorizedAnswer(const std::string& requestID, std::string_view host);

/// The answer for a visitor of a tunnel whose password, if any, the agent could not read: 503.
[[nodiscard]] protocol::HTTPResponse passwordUnknownAnswer(const std::string& requestID);

}  // namespace ravesk::embeddedagent
