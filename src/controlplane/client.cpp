/*
 * Talks to the control plane's tunnel endpoints over HTTP. Each Client method builds its URL and
 * headers, sends them through exchange, and then judges the status and body by its own rules.
 * Transport failures come back from exchange already prefixed with the operation's name, while the
 * methods themselves turn refusals into errors carrying the service's explanation. Encoding and
 * decoding are free functions that need no connection. The methods are const and change no client
 * state.
 */
#include "controlplane/client.hpp"

#include <array>

#include "http/client.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"
#include "net/refusal.hpp"
#include "net/url.hpp"

namespace ravesk::controlplane {

namespace {

// Paired by position with the targets listed in TunnelTarget, so a key and its target must move
// together.
constexpr std::array<std::string_view, 4> kTunnelKeys = {"id", "host", "url", "status"};
struct TunnelTarget final : json::FieldsTarget {
  explicit TunnelTarget(Tunnel& t)
      : FieldsTarget("a tunnel object", kTunnelKeys,
                     json::fields(std::make_unique<json::StringTarget>(t.ID),
                                  std::make_unique<json::StringTarget>(t.Host),
                                  std::make_unique<json::StringTarget>(t.URL),
                                  std::make_unique<json::StringTarget>(t.Status))) {}
};

// Sends one request. `what` names the operation in the error prefixes ("create tunnel").
Result<http::Response> exchange(const Context& ctx, std::string_view what, std::string method,
                                std::string url, const http::HeaderMap& headers, std::string_view body = {}) {
  // Runs before url is moved into the request below, and reports a bad address as a build failure
  // rather than a send failure.
  if (auto st = net::checkRequestURL(url); !st) {
    return fail("build " + std::string(what) + " request", std::move(st.error()));
  }
  auto res = http::Client::Default().Do(ctx, {std::move(method), std::move(url), &headers, body});
  if (!res) return fail("send " + std::string(what) + " request", std::move(res.error()));
  return res;
}

// Anything outside the 2xx range counts, so 304 is a refusal just as 404 and 500 are, while 204 is
// not.
bool refused(const http::Response& res) { return res.status < 200 || res.status > 299; }

// `e` with the refusal's status and the service's words as its detail.
Error explained(Error e, const http::Response& res) {
  return std::move(e).withDetail(net::describeRefusal(res.status, res.body));
}

}  // namespace

Result<Tunnel> DecodeTunnel(std::string_view body) {
  Tunnel tunnel;
  TunnelTarget target(tunnel);
  if (auto st = json::read(body, target, json::Mode::FirstValue); !st) {
    return fail("decode create tunnel response", std::move(st.error()));
  }
  return tunnel;
}

Result<std::optional<std::vector<Tunnel>>> DecodeTunnelList(std::string_view body) {
  std::optional<std::vector<Tunnel>> list;
  json::RecordListTarget<Tunnel, TunnelTarget> target(list);
  if (auto st = json::read(body, target, json::Mode::FirstValue); !st) {
    return fail("decode list tunnels response", std::move(st.error()));
  }
  return list;
}

Client::Client(std::string baseURL, std::string token)
    : baseURL_(net::trimTrailingSlashes(baseURL)), token_(std::move(token)) {}

std::string EncodeCreateTunnelRequest(const CreateTunnelRequest& req) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("machine_id");
  w.string(req.MachineID);
  w.key("local_port");
  w.integer(req.LocalPort);
  // With machine "m1", port 3000 and no subdomain, the result is
  // {"machine_id":"m1","local_port":3000}.
  if (!req.RequestedSubdomain.empty()) {
    w.key("requested_subdomain");
    w.string(req.RequestedSubdomain);
  }
  w.endObject();
  return out;
}

Result<Tunnel> Client::CreateTunnel(const Context& ctx, const CreateTunnelRequest& reqBody) const {
  // The request refers to body by view and to headers by pointer, so both stay in named locals
  // until exchange returns.
  const auto body = EncodeCreateTunnelRequest(reqBody);
  const http::HeaderMap headers = {{"Authorization", {"Bearer " + token_}},
                                   {"Content-Type", {"application/json"}}};
  auto res = exchange(ctx, "create tunnel", "POST", baseURL_ + "/v1/tunnels", headers, body);
  if (!res) return fail(std::move(res.error()));
  // A refusal carries an error object, not a tunnel: decoding it would report an empty tunnel as created.
  if (refused(*res)) {
    return fail(explained(Error("unexpected create tunnel status: " + std::to_string(res->status)), *res));
  }
  return DecodeTunnel(res->body);
}

Result<std::optional<std::vector<Tunnel>>> Client::ListTunnels(const Context& ctx,
                                                               const std::string& machineID) const {
  const http::HeaderMap headers = {{"Authorization", {"Bearer " + token_}}};
  // Escaping keeps characters such as "&" or "#" inside the machine_id value; unescaped, they
  // would end it early.
  auto res = exchange(ctx, "list tunnels", "GET",
                      baseURL_ + "/v1/tunnels?machine_id=" + net::escapeQueryValue(machineID), headers);
  if (!res) return fail(std::move(res.error()));
  auto list = DecodeTunnelList(res->body);
  // A refusal is decoded like any answer; when its error object fails to decode as a list, the
  // user still learns what the service said.
  if (!list && refused(*res)) return fail(explained(std::move(list.error()), *res));
  // A decode error from a 2xx answer also leaves here, without a refusal detail.
  return list;
}

Result<void> Client::DeleteTunnel(const Context& ctx, const std::string& id) const {
  const http::HeaderMap headers = {{"Authorization", {"Bearer " + token_}}};
  // Escaped as one segment, so a "/" or "?" in the id cannot change which resource the request
  // addresses.
  auto res = exchange(ctx, "delete tunnel", "DELETE", baseURL_ + "/v1/tunnels/" + net::escapePathSegment(id),
                      headers);
  if (!res) return fail(std::move(res.error()));
  // Stricter than refused: a 200 fails here too, but since it is no refusal its error gets no
  // detail from the service. A 404 gets one.
  if (res->status != 204) {
    auto e = Error("unexpected delete tunnel status: " + std::to_string(res->status));
    return fail(refused(*res) ? explained(std::move(e), *res) : std::move(e));
  }
  return {};
}

}  // namespace ravesk::controlplane
