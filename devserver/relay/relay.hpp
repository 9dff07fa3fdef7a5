#pragma once

// The translations between a visitor's HTTP exchange and the relay messages, free of sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/protocol.hpp"

namespace ravesk::devserver {

/// One header line as received or to be written.
using HeaderLine = std::pair<std::string, std::string>;

/// Splits a request target into the decoded path and the raw query (without "?"). An absolute
/// target ("http://host/p") yields its path. Nullopt when the path holds a malformed % escape.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target);

/// True for the headers that describe one connection rather than the message: Connection and the
/// fields it names, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Proxy-Connection, TE,
/// Trailer, Transfer-Encoding, Upgrade.
/// `connection` holds the values of the message's Connection headers.
[[nodiscard]] bool isHopByHop(std::string_view name, const std::vector<std::string>& connection);

/// The header map of a relayed request: every end-to-end header of the visitor, names in
/// canonical form ("content-TYPE" -> "Content-Type"; names that are not HTTP tokens unchanged),
/// repeated lines gathered in order.
[[nodiscard]] protocol::HeaderMap requestHeaders(const std::vector<HeaderLine>& lines);

/// What the service tells the app behind a tunnel about a relayed request.
struct ForwardingStamp {
  std::string client;  ///< the visitor's address, as a trusted proxy names it or the peer's
  std::string host;    ///< the Host the visitor asked for
  std::string proto;   ///< "http" or "https", as the visitor reached the service
  std::chrono::system_clock::time_point arrived;  ///< when the request reached the service
};

/// Sets X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto from `stamp`, replacing whatever
/// the visitor sent under those names (in any letter case), so that the app can trust them; and
/// X-Request-Start "t=<microseconds since the Unix epoch>", the time the request arrived, which
/// the app's monitoring reads as the start of the request's time in the queue.
void stampForwarding(protocol::HeaderMap& headers, const ForwardingStamp& stamp);

/// What the ingress writes back for an agent's answer.
struct VisitorResponse {
  int status = 0;
  std::vector<HeaderLine> headers;             ///< without any framing header
  std::optional<std::uint64_t> contentLength;  ///< the agent's, when valid; written as is
  bool hasBody = true;                         ///< false for HEAD, 204 and 304
};

/// Turns the head of the agent's answer into the visitor's response: hop-by-hop headers, the
/// agent's Transfer-Encoding and lines that are not valid HTTP are dropped. A Content-Length is kept
/// when it is valid (digits, repeated lines all equal) and the status may carry one (not 204); the
/// body, which may still be on its way, is not looked at. Nullopt when the status is not a final
/// HTTP status (200..999).
[[nodiscard]] std::optional<VisitorResponse> responseFor(std::string_view method,
                                                         const protocol::HTTPResponse& res);

/// The wire text of an http_request `env` split around its body: the text is `head`, then the
/// body's base64 form, then `tail`. Lets the message leave in frames made from the kept body.
struct AroundBody {
  std::string head, tail;
};
[[nodiscard]] AroundBody encodeAroundBody(const protocol::Envelope& env);
/// The same for a request whose body is kept apart from `env`: split when `withBody`.
[[nodiscard]] AroundBody encodeAroundBody(const protocol::Envelope& env, bool withBody);

/// The log line of one ingress request:
/// "YYYY/MM/DD HH:MM:SS client host method path status bytes ms".
[[nodiscard]] std::string accessLogLine(std::chrono::system_clock::time_point when, std::string_view client,
                                        std::string_view host, std::string_view method, std::string_view path,
                                        int status, std::uint64_t bytes, std::chrono::milliseconds elapsed);

}  // namespace ravesk::devserver
