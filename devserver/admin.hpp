#pragma once

// The admin address: health and metrics for the operator, on a listener apart from the public one
// so that neither visitors nor agents can reach it.
//
//   GET /healthz   200 "ok" while the public listener accepts connections, else 503
//   GET /metrics   the counters in the Prometheus text format, version 0.0.4

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace ravesk::devserver {

class Hub;

struct AdminResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string allow;  ///< the Allow header of a 405, else empty
};

/// Answers one request to the admin address from the hub's state.
[[nodiscard]] AdminResponse handleAdmin(Hub& hub, std::string_view method, std::string_view target);

/// Serves one request on the accepted `socket` and closes it; `hub` must outlive the connection.
void serveAdmin(Hub& hub, boost::asio::ip::tcp::socket&& socket);

}  // namespace ravesk::devserver
