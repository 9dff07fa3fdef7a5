#pragma once

// The redirect rule of the HTTP client as a pure function from one request and its answer to the
// next request of the chain.

#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace ravesk::http {

/// Whether an answer with `status` and this `Location` value is a redirect to follow (301, 302, 303,
/// 307, 308 with a non-empty Location).
[[nodiscard]] bool isRedirect(int status, std::string_view location);

/// What one request of a chain sends beyond the caller's headers.
struct Hop {
  std::string method;          ///< as sent
  bool sendBody = true;        ///< the caller's body goes out
  bool dropSensitive = false;  ///< the caller's credentials headers are left out (headers.hpp)
  std::string referer;         ///< empty: no Referer added
};

/// The facts about a chain that the rule needs beyond one request and its answer.
struct Chain {
  std::string_view firstHost;  ///< `Url::hostname()` of the first request
  bool explicitReferer;        ///< the caller's headers carry a Referer (none is added then)
};

/// The request that follows an answer with `status` to `current`, sent to `from` and redirected to
/// `to` (the Location resolved against `from`); nullopt when `status` is not a redirect status.
/// - 307 and 308 repeat the method and the body; 301, 302 and 303 turn any method but GET and HEAD
///   into GET, and the body is dropped from then on;
/// - the credentials headers are dropped once the chain reaches a host that is neither the first
///   host nor a subdomain of it, and stay dropped even back home;
/// - the Referer is `from` without user information, unless the caller set one or the chain goes
///   from https to http.
[[nodiscard]] std::optional<Hop> nextHop(int status, const Hop& current, const Url& from, const Url& to,
                                         const Chain& chain);

/// Whether `host` is `parent` or a subdomain of it (host names in lower case; an IPv6 literal is
/// never a subdomain).
[[nodiscard]] bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace ravesk::http
