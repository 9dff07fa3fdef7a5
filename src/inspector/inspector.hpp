#pragma once

// The request inspector's routes on the local control API: its page at "/" and its JSON under
// "/local/requests" (the list, one exchange, replays and a HAR export).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/api.hpp"
#include "inspector/recorder.hpp"
#include "inspector/replay.hpp"

namespace ravesk::inspector {

/// What the inspector's routes work with.
struct InspectorSettings {
  std::shared_ptr<Recorder> recorder;
  ForwardFunc forward;                ///< used for replays
  unsigned short port = 0;            ///< the API's own port: the page's origin names it
  std::string serverScheme = "http";  ///< "https" when the agent server is reached over wss
};

/// The inspector's answer to `req`, whose path has been cleaned and split into decoded `segments`
/// ("/" is one empty segment) and whose query is `query` (with its "?", or empty); nullopt when the
/// path is none of the inspector's. `targetOf` names the local target of a host, for replays.
[[nodiscard]] std::optional<ApiResponse> handleInspector(const InspectorSettings& settings,
                                                         const TargetLookup& targetOf, const ApiRequest& req,
                                                         const std::vector<std::string>& segments,
                                                         std::string_view query);

/// The inspector page: one self-contained HTML document.
[[nodiscard]] std::string_view inspectorPage();

}  // namespace ravesk::inspector
