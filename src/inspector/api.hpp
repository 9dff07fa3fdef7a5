#pragma once

// The local control API's plain messages, shared by its router and the inspector's routes: a
// request as the server read it and the answer a handler gives, with the answers both build.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravesk::inspector {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  std::string target;  ///< the raw request-target: path and query as sent
  Fields headers;      ///< in arrival order, names as sent
  std::string body;
};

struct ApiResponse {
  int status = 200;
  Fields headers;  ///< besides the framing headers the server adds
  std::string body;
  /// False for answers that carry no Content-Length (204).
  bool contentLength = true;
};

/// A plain-text answer of the API: `status`, a text/plain body of `message` followed by one line
/// feed, and nosniff.
[[nodiscard]] ApiResponse textResponse(int status, std::string_view message);

/// An answer that shows recorded requests, which may hold secrets: never cached, never framed.
[[nodiscard]] ApiResponse privateAnswer(std::string contentType, std::string body);
/// `privateAnswer` of a JSON document, ended by a line feed.
[[nodiscard]] ApiResponse jsonAnswer(std::string body);

/// True for a request that may come from the inspector's own page at `port`: one Host line, naming
/// loopback; an Origin, if any, of exactly "http://127.0.0.1:PORT" or "http://localhost:PORT"; and
/// a Sec-Fetch-Site, if any, of "same-origin" or "none". Local programs send neither header.
[[nodiscard]] bool fromInspectorPage(const Fields& headers, unsigned short port);

}  // namespace ravesk::inspector
