/*
 * Builds the control API's answers and tells from the headers alone whether a request may come
 * from the inspector's page. JSON goes through the same builder as other private answers, so it
 * carries the same caching and framing headers. Nothing here holds state between calls.
 */
#include "inspector/api.hpp"

#include "base/ascii.hpp"
#include "net/loopback.hpp"

namespace ravesk::inspector {

ApiResponse textResponse(int status, std::string_view message) {
  ApiResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body.assign(message).push_back('\n');
  return r;
}

ApiResponse privateAnswer(std::string contentType, std::string body) {
  ApiResponse r;
  r.headers = {{"Content-Type", std::move(contentType)},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"}};
  r.body = std::move(body);
  return r;
}

ApiResponse jsonAnswer(std::string body) {
  body.push_back('\n');
  return privateAnswer("application/json", std::move(body));
}

bool fromInspectorPage(const Fields& headers, unsigned short port) {
  const std::string* host = nullptr;
  const std::string* origin = nullptr;
  const std::string* site = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string** slot = ascii::iequals(name, "Host")             ? &host
                               : ascii::iequals(name, "Origin")         ? &origin
                               : ascii::iequals(name, "Sec-Fetch-Site") ? &site
                                                                        : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return false;  // the same header twice: nothing a browser sends
    *slot = &value;
  }
  // Host is the one header that must be there; a missing Origin or Sec-Fetch-Site is let through
  // below.
  if (host == nullptr || !net::isLoopbackHostPort(*host)) return false;
  const auto p = std::to_string(port);
  if (origin != nullptr && *origin != "http://127.0.0.1:" + p && *origin != "http://localhost:" + p)
    return false;
  return site == nullptr || *site == "same-origin" || *site == "none";
}

}  // namespace ravesk::inspector
