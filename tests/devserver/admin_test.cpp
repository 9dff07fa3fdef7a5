// The admin address over real connections: health, and the metrics as a Prometheus scraper reads
// them (Debian's Python client parses the text).

#include <map>

#include "server_fixture.hpp"
#include "support/process.hpp"

namespace ravesk::devserver {
namespace {

using namespace test;  // the clients and the fixture

// Parses a metrics page with the Prometheus text parser; one entry per sample, keyed
// "name{label=value,...}" with the labels in name order.
std::map<std::string, double> parseMetrics(const std::string& text) {
  static constexpr const char* kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name + "{" + labels + "}", repr(float(s.value)))
)";
  const auto r = ravesk::test::runProcess({{"/usr/bin/python3", "-c", kParse}, {}, "", text});
  EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
  std::map<std::string, double> out;
  std::istringstream lines(r.out);
  std::string key;
  double value = 0;
  while (lines >> key >> value) out[key] = value;
  return out;
}

class AdminTest : public ServerTest {
 protected:
  void start() {
    Options opts;
    opts.adminHost = "127.0.0.1";
    ServerTest::start(opts);
    admin_ = server_->adminPort();
    ASSERT_NE(admin_, 0);
    ASSERT_NE(admin_, port_);
  }
  // One visit of `name` that the agent answers with `status` and `body`.
  HttpReply relay(TestAgent& a, const std::string& name, int status, const std::string& body,
                  const std::string& requestBody = "") {
    auto f = std::async(std::launch::async, [&] {
      return fetch(port_, {requestBody.empty() ? "GET" : "POST", host(name), "/", {}, requestBody});
    });
    auto req = a.nextNonPing();
    EXPECT_TRUE(req && req->HTTPRequest);
    if (req && req->HTTPRequest) a.respond(req->HTTPRequest->RequestID, status, {}, body);
    return f.get();
  }
  std::uint16_t admin_ = 0;
};

TEST_F(AdminTest, HealthOnItsOwnAddressOnly) {
  start();
  const auto ok = fetch(admin_, {"GET", "127.0.0.1", "/healthz"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(fetch(admin_, {"GET", "127.0.0.1", "/nothing"}).status, 404);
  const auto post = fetch(admin_, {"POST", "127.0.0.1", "/metrics", {}, ""});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  // Neither is served where visitors and agents connect.
  EXPECT_EQ(fetch(port_, {"GET", "127.0.0.1", "/healthz"}).status, 404);
  EXPECT_EQ(fetch(port_, {"GET", "127.0.0.1", "/metrics"}).status, 404);
  EXPECT_EQ(fetch(port_, {"GET", host("x"), "/metrics"}).status, 404);  // no such tunnel
}

TEST_F(AdminTest, MetricsCountRelaysAsAScraperReadsThem) {
  start();
  create("m1", "tok1", "app");
  create("m2", "tok2", "idle");  // no agent of m2 connects
  auto a = agent({host("app")});

  const auto fresh = fetch(admin_, {"GET", "127.0.0.1", "/metrics"});
  EXPECT_EQ(fresh.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = parseMetrics(fresh.body);
  EXPECT_EQ(before["ravesk_devserver_requests_total{answered_by=agent,code=2xx}"], 0);
  EXPECT_EQ(before["ravesk_devserver_relay_duration_seconds_count{}"], 0);

  EXPECT_EQ(relay(*a, "app", 200, "hello").status, 200);
  EXPECT_EQ(relay(*a, "app", 201, "hello", "12345678").status, 201);
  EXPECT_EQ(relay(*a, "app", 200, "hello").status, 200);
  EXPECT_EQ(relay(*a, "app", 503, "").status, 503);
  const auto notFound = visit("nope");
  EXPECT_EQ(notFound.status, 404);
  const auto unserved = visit("idle");
  EXPECT_EQ(unserved.status, 502);

  auto m = parseMetrics(fetch(admin_, {"GET", "127.0.0.1", "/metrics"}).body);
  EXPECT_EQ(m["ravesk_devserver_agents_connected{}"], 1);
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=online}"], 1);
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=offline}"], 1);
  EXPECT_EQ(m["ravesk_devserver_queued_requests{}"], 0);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=2xx}"], 3);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=5xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=agent,code=4xx}"], 0);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=service,code=4xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_requests_total{answered_by=service,code=5xx}"], 1);
  EXPECT_EQ(m["ravesk_devserver_request_bytes_total{}"], 8);
  EXPECT_EQ(m["ravesk_devserver_answer_bytes_total{}"], 3 * 5 + notFound.body.size() + unserved.body.size());
  // Only the four requests that reached the agent have a relay duration; the buckets add up.
  EXPECT_EQ(m["ravesk_devserver_relay_duration_seconds_count{}"], 4);
  EXPECT_EQ(m["ravesk_devserver_relay_duration_seconds_bucket{le=+Inf}"], 4);
  EXPECT_LE(m["ravesk_devserver_relay_duration_seconds_bucket{le=0.005}"], 4);
  EXPECT_GT(m["ravesk_devserver_relay_duration_seconds_sum{}"], 0);

  // A request still waiting for its agent is queued; the agent's going away counts it out.
  auto waiting = std::async(std::launch::async, [&] { return visit("app"); });
  ASSERT_TRUE(a->nextNonPing());
  EXPECT_EQ(parseMetrics(
                fetch(admin_, {"GET", "127.0.0.1", "/metrics"}).body)["ravesk_devserver_queued_requests{}"],
            1);
  a->drop();
  EXPECT_EQ(waiting.get().status, 502);
  m = parseMetrics(fetch(admin_, {"GET", "127.0.0.1", "/metrics"}).body);
  EXPECT_EQ(m["ravesk_devserver_queued_requests{}"], 0);
  EXPECT_EQ(m["ravesk_devserver_agents_connected{}"], 0);
  EXPECT_EQ(m["ravesk_devserver_tunnels{status=offline}"], 2);
}

}  // namespace
}  // namespace ravesk::devserver
