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

/// Where a login was tried: the control plane's bearer token, or an agent's hello.
enum class LoginKind { ControlPlane, Agent };

/// The gauges taken from the service's state when the metrics are asked for.
struct StateGauges {
  std::uint64_t agentsConnected = 0;  ///< agents that said hello
  std::uint64_t tunnelsOnline = 0;
  std::uint64_t tunnelsOffline = 0;
  std::uint64_t queuedRequests = 0;  ///< waiting for their agent's answer, queued or sent
  std::uint64_t bufferedMemory = 0;  ///< bytes of unread answers and request bodies in memory
  std::uint64_t bufferedDisk = 0;    ///< and in temporary files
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

  /// A login of `kind` offered credentials that are no machine's.
  void loginFailed(LoginKind kind) { ++failedLogins_[static_cast<std::size_t>(kind)]; }
  /// A login of `kind` was refused unchecked (429, or a closed agent connection): its client
  /// address had failed too often.
  void loginRefused(LoginKind kind) { ++refusedLogins_[static_cast<std::size_t>(kind)]; }
  /// A visitor got 503 because the temporary files had no room left.
  void bufferRefused() { ++bufferRefusals_; }

  /// Whether the public listener accepts connections (false while accepting fails).
  void setAccepting(bool accepting) { accepting_ = accepting; }
  [[nodiscard]] bool accepting() const { return accepting_; }

  /// Every metric in the Prometheus text exposition format, version 0.0.4.
  [[nodiscard]] std::string exposition(const StateGauges& state) const;

  /// Upper bounds of the relay duration histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                              1,     2.5,  5,     10,   30,  60,   120};

 private:
  void writeAnswers(std::string& out) const;
  void writeDurations(std::string& out) const;
  void writeLogins(std::string& out) const;

  bool accepting_ = true;
  std::map<std::pair<AnsweredBy, int>, std::uint64_t> answers_;  // by status class: 2 for 2xx
  std::uint64_t requestBytes_ = 0, answerBytes_ = 0;
  std::array<std::uint64_t, kDurationBuckets.size()> buckets_{};  // not cumulative
  std::uint64_t relays_ = 0;
  std::uint64_t bufferRefusals_ = 0;
  double relaySeconds_ = 0;
  std::array<std::uint64_t, 2> failedLogins_{}, refusedLogins_{};  // by LoginKind
};

}  // namespace ravesk::devserver
