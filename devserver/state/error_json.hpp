#pragma once

// The body of every refusal of the service's JSON APIs (the control plane and the admin address):
// {"error":"..."}.

#include <string>
#include <string_view>

namespace ravesk::devserver {

/// `{"error":"<message>"}`, with the JSON writer's escaping.
[[nodiscard]] std::string errorJSON(std::string_view message);

}  // namespace ravesk::devserver
