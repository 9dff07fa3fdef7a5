/*
 * Adds up answered requests and logins in plain members and renders them, with the gauges a caller
 * passes in, as Prometheus text. Requests feed the totals and the duration buckets as they end; a
 * scrape then runs one writer per group, and each appends whole families to the same string.
 * Rendering changes no counter, so it can be repeated at will. There are no locks, so counting and
 * rendering have to stay on one thread.
 */
#include "devserver/relay/metrics.hpp"

#include <cstdio>

namespace ravesk::devserver {

namespace {

// Nine significant digits at most, without trailing zeros: 0.005 stays "0.005" and 120 is "120".
// The longest result fits well within the 32 bytes.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Comes once per name and before that name's samples. The help text goes out unescaped, so it must
// hold no line break or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The name arrives with its labels already in braces; nothing is quoted or escaped here.
void sample(std::string& out, const std::string& name, std::uint64_t value) {
  out += name + " " + std::to_string(value) + "\n";
}

// The gauges that are the service's state.
void writeState(std::string& out, const StateGauges& state) {
  family(out, "ravesk_devserver_agents_connected", "gauge", "Agents connected that said hello.");
  sample(out, "ravesk_devserver_agents_connected", state.agentsConnected);

  family(out, "ravesk_devserver_tunnels", "gauge", "Tunnels by status: online while an agent serves them.");
  sample(out, R"(ravesk_devserver_tunnels{status="online"})", state.tunnelsOnline);
  sample(out, R"(ravesk_devserver_tunnels{status="offline"})", state.tunnelsOffline);

  family(out, "ravesk_devserver_queued_requests", "gauge",
         "Visitor requests waiting for their agent's answer: queued at the service or sent to the agent.");
  sample(out, "ravesk_devserver_queued_requests", state.queuedRequests);

  family(out, "ravesk_devserver_buffered_bytes", "gauge",
         "Bytes held for visitors' unread answers and request bodies, in memory or in temporary files.");
  sample(out, R"(ravesk_devserver_buffered_bytes{where="memory"})", state.bufferedMemory);
  sample(out, R"(ravesk_devserver_buffered_bytes{where="disk"})", state.bufferedDisk);
}

// Each tunnel host's traffic: a deleted tunnel's series end with it, and a restart starts them at
// zero.
void writeTunnels(std::string& out, const StateGauges& state) {
  const std::pair<const char*, const char*> perTunnel[] = {
      {"ravesk_devserver_tunnel_requests_total",
       "Requests for the tunnel host, answered by its agent or the service."},
      {"ravesk_devserver_tunnel_request_bytes_total", "Body bytes of requests for the tunnel host."},
      {"ravesk_devserver_tunnel_answer_bytes_total",
       "Body bytes of the answers to requests for the tunnel host."},
  };
  // The format wants the samples of a family in one group, so the families form the outer loop and
  // the tunnels are walked once for each.
  for (std::size_t i = 0; i < std::size(perTunnel); ++i) {
    family(out, perTunnel[i].first, "counter", perTunnel[i].second);
    for (const auto& t : state.tunnels) {
      // The index ties each value to its row in the table above: reordering the rows without
      // changing this would publish numbers under the wrong names.
      const auto value = i == 0 ? t.requests : i == 1 ? t.requestBytes : t.answerBytes;
      sample(out, std::string(perTunnel[i].first) + R"({host=")" + t.host + "\"}", value);
    }
  }
}

}  // namespace

void Metrics::requestAnswered(AnsweredBy by, int status, std::uint64_t requestBytes,
                              std::uint64_t answerBytes, bool relayed,
                              std::chrono::steady_clock::duration took) {
  // Integer division gives the class: 204 counts under 2, 503 under 5. A pair not seen before
  // starts at zero.
  ++answers_[{by, status / 100}];
  requestBytes_ += requestBytes;
  answerBytes_ += answerBytes;
  // The totals above take every request, the timing below only relayed ones. Who answered does not
  // matter here: a relayed request that the service answered itself is timed too.
  if (!relayed) return;
  const double seconds = std::chrono::duration<double>(took).count();
  ++relays_;
  relaySeconds_ += seconds;
  // Only the first bucket that fits is raised: 0.03 s counts under 0.05 alone. A relay longer than
  // 120 s lands in no bucket and shows only in the count and the sum.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++buckets_[i];
      break;
    }
  }
}

