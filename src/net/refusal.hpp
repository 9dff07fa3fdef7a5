#pragma once

// How a refused HTTP exchange is explained to the user: the status, its reason phrase and the
// service's own `{"error": ...}` text.

#include <string>
#include <string_view>

namespace ravesk::net {

/// The standard reason phrase of `status` ("Unauthorized"), or empty for a status without one here.
[[nodiscard]] std::string_view reasonPhrase(int status);

/// One line saying why a service refused a request: "the service answered 401 Unauthorized: invalid
/// token" when the body is an object with a string `error` member; for 502, 503 and 504 without such a
/// body, that a proxy in front answered and the service may be down; otherwise the status and, for a
/// short one-line text body, that text. `reason`, the server's phrase, stands in for a status with no
/// standard phrase here. The service's words are escaped, so the line holds no control character.
[[nodiscard]] std::string describeRefusal(int status, std::string_view body, std::string_view reason = {});

}  // namespace ravesk::net
