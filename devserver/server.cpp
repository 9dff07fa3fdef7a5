/*
 * Opens the service with the admin API's handler plugged in, and returns the server only when
 * opening succeeded.
 */
#include "devserver/server.hpp"

#include "devserver/admin/admin.hpp"

namespace ravesk::devserver {

Result<std::unique_ptr<Server>> Server::start(const Options& opts, LogSinks logs) {
  std::unique_ptr<Server> server(new Server());
  if (auto st = server->open(opts, std::move(logs), handleAdmin); !st) return fail(std::move(st.error()));
  return server;
}

}  // namespace ravesk::devserver