std::string Metrics::exposition(const StateGauges& state) const {
  std::string out;
  writeState(out, state);
  writeAnswers(out);
  writeDurations(out);
  writeLogins(out);
  writeTunnels(out, state);
  return out;
}

// Requests refused for lack of room, and the requests for tunnel hosts with their bytes.
void Metrics::writeAnswers(std::string& out) const {
  family(out, "ravesk_devserver_buffer_refusals_total", "counter",
         "Requests answered 503 because the temporary files had no room left.");
  sample(out, "ravesk_devserver_buffer_refusals_total", bufferRefusals_);

  // Every common class is shown from the start, so that a rate over a fresh service is zero
  // rather than missing.
  auto answers = answers_;
  // The zeros go into a copy, and try_emplace leaves classes already counted as they are. A class
  // outside 2 to 5 appears only once it has been counted.
  for (const auto by : {AnsweredBy::Agent, AnsweredBy::Service}) {
    for (const int cls : {2, 3, 4, 5}) answers.try_emplace({by, cls}, 0);
  }
  family(out, "ravesk_devserver_requests_total", "counter",
         "Requests for tunnel hosts by status class, answered by the agent or by the service itself.");
  // The map's order puts the agent's classes before the service's, each ascending, so the lines
  // keep their order between scrapes.
  for (const auto& [key, count] : answers) {
    const auto& [by, cls] = key;
    sample(out,
           std::string(R"(ravesk_devserver_requests_total{answered_by=")") +
               (by == AnsweredBy::Agent ? "agent" : "service") + R"(",code=")" + std::to_string(cls) +
               "xx\"}",
           count);
  }

  family(out, "ravesk_devserver_request_bytes_total", "counter", "Body bytes of requests for tunnel hosts.");
  sample(out, "ravesk_devserver_request_bytes_total", requestBytes_);
  family(out, "ravesk_devserver_answer_bytes_total", "counter",
         "Body bytes of the answers to requests for tunnel hosts.");
  sample(out, "ravesk_devserver_answer_bytes_total", answerBytes_);
}

// The relay duration histogram.
void Metrics::writeDurations(std::string& out) const {
  family(out, "ravesk_devserver_relay_duration_seconds", "histogram",
         "Time from a relayed request's head to its answer.");
  // Prometheus buckets include all smaller ones, so the stored counts are summed on the way out:
  // 2, 1, 0 is written as 2, 3, 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += buckets_[i];
    sample(out,
           R"(ravesk_devserver_relay_duration_seconds_bucket{le=")" + number(kDurationBuckets[i]) + "\"}",
           cumulative);
  }
  // Taken from the relay count rather than the running sum, which lacks the relays beyond the last
  // bound. It must equal the _count sample below.
  sample(out, R"(ravesk_devserver_relay_duration_seconds_bucket{le="+Inf"})", relays_);
  // Written by hand because sample() takes whole numbers only.
  out += "ravesk_devserver_relay_duration_seconds_sum " + number(relaySeconds_) + "\n";
  sample(out, "ravesk_devserver_relay_duration_seconds_count", relays_);
}

// Failed and refused logins, by where they were tried.
void Metrics::writeLogins(std::string& out) const {
  struct Logins {
    const char* name;
    const char* help;
    // A reference to the member array, which outlives the loop, so the counts are not copied.
    const std::array<std::uint64_t, 2>& counts;
  };
  for (const auto& f : {Logins{"ravesk_devserver_failed_logins_total",
                               "Logins whose credentials are no machine's: a bearer token at the control "
                               "plane, or an agent's hello.",
                               failedLogins_},
                        Logins{"ravesk_devserver_refused_logins_total",
                               "Logins refused unchecked, with 429 or at an agent's hello, because their "
                               "client address had failed too "
                               "often.",
                               refusedLogins_}}) {
    family(out, f.name, "counter", f.help);
    // The indexes are the values of LoginKind, so the order of that enum decides which label a
    // count gets.
    sample(out, std::string(f.name) + R"({kind="control_plane"})", f.counts[0]);
    sample(out, std::string(f.name) + R"({kind="agent"})", f.counts[1]);
  }
}

}  // namespace ravesk::devserver
