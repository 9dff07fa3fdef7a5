#pragma once

// One request to the admin address and its answer, as plain records: the admin session reads the
// one from its connection and writes the other, and a handler given to the service from above
// turns the one into the other.

#include <cstdint>
#include <functional>
#include <string>

namespace ravesk::devserver {

class Hub;

struct AdminRequest {
  std::string method;
  std::string target;
  std::string host;  ///< the Host header; empty without one
  std::string origin;
  std::string secFetchSite;
  bool hostRepeated = false;  ///< more than one Host line
  std::uint16_t port = 0;     ///< the admin listener's port
  std::string authorization;  ///< the Authorization header's value
};

struct AdminResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string allow;  ///< the Allow header of a 405, else empty
};

/// Answers one request to the admin address from the hub's state.
using AdminHandler = std::function<AdminResponse(Hub& hub, const AdminRequest& req)>;

}  // namespace ravesk::devserver
