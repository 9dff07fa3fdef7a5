#pragma once

// The request inspector's routes on the local control API: its page at "/" and its JSON under
// "/local/requests" (the list, one exchange, replays and a HAR export).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/recorder.hpp"
#include "embeddedagent/targets.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

struct ApiRequest;
struct ApiResponse;

/// An answer for a replayed request and how it came about.
struct Replayed {
  protocol::HTTPResponse response;
  ExchangeOutcome outcome;
};

/// How a bounded forwarding ended, as the recorder keeps it: the agent's own answers (502, 504,
/// 413, the refused upgrade) with their cause, the pieces of an event stream, or the local
/// service's answer.
[[nodiscard]] ExchangeOutcome outcomeOf(const Forwarded& f);

/// Sends `req` to the local service at `target` as the relay does, and returns its answer.
using ForwardFunc = std::function<Replayed(const std::string& target, const protocol::HTTPRequest& req)>;

/// What the inspector's routes work with.
struct InspectorSettings {
  std::shared_ptr<Recorder> recorder;
  ForwardFunc forward;                ///< used for replays
  unsigned short port = 0;            ///< the API's own port: the page's origin names it
  std::string serverScheme = "http";  ///< "https" when the agent server is reached over wss
};

/// The inspector's answer to `req`, whose path has been cleaned and split into decoded `segments`
/// ("/" is one empty segment) and whose query is `query` (with its "?", or empty); nullopt when the
/// path is none of the inspector's.
[[nodiscard]] std::optional<ApiResponse> handleInspector(const InspectorSettings& settings,
                                                         const targets& table, const ApiRequest& req,
                                                         const std::vector<std::string>& segments,
                                                         std::string_view query);

/// The public URL that a recorded request came to, and what its scheme was taken from: the
/// request's X-Forwarded-Proto header when it names http or https, else the agent server's scheme.
struct PublicUrl {
  std::string url;
  std::string schemeSource;
};
[[nodiscard]] PublicUrl publicUrl(const Exchange& x, std::string_view serverScheme);

/// The inspector page: one self-contained HTML document.
[[nodiscard]] std::string_view inspectorPage();

}  // namespace ravesk::embeddedagent
