/*
 * Turns each operation on the agent into one HTTP request and accepts a single status for it. All
 * methods go through exchange, which checks the URL, sends the request and compares the status;
 * statusOnly then drops the answer where only success matters. Failures come back as errors
 * prefixed with the operation's name, so a caller can tell a request that could not be built from
 * one that could not be sent.
 */
#include "localagent/client.hpp"

#include "http/client.hpp"
#include "json/writer.hpp"
#include "net/url.hpp"

namespace ravesk::localagent {

namespace {

// One request that must end with the status `want`; its answer. `what` names the operation in the
// error prefixes ("add tunnel"); `unexpected` begins the message for any other status.
Result<http::Response> exchange(const Context& ctx, std::string_view what, std::string_view unexpected,
                                int want, std::string method, std::string url, const http::HeaderMap& headers,
                                std::string_view body = {}) {
  if (auto st = net::checkRequestURL(url); !st) {
    return fail("build " + std::string(what) + " request", std::move(st.error()));
  }
  auto res = http::Client::Default().Do(ctx, {std::move(method), std::move(url), &headers, body});
  if (!res) return fail("send " + std::string(what) + " request", std::move(res.error()));
  // Other success codes fail too: a 200 to an add, which wants 201, gives "unexpected add tunnel
  // status: 200".
  if (res->status != want) return fail(std::string(unexpected) + ": " + std::to_string(res->status));
  return std::move(*res);
}

Result<void> statusOnly(Result<http::Response> res) {
  if (!res) return fail(std::move(res.error()));
  return {};
}

}  // namespace

// The paths added later begin with a slash, so trimming here keeps "//" out of the joined URL.
Client::Client(std::string baseURL) : baseURL_(net::trimTrailingSlashes(baseURL)) {}

std::string EncodeAddTunnelRequest(const AddTunnelRequest& req) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("host");
  w.string(req.Host);
  w.key("target");
  w.string(req.Target);
  // An empty Auth leaves the member out altogether rather than sending an empty string.
  if (!req.Auth.empty()) {
    w.key("auth");
    w.string(req.Auth);
  }
  w.endObject();
  return out;
}

Result<void> Client::Status(const Context& ctx) const {
  return statusOnly(
      exchange(ctx, "status", "unexpected status response", 200, "GET", baseURL_ + "/local/status", {}));
}

Result<std::string> Client::ServedMachine(const Context& ctx) const {
  auto res =
      exchange(ctx, "status", "unexpected status response", 200, "GET", baseURL_ + "/local/status", {});
  if (!res) return fail(std::move(res.error()));
  const auto it = res->headers.find("X-Ravesk-Machine");
  // A repeated header is ambiguous and is treated like a missing one: success with an empty name,
  // not an error.
  if (it == res->headers.end() || it->second.size() != 1) return std::string();
  return it->second.front();
}

Result<void> Client::AddTunnel(const Context& ctx, const AddTunnelRequest& addReq) const {
  // Kept in a named local because exchange takes the body as a view.
  const auto body = EncodeAddTunnelRequest(addReq);
  return statusOnly(exchange(ctx, "add tunnel", "unexpected add tunnel status", 201, "POST",
                             baseURL_ + "/local/tunnels", {{"Content-Type", {"application/json"}}}, body));
}

Result<void> Client::RemoveTunnel(const Context& ctx, const std::string& host) const {
  return statusOnly(exchange(ctx, "remove tunnel", "unexpected remove tunnel status", 204, "DELETE",
                             baseURL_ + "/local/tunnels/" + net::escapePathSegment(host), {}));
}

}  // namespace ravesk::localagent
