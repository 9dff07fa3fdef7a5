#pragma once

// What the pieces of relaying use of the service around them: its options, its log lines, the room
// that visitors share, the counters and the tunnels' traffic. The state the sessions share
// provides it; the pieces here see only this, never the sessions or what holds them.

#include <functional>
#include <string>
#include <string_view>

#include "devserver/state/options.hpp"

namespace ravesk::devserver {

class Budget;
class Metrics;
class Registry;

/// Where log lines go. `access` gets one line per ingress request (not called with --quiet);
/// `event` gets everything else worth knowing (agents coming and going, refusals). Both are called
/// from the server's thread.
struct LogSinks {
  std::function<void(std::string_view)> access;
  std::function<void(std::string_view)> event;
};

class RelayContext {
 public:
  virtual ~RelayContext() = default;
  /// The options the server was started with.
  [[nodiscard]] virtual const Options& options() const = 0;
  /// Logs an event line (agents coming and going, refusals, answers cut).
  virtual void event(const std::string& text) const = 0;
  /// Logs an access line, unless the options ask for quiet.
  virtual void access(const std::string& line) const = 0;
  /// The room that visitors' unread answers and request bodies share.
  [[nodiscard]] virtual Budget& budget() = 0;
  /// The counters of the admin address's /metrics.
  [[nodiscard]] virtual Metrics& metrics() = 0;
  /// The machines and their tunnels, which count their traffic.
  [[nodiscard]] virtual Registry& registry() = 0;
};

}  // namespace ravesk::devserver
