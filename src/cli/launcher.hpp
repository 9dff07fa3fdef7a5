#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "localagent/client.hpp"

namespace ravesk::cli {

/// Makes sure a relay agent answers on the local control API. When the first probe fails, starts
/// this executable as `agent` in the background (output appended to agent.log beside the
/// configuration file) and probes every 250 ms, at most 20 times.
[[nodiscard]] Result<void> ensureLocalAgent(const Context& ctx, const localagent::Client& local);

}  // namespace ravesk::cli
