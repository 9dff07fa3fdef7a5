// Any bytes as one request to the development service: Beast's parser with the service's limits,
// then the routing by Host. Requests for the public ingress become relayed requests, which must
// reach the agent, and whose text written in frames around the body must be the message's; the
// others go to the control plane, whose answer must be one it gives.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "check.hpp"
#include "devserver/relay/relay.hpp"
#include "devserver/sessions/control_plane.hpp"
#include "devserver/state/registry.hpp"
#include "http_parse.hpp"

using namespace ravesk;
using namespace ravesk::devserver;
namespace bhttp = boost::beast::http;

namespace {

// Two machines, each with a tunnel; machine m1's is served by agent 1.
Registry makeRegistry() {
  Registry r({{"m1", "token-one"}, {"m2", "token-two"}}, "tunnel.test", 8080);
  const auto* app = r.create("m1", 3000, "app");
  (void)r.create("m2", 4000, "other");
  fuzz::check(app != nullptr && r.announce(1, "m1", app->host), "fixture");
  return r;
}

void ingress(const Registry& registry, bhttp::request<bhttp::string_body>& req, std::string_view host) {
  const auto* tunnel = registry.byHost(host);
  if (tunnel == nullptr) return;
  auto split = splitTarget(req.target());
  if (!split) return;
  std::vector<HeaderLine> lines;
  std::vector<std::string> connection;
  for (const auto& field : req) {
    lines.emplace_back(field.name_string(), field.value());
    if (boost::beast::iequals(field.name_string(), "Connection")) connection.emplace_back(field.value());
  }
  protocol::Envelope env;
  env.Type = protocol::type::HTTPRequest;
  auto& r = env.HTTPRequest.emplace();
  r.RequestID = "req_1";
  r.Host = tunnel->host;
  r.Method = std::string(req.method_string());
  r.Path = std::move(split->first);
  r.Query = std::move(split->second);
  r.Headers = requestHeaders(lines);
  r.Body = req.body();
  for (const auto& [name, values] : r.Headers) {
    fuzz::check(!isHopByHop(name, connection), "no hop-by-hop header is relayed");
  }
  fuzz::check(!r.Path.empty(), "the relayed path is not empty");
  fuzz::checkSendable(env);
  const auto parts = encodeAroundBody(env);
  fuzz::check(parts.head + base64::encode(r.Body) + parts.tail == protocol::Encode(env),
              "the frames around the body spell the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  if (!fuzz::parseAll(parser, fuzz::bytes(data, size))) return 0;
  auto& req = parser.get();
  auto registry = makeRegistry();
  const std::string host(req[bhttp::field::host]);
  if (registry.isIngressHost(host)) return ingress(registry, req, host), 0;

  const auto target = req.target();
  if (target.substr(0, target.find('?')) == "/v1/agent") return 0;  // the WebSocket endpoint
  ApiRequest api{std::string(req.method_string()), std::string(target),
                 std::string(req[bhttp::field::authorization]), req.body()};
  const auto out = handleApi(registry, api);
  static const std::set<int> kStatuses = {200, 201, 204, 400, 401, 403, 404, 405, 409};
  fuzz::check(kStatuses.contains(out.status), "the status is one the control plane gives");
  fuzz::check((out.status == 204) == out.body.empty(), "only a 204 has no body");
  fuzz::check((out.status == 405) == !out.allow.empty(), "a 405 names the allowed methods");
  fuzz::check(out.removed.has_value() == (out.status == 204), "a delete reports the removed tunnel");
  return 0;
}
