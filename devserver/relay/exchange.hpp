#pragma once

// One request for a tunnel host as the access log and the metrics see it: what was asked, when,
// and how it ended. Every such request is recorded once, whoever answered it.

#include <chrono>
#include <cstdint>
#include <string>

#include "devserver/relay/context.hpp"
#include "devserver/relay/metrics.hpp"

namespace ravesk::devserver {

struct Exchange {
  std::string client;              ///< the visitor's address, or whom a trusted proxy names
  std::string host, method, path;  ///< path without its query
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point arrived;  ///< `started` on the wall clock
  std::uint64_t requestBytes = 0;                 ///< the request's body
  bool relayed = false;                           ///< the request reached its agent's queue

  /// Writes the access line of the request, answered by `by` with `status` and `bodyBytes` of
  /// body, and counts it in the metrics.
  void record(RelayContext& context, AnsweredBy by, int status, std::uint64_t bodyBytes) const;
};

}  // namespace ravesk::devserver
