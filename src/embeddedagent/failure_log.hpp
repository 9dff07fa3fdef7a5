#pragma once

// The agent's log line for a request whose local service could not be reached: the one place that
// tells a developer why visitors get 502 while the tunnel shows online.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ravesk::embeddedagent {

/// "relay request ID for HOST: CAUSE", escaped onto one line. The cause names the local URL that
/// was asked for; its query, which may carry a visitor's tokens, is left out.
[[nodiscard]] std::string failureLine(std::string_view requestID, std::string_view host,
                                      std::string_view cause);

/// Writes failure lines to the log, at most one a second for each public host, so that a busy
/// tunnel whose app is down leaves a trace without filling the log (which is never rotated).
/// Thread-safe.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  /// Writes `failureLine(...)` unless a line for `host` was written within the second before
  /// `now`; whether it wrote one.
  bool note(std::string_view requestID, const std::string& host, std::string_view cause,
            Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;  // host -> its last line
};

}  // namespace ravesk::embeddedagent
