#pragma once

// A connection to the admin address: one request, one answer (from the admin handler), then the
// connection ends: scrapers and health checks open a connection for each anyway.

#include <boost/asio/ip/tcp.hpp>

#include "devserver/sessions/admin_request.hpp"

namespace ravesk::devserver {

/// Serves one request on the accepted `socket` with `handler` and closes it; `hub` must outlive
/// the connection.
void serveAdmin(Hub& hub, boost::asio::ip::tcp::socket&& socket, AdminHandler handler);

}  // namespace ravesk::devserver
