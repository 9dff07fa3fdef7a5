#pragma once

// What the service counts for its operator, and the Prometheus text form (version 0.0.4) in which
// GET /metrics on the admin address shows it. Counted from the server's one thread; the gauges that
// are the service's state (agents, tunnels) are read from it when asked rather than counted.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ravesk::devserver {

/// Who answered a visitor's request for a tunnel host.
enum class AnsweredBy { Agent, Service };

/// The gauges taken from the service's state when the metrics are asked for.
struct StateGauges {
  std::uint64_t agentsConnected = 0;  ///< agents that said hello
  std::uint64_t tunnelsOnline = 0;
  std::uint64_t tunnelsOffline = 0;
  std::uint64_t queuedRequests = 0;  ///< waiting for their agent's answer, queued or sent
  /// Each tunnel's traffic, kept with the tunnel: as many series as tunnels, which the tunnel quota
  /// bounds.
  struct TunnelTraffic {
    std::string host;
    std::uint64_t requests = 0, requestBytes = 0, answerBytes = 0;
  };
  std::vector<TunnelTraffic> tunnels;
};

class Metrics {
 public:
  /// A request for a tunnel host was answered with `status`. `relayed` tells whether it reached an
  /// agent; only such requests count towards the relay duration `took`.
  void requestAnswered(AnsweredBy by, int status, std::uint64_t requestBytes, std::uint64_t answerBytes,
                       bool relayed, std::chrono::steady_clock::duration took);

  /// Whether the public listener accepts connections (false while accepting fails).
  void setAccepting(bool accepting) { accepting_ = accepting; }
  [[nodiscard]] bool accepting() const { return accepting_; }

  /// Every metric in the Prometheus text exposition format, version 0.0.4.
  [[nodiscard]] std::string exposition(const StateGauges& state) const;

  /// Upper bounds of the relay duration histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                              1,     2.5,  5,     10,   30,  60,   120};

 private:
  bool accepting_ = true;
  std::map<std::pair<AnsweredBy, int>, std::uint64_t> answers_;  // by status class: 2 for 2xx
  std::uint64_t requestBytes_ = 0, answerBytes_ = 0;
  std::array<std::uint64_t, kDurationBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t relays_ = 0;
  double relaySeconds_ = 0;
};

}  // namespace ravesk::devserver
