#pragma once

// The admin address: health, metrics and management for the operator, on a listener apart from the
// public one so that neither visitors nor agents can reach it.
//
//   GET /healthz                      200 "ok" while the public listener accepts connections, else 503
//   GET /metrics                      the counters in the Prometheus text format, version 0.0.4
//   GET /                             the dashboard: machines, tunnels, the addresses refused at
//                                     logins now (with an unblock button) and the failed logins, live
//   GET /api/machines                 the machines: configured, revoked or only named by tunnels
//   GET /api/tunnels                  every tunnel with its machine and traffic
//   GET /api/failed-logins            the latest refused logins
//   DELETE /api/tunnels/ID            deletes a tunnel
//   DELETE /api/tunnels?orphaned=1    deletes the tunnels of machines no longer configured
//   POST /api/machines/ID/revoke      closes the machine's agents, deletes its tunnels, refuses it
//   GET /api/backup                   a consistent copy of the state file, taken while it serves
//
// Every path answers only requests that a browser could not have sent from another site (the
// metrics name every tunnel, so a rebound DNS name must not read them either): a Host that is an address
// literal or "localhost" with the admin port, no foreign Origin, and no Sec-Fetch-Site other than same-origin
// or none.

#include <string_view>

#include "devserver/sessions/admin_request.hpp"

namespace ravesk::devserver {

/// The dashboard's HTML, which reads the API from the same address.
[[nodiscard]] std::string_view dashboardPage();

/// Answers one request to the admin address from the hub's state.
[[nodiscard]] AdminResponse handleAdmin(Hub& hub, const AdminRequest& req);

/// True when `req` may use the management API: see above.
[[nodiscard]] bool sameSite(const AdminRequest& req);

}  // namespace ravesk::devserver
