#pragma once

// What the inspector shows, copies and exports of a recorded exchange: credentials hidden unless
// asked for, the path in the escaped form that the app received, and the filter of the list.

#include <cstdint>
#include <string>
#include <string_view>

#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// What stands in for a hidden credential.
inline constexpr std::string_view kRedacted = "[redacted]";

/// Whether `name` is a header whose value is a credential (Authorization, Proxy-Authorization,
/// Cookie, Set-Cookie), matched without regard to case.
[[nodiscard]] bool isCredentialHeader(std::string_view name);

/// The value of header `name` with its secret parts replaced by `kRedacted`: the scheme of an
/// authorization stays ("Bearer [redacted]"), cookies keep their names and a Set-Cookie its
/// attributes ("sid=[redacted]; Path=/; HttpOnly"). Other headers come back as they are.
[[nodiscard]] std::string redactedValue(std::string_view name, std::string_view value);

/// `headers` as shown: with `reveal` false, credential values as `redactedValue` gives them.
[[nodiscard]] protocol::HeaderMap shownHeaders(const protocol::HeaderMap& headers, bool reveal);

/// `lines` as shown: with `reveal` false, credential values as `redactedValue` gives them.
[[nodiscard]] HeaderLines shownLines(const HeaderLines& lines, bool reveal);

/// The request target as the local app received it: the path escaped as forwarding escapes it,
/// then "?" and the raw query when there is one ("/echo%3Fx=1" for the decoded path "/echo?x=1").
[[nodiscard]] std::string escapedTarget(const Exchange& x);

/// Whether `x` matches every blank-separated term of `filter` (an empty filter matches all), without
/// regard to case. A plain term matches the method ("post"), the status ("404") or its class ("4xx"),
/// or text in the host, the escaped path and query, a header's name or value as shown (hidden
/// credentials are not searched) or a body (and the decoded start of a compressed one, as recorded).
/// "status:", "method:", "host:" and "path:" match only that part; "-term" matches what `term` does not.
[[nodiscard]] bool matchesFilter(const Exchange& x, std::string_view filter);

/// The public URL that a recorded request came to, and what its scheme was taken from: the
/// request's X-Forwarded-Proto header when it names http or https, else the agent server's scheme.
struct PublicUrl {
  std::string url;
  std::string schemeSource;
};
[[nodiscard]] PublicUrl publicUrl(const Exchange& x, std::string_view serverScheme);

}  // namespace ravesk::inspector
