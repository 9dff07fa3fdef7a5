#pragma once

// The development tunnel service as the executable and the tests start it: the service of the
// sessions, with the admin address answered by the admin API, the dashboard and the metrics.

#include <memory>

#include "base/error.hpp"
#include "devserver/relay/context.hpp"
#include "devserver/sessions/service.hpp"
#include "devserver/state/options.hpp"

namespace ravesk::devserver {

class Server final : public Service {
 public:
  /// Binds the listening socket (and the admin address's, when `opts` names one); nothing is served
  /// until `run`. Fails when an address cannot be bound or the machines file
  /// (`opts.machinesFile`, when set) cannot be read. The machines are those of `opts.machines`
  /// followed by the file's; without a file there must be at least one.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(const Options& opts, LogSinks logs);

 private:
  Server() = default;
};

}  // namespace ravesk::devserver
