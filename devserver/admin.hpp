#pragma once

// The admin address: health, metrics and management for the operator, on a listener apart from the
// public one so that neither visitors nor agents can reach it.
//
//   GET /healthz                      200 "ok" while the public listener accepts connections, else 503
//   GET /metrics                      the counters in the Prometheus text format, version 0.0.4
//   GET /                             the dashboard: machines, tunnels and refused logins, live
//   GET /api/machines                 the machines: configured, revoked or only named by tunnels
//   GET /api/tunnels                  every tunnel with its machine and traffic
//   GET /api/failed-logins            the latest refused logins
//   DELETE /api/tunnels/ID            deletes a tunnel
//   DELETE /api/tunnels?orphaned=1    deletes the tunnels of machines no longer configured
//   POST /api/machines/ID/revoke      closes the machine's agents, deletes its tunnels, refuses it
//
// The dashboard and /api/ answer only requests that a browser could not have sent from another
// site: a Host that is an address literal or "localhost" with the admin port, no foreign Origin,
// and no Sec-Fetch-Site other than same-origin or none.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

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
};

struct AdminResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string allow;  ///< the Allow header of a 405, else empty
};

/// The dashboard's HTML, which reads the API from the same address.
[[nodiscard]] std::string_view dashboardPage();

/// Answers one request to the admin address from the hub's state.
[[nodiscard]] AdminResponse handleAdmin(Hub& hub, const AdminRequest& req);

/// True when `req` may use the management API: see above.
[[nodiscard]] bool sameSite(const AdminRequest& req);

/// Serves one request on the accepted `socket` and closes it; `hub` must outlive the connection.
void serveAdmin(Hub& hub, boost::asio::ip::tcp::socket&& socket);

}  // namespace ravesk::devserver
