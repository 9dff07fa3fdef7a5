#pragma once

// What the inspector shows, copies and exports of a recorded exchange: credentials hidden unless
// asked for, compressed answers decoded, the path in the escaped form that the app received, and
// the request as a curl command for a POSIX shell.

#include <cstdint>
#include <string>
#include <string_view>

#include "embeddedagent/recorder.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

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

/// The request target as the local app received it: the path escaped as forwarding escapes it,
/// then "?" and the raw query when there is one ("/echo%3Fx=1" for the decoded path "/echo?x=1").
[[nodiscard]] std::string escapedTarget(const Exchange& x);

/// A kept body under its Content-Encoding, decoded for reading.
struct DecodedBody {
  std::string encoding;  ///< the Content-Encoding as sent, lower case; empty: the body is as sent
  std::string bytes;     ///< the decoded bytes (when `error` is empty)
  bool cut = false;      ///< only the start could be decoded: the kept body or the decoded size was cut
  std::string error;     ///< why the body could not be decoded; then `bytes` is empty
};

/// The most a decoded body may take, so that a small compressed body cannot fill the memory.
inline constexpr std::size_t kDecodedLimit = 4u << 20;

/// `body` decoded under the Content-Encoding of `headers` (gzip, x-gzip or deflate). `encoding` is
/// empty when the headers name none (or "identity"); an encoding this agent does not decode gives
/// an `error`.
[[nodiscard]] DecodedBody decodeBody(const KeptBody& body, const protocol::HeaderMap& headers);

/// Whether `x` matches every blank-separated term of `filter` (an empty filter matches all). A term
/// matches the method ("post"), the status ("404") or its class ("4xx"), or text, without regard to case, in
/// the host, the escaped path and query, a header's name or value as shown (hidden credentials are not
/// searched) or a body (decoded when it was compressed).
[[nodiscard]] bool matchesFilter(const Exchange& x, std::string_view filter);

/// The request of `x` as a command for any POSIX shell that sends it again with curl to `url`:
/// arguments in single quotes; HEAD as -I; a text body as --data-raw; other bodies piped in
/// through `base64 -d`; --compressed in place of the visitor's Accept-Encoding; Host and framing
/// headers left to curl. `headers` are the ones to send (the recorded ones, or as shown).
[[nodiscard]] std::string curlCommand(const Exchange& x, const protocol::HeaderMap& headers,
                                      std::string_view url);

}  // namespace ravesk::embeddedagent
