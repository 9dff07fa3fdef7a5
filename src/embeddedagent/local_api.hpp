#pragma once

// The agent's local control API: status, registration and removal of public hosts, and the request
// inspector's routes when it is given their settings. The handler
// is a plain function from request to response, so that it can be tested without a socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "embeddedagent/inspector.hpp"
#include "embeddedagent/targets.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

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

/// Writes one envelope to the agent server; succeeds without writing while no connection exists.
using SendFunc = std::function<Result<void>(const protocol::Envelope&)>;

/// The request handler of the local control API over the agent's table and send path, with the
/// inspector's routes when `inspector` is given. `apiPort` is the port the API itself listens on
/// (0: unknown): a registration passes `checkLocalTarget` with it, or is answered 400 with a JSON
/// object whose `error` says why, and nothing changes. Safe to call from several threads at once.
class LocalAPI {
 public:
  LocalAPI(std::shared_ptr<targets> table, SendFunc send, std::uint16_t apiPort,
           std::shared_ptr<const InspectorSettings> inspector = nullptr)
      : table_(std::move(table)),
        send_(std::move(send)),
        apiPort_(apiPort),
        inspector_(std::move(inspector)) {}
  [[nodiscard]] ApiResponse handle(const ApiRequest& req) const;

 private:
  ApiResponse add(const ApiRequest& req) const;
  ApiResponse remove(const ApiRequest& req, const std::string& host) const;

  std::shared_ptr<targets> table_;
  SendFunc send_;
  std::uint16_t apiPort_;
  std::shared_ptr<const InspectorSettings> inspector_;
};

[[nodiscard]] inline LocalAPI newLocalAPI(std::shared_ptr<targets> table, SendFunc send,
                                          std::uint16_t apiPort) {
  return LocalAPI(std::move(table), std::move(send), apiPort);
}

/// A plain-text answer of the API: `status`, a text/plain body of `message` followed by one line
/// feed, and nosniff.
[[nodiscard]] ApiResponse textResponse(int status, std::string_view message);

/// True when the request may come from a web page rather than from a local program: it carries an
/// Origin header, or its Host is missing or not a loopback name.
[[nodiscard]] bool isBrowserRequest(const Fields& headers);

/// True for a request that may come from the inspector's own page at `port`: one Host line, naming
/// loopback; an Origin, if any, of exactly "http://127.0.0.1:PORT" or "http://localhost:PORT"; and
/// a Sec-Fetch-Site, if any, of "same-origin" or "none". Local programs send neither header.
[[nodiscard]] bool fromInspectorPage(const Fields& headers, unsigned short port);

}  // namespace ravesk::embeddedagent
