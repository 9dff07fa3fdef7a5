#pragma once

// Replaying a recorded exchange, as it was or edited from the page: the request goes to the local
// service again through the relay's forwarding, and the new exchange is recorded as a replay.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "inspector/api.hpp"
#include "inspector/exchange.hpp"
#include "inspector/recorder.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// An answer for a replayed request and how it came about.
struct Replayed {
  protocol::HTTPResponse response;
  ExchangeOutcome outcome;
  std::optional<HeaderLines> sent;  ///< the header lines it went to the local service with
};

/// Sends `req` to the local service at `target` as the relay does, and returns its answer.
using ForwardFunc = std::function<Replayed(const std::string& target, const protocol::HTTPRequest& req)>;

/// The local target that a public host is exposed to now, or nullopt when it is not.
using TargetLookup = std::function<std::optional<std::string>(const std::string& host)>;

/// How a replay reaches the local service and where it is recorded.
struct ReplayPath {
  Recorder& recorder;
  const ForwardFunc& forward;  ///< may be empty: replays are then not available (501)
  const TargetLookup& targetOf;
  std::string_view serverScheme;  ///< for the public URL of the answer's JSON
};

/// Replays `original` with the edit in `body` (a JSON object of method, path, headers and body in
/// base64, each replacing the original's; or "head", the request line and header lines as text in
/// place of the first three, and "bodyText", the body as text; blank for none). Bytes that may not
/// stand in a request-target as they are (spaces, bytes past ASCII) are percent-encoded. Answers
/// with the new exchange's JSON whatever the app's status (credentials shown when `reveal`). A
/// credential left as the page showed it, hidden, stands for the recorded value. Refused when the
/// edit is malformed (400), when a body that was not kept whole is not replaced or the host is no
/// longer exposed (409), and when there is no forwarding (501).
[[nodiscard]] ApiResponse replay(const ReplayPath& path, const Exchange& original, std::string_view body,
                                 bool reveal);

}  // namespace ravesk::inspector
