#pragma once

// The URL handling of the HTTP client: a lenient split of absolute URLs into the pieces a request
// needs, and the resolution of redirect targets. Lenient like browsers and most HTTP stacks: bytes
// that cannot stand in a request target (a blank, non-ASCII) are escaped on the way out instead of
// failing; only control characters, bad percent escapes and bad ports are errors.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::http {

struct Url {
  std::string scheme;  ///< lower case; empty for a reference without one
  bool hasAuthority = false;
  bool hasUser = false;
  std::string user;  ///< decoded
  bool hasPassword = false;
  std::string password;  ///< decoded
  std::string rawUserinfo;
  std::string host;  ///< as written, brackets of an IPv6 literal included
  std::string port;  ///< digits only; empty when absent (also for "host:")
  std::string path;  ///< as written
  bool hasQuery = false;
  std::string query;  ///< as written, without "?"

  /// The host without brackets and in lower case: for comparisons and the proxy choice.
  [[nodiscard]] std::string hostname() const;
  /// Host and port as the Host header carries them ("h", "h:8080", "[::1]:80").
  [[nodiscard]] std::string hostPort() const;
  /// The origin-form request target: the path ("/" when empty) with bytes that cannot stand in a
  /// request line escaped, then "?" and the query when the URL had one.
  [[nodiscard]] std::string requestTarget() const;
  /// The URL written out; the password shown as "***" when `maskPassword`, the user information
  /// left out entirely when `withUserinfo` is false.
  [[nodiscard]] std::string text(bool withUserinfo = true, bool maskPassword = true) const;
};

/// Splits a URL reference (absolute or relative); the fragment is dropped.
[[nodiscard]] Result<Url> parse(std::string_view text);

/// RFC 3986 reference resolution of `ref` against the absolute `base`.
[[nodiscard]] Url resolve(const Url& base, const Url& ref);

}  // namespace ravesk::http
