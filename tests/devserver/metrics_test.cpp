/*
 * Feeds a Metrics object known events and looks for the resulting lines in the text it exposes.
 * Counters and the duration histogram build up inside the object through calls such as
 * requestAnswered and loginFailed. Current levels and per-tunnel totals are handed to exposition
 * by its caller, so they need not agree with the events recorded before. Expected lines include
 * their newline, so that a value of 1 cannot match the start of 15.
 */
#include "devserver/relay/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ravesk::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(Metrics, CountsAnswersBytesAndRelayDurations) {
  Metrics m;
  m.requestAnswered(AnsweredBy::Agent, 200, 10, 100, true, 5ms);  // on a bucket's bound: inside it
  m.requestAnswered(AnsweredBy::Agent, 201, 0, 1, true, 30ms);
  m.requestAnswered(AnsweredBy::Agent, 404, 0, 2, true, 200s);  // beyond the largest bound
  // Not relayed, so it counts as a request and adds its bytes but stays out of the histogram: the
  // duration count is 4 after five answers, and the 0.005 bucket stays at 1 despite this 1ms.
  m.requestAnswered(AnsweredBy::Service, 404, 5, 40, false, 1ms);
  m.requestAnswered(AnsweredBy::Service, 504, 0, 50, true, 60s);
  m.bufferRefused();
  // 1 << 20 has to appear written out as 1048576. The first tunnel's 4 requests come from here,
  // not from the five answers above.
  const auto text = m.exposition(
      {3, 2, 1, 1, 4096, 1 << 20, {{"a.localhost:7070", 4, 10, 300}, {"b.localhost:7070", 0, 0, 0}}});
  // Buckets are cumulative: 5ms gives 1 at 0.005, 30ms makes it 2 at 0.05, 60s makes it 3 at 60,
  // and 200s shows only in +Inf. The sum is 0.005 + 0.03 + 200 + 60 = 260.035. Bytes add up over
  // relayed and other answers alike: 10 + 5 = 15 in, 100 + 1 + 2 + 40 + 50 = 193 out.
  for (const char* line : {
           "ravesk_devserver_agents_connected 3\n",
           "ravesk_devserver_tunnels{status=\"online\"} 2\n",
           "ravesk_devserver_tunnels{status=\"offline\"} 1\n",
           "ravesk_devserver_queued_requests 1\n",
           "ravesk_devserver_buffered_bytes{where=\"memory\"} 4096\n",
           "ravesk_devserver_buffered_bytes{where=\"disk\"} 1048576\n",
           "ravesk_devserver_buffer_refusals_total 1\n",
           "ravesk_devserver_requests_total{answered_by=\"agent\",code=\"2xx\"} 2\n",
           "ravesk_devserver_requests_total{answered_by=\"agent\",code=\"4xx\"} 1\n",
           "ravesk_devserver_requests_total{answered_by=\"agent\",code=\"5xx\"} 0\n",
           "ravesk_devserver_requests_total{answered_by=\"service\",code=\"4xx\"} 1\n",
           "ravesk_devserver_requests_total{answered_by=\"service\",code=\"5xx\"} 1\n",
           "ravesk_devserver_request_bytes_total 15\n",
           "ravesk_devserver_answer_bytes_total 193\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"0.025\"} 1\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"0.05\"} 2\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"60\"} 3\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"120\"} 3\n",
           "ravesk_devserver_relay_duration_seconds_bucket{le=\"+Inf\"} 4\n",
           "ravesk_devserver_relay_duration_seconds_sum 260.035\n",
           "ravesk_devserver_relay_duration_seconds_count 4\n",
           "# TYPE ravesk_devserver_relay_duration_seconds histogram\n",
           "# TYPE ravesk_devserver_tunnel_requests_total counter\n",
           "ravesk_devserver_tunnel_requests_total{host=\"a.localhost:7070\"} 4\n",
           "ravesk_devserver_tunnel_requests_total{host=\"b.localhost:7070\"} 0\n",
           "ravesk_devserver_tunnel_request_bytes_total{host=\"a.localhost:7070\"} 10\n",
           "ravesk_devserver_tunnel_answer_bytes_total{host=\"a.localhost:7070\"} 300\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // With an empty snapshot the level is still printed, as 0, and not left out.
  EXPECT_THAT(m.exposition({}), HasSubstr("ravesk_devserver_queued_requests 0\n"));
}

TEST(Metrics, CountsFailedAndRefusedLoginsByKind) {
  Metrics m;
  // The counts differ between the kinds, so swapped labels would show.
  m.loginFailed(LoginKind::ControlPlane);
  m.loginFailed(LoginKind::ControlPlane);
  m.loginFailed(LoginKind::Agent);
  m.loginRefused(LoginKind::ControlPlane);
  const auto text = m.exposition({});
  // Each expected string is three adjacent literals joined into one, so the TYPE line and both
  // kinds must follow one another directly. A kind without events is still listed, with 0.
  for (const char* line : {
           "# TYPE ravesk_devserver_failed_logins_total counter\n"
           "ravesk_devserver_failed_logins_total{kind=\"control_plane\"} 2\n"
           "ravesk_devserver_failed_logins_total{kind=\"agent\"} 1\n",
           "# TYPE ravesk_devserver_refused_logins_total counter\n"
           "ravesk_devserver_refused_logins_total{kind=\"control_plane\"} 1\n"
           "ravesk_devserver_refused_logins_total{kind=\"agent\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace ravesk::devserver
