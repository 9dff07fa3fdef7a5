/*
 * Answers the control plane's tunnel calls by turning a request and the registry into a response.
 * `handleApi` splits the target into path and query and picks a handler; each handler first
 * resolves the token to a machine through `caller`, then checks that the machine owns what the
 * request names, and only then reads or changes the registry. Nothing here writes to a socket or
 * tells agents: the response carries `removed`, `failedLogin` and `loggedIn` so that the HTTP
 * session can announce a deletion and count logins.
 */
#include "devserver/sessions/control_plane.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "devserver/state/error_json.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"

namespace ravesk::devserver {

namespace {

struct CreateTunnelRequest {
  std::string machineId;
  // Kept at 64 bits so that a port such as 65537 reaches the range check in `create` as sent
  // instead of wrapping to 1. The initial 0 is outside the accepted range.
  std::int64_t localPort = 0;
  std::string requestedSubdomain;
};

// The order must match the targets listed in `CreateTunnelRequestTarget`, because those carry no
// names of their own.
constexpr std::array<std::string_view, 3> kCreateKeys = {"machine_id", "local_port", "requested_subdomain"};
// Holds references into the request it is built on, which must outlive it.
struct CreateTunnelRequestTarget final : json::FieldsTarget {
  explicit CreateTunnelRequestTarget(CreateTunnelRequest& v)
      : FieldsTarget("a create tunnel request", kCreateKeys,
                     json::fields(std::make_unique<json::StringTarget>(v.machineId),
                                  std::make_unique<json::Int64Target>(v.localPort),
                                  std::make_unique<json::StringTarget>(v.requestedSubdomain))) {}
};

// Shared by the single-tunnel answer and the list, so both show a tunnel in the same form.
void writeTunnel(json::Writer& w, const TunnelRecord& t) {
  w.beginObject();
  w.key("id");
  w.string(t.id);
  w.key("host");
  w.string(t.host);
  w.key("url");
  w.string(t.url);
  w.key("status");
  w.string(t.status());
  w.endObject();
}

ApiResponse error(int status, std::string_view message) {
  ApiResponse res;
  res.status = status;
  res.body = errorJSON(message);
  return res;
}

// The bearer token of the Authorization header; nullopt without one.
std::optional<std::string_view> bearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer";
  if (header.size() < kScheme.size() || !ascii::iequals(header.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  header.remove_prefix(kScheme.size());
  // The scheme must end at a blank or at the end of the header: "Bearerabc" is refused, "bearer
  // abc " gives "abc", and "Bearer" alone gives an empty token. The result is a view into the
  // header's text.
  if (!header.empty() && header.front() != ' ') return std::nullopt;
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return header;
}

// A query parameter's name or value: "+" stands for a blank and %XX escapes are decoded; nullopt
// when an escape is malformed. A "+" is never part of an escape, so replacing it first is safe.
std::optional<std::string> decodeQueryPart(std::string_view s) {
  std::string plain(s);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  return text::percentDecode(plain);
}

// The machine that the request's token belongs to, or the 401 to answer.
std::variant<const Machine*, ApiResponse> caller(const Registry& registry, const ApiRequest& req) {
  const auto token = bearerToken(req.authorization);
  // No token was offered, so `failedLogin` stays false and the session does not count this as a
  // failed login; an unknown token below does count.
  if (!token || token->empty()) return error(401, "missing bearer token");
  const auto* m = registry.machineByToken(*token);
  if (m == nullptr) {
    auto res = error(401, "invalid token");
    res.failedLogin = true;
    return res;
  }
  return m;
}

ApiResponse create(Registry& registry, const ApiRequest& req, const ApiPolicy& policy) {
  auto who = caller(registry, req);
  // Past this line `who` holds a machine that is not null, so the later `std::get` cannot throw.
  if (auto* res = std::get_if<ApiResponse>(&who)) return std::move(*res);
  CreateTunnelRequest body;
  CreateTunnelRequestTarget target(body);
  if (auto st = json::read(req.body, target, json::Mode::WholeDocument); !st) {
    return error(400, "invalid request body: " + st.error().message());
  }
  // The body has to be parsed before this check, since it names the machine; a malformed body
  // therefore answers 400 whoever sent it.
  if (std::get<const Machine*>(who)->id != body.machineId) {
    return error(403, "the token does not belong to machine \"" + body.machineId + "\"");
  }
  if (body.localPort < 1 || body.localPort > 65535)
    return error(400, "local_port must be between 1 and 65535");
  // A name the machine already holds gives its tunnel back, unchanged but for the port.
  auto own = registry.reclaim(body.machineId, body.requestedSubdomain, body.localPort);
  if (!own) return error(500, "could not save the tunnel: " + own.error().message());
  // Returning before the quota check lets a machine that is at its limit still take back a tunnel
  // it holds. The status is 200 rather than 201, so the session logs no creation.
  if (*own != nullptr) return {200, tunnelJSON(**own), "", std::nullopt};
  // Waiting does not lift a quota (so no 429): the machine has to delete a tunnel first.
  if (registry.tunnelsOf(body.machineId).size() >= policy.maxTunnelsPerMachine) {
    return error(403, "machine \"" + body.machineId + "\" has " +
                          std::to_string(policy.maxTunnelsPerMachine) +
                          " tunnels, the most allowed; delete one first");
  }
  const auto* t = registry.create(body.machineId, body.localPort, body.requestedSubdomain);
  if (t == nullptr) return error(409, "subdomain \"" + body.requestedSubdomain + "\" is already taken");
  // A tunnel the user is told about must come back after a restart: not saved, not created.
  if (auto saved = registry.saveTunnel(*t, body.requestedSubdomain); !saved) {
    // Undoes the creation in memory, so that the name is not left taken by a tunnel the caller was
    // told it did not get.
    registry.remove(t->id);
    return error(500, "could not save the tunnel: " + saved.error().message());
  }
  ApiResponse res;
  res.status = 201;
  res.body = tunnelJSON(*t);
  return res;
}

ApiResponse list(const Registry& registry, const ApiRequest& req, std::string_view query) {
  auto who = caller(registry, req);
  if (auto* res = std::get_if<ApiResponse>(&who)) return std::move(*res);
  std::optional<std::string> machineId;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Moves on before the pair is examined, so that `continue` cannot loop forever. For
    // "a=1&machine_id=m1" the first pass takes "a=1" and leaves "machine_id=m1"; without a further
    // "&" the rest becomes empty and ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // A name with a malformed escape decodes to nullopt, which differs from the key, so that
    // parameter is skipped. The first `machine_id` decides; later ones are not read.
    if (decodeQueryPart(pair.substr(0, eq)) != "machine_id") continue;
    machineId = decodeQueryPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!machineId) return error(400, "malformed machine_id");
    break;
  }
  if (!machineId) return error(400, "the query parameter machine_id is required");
  if (std::get<const Machine*>(who)->id != *machineId) {
    return error(403, "the token does not belong to machine \"" + *machineId + "\"");
  }
  ApiResponse res;
  json::Writer w(res.body);
  w.beginArray();
  for (const auto* t : registry.tunnelsOf(*machineId)) writeTunnel(w, *t);
  w.endArray();
  return res;
}

ApiResponse remove(Registry& registry, const ApiRequest& req, std::string_view escapedId) {
  auto who = caller(registry, req);
  if (auto* res = std::get_if<ApiResponse>(&who)) return std::move(*res);
  const auto id = text::percentDecode(escapedId);
  if (!id) return error(400, "malformed tunnel ID");
  const auto* t = registry.byId(*id);
  if (t == nullptr) return error(404, "no tunnel \"" + *id + "\"");
  if (t->machineId != std::get<const Machine*>(who)->id)
    return error(403, "tunnel \"" + *id + "\" belongs to another machine");
  ApiResponse res;
  // The saved copy goes first: if that fails, the tunnel stays registered in memory and the caller
  // can try the deletion again.
  if (auto st = registry.deleteSavedTunnel(*id); !st) {
    return error(500, "could not delete the saved tunnel: " + st.error().message());
  }
  res.status = 204;
  // Hands the removed record to the session, which needs its machine and host to tell the agents.
  res.removed = registry.remove(*id);
  return res;
}

ApiResponse methodNotAllowed(std::string allow) {
  auto res = error(405, "method not allowed");
  res.allow = std::move(allow);
  return res;
}

}  // namespace

std::string tunnelJSON(const TunnelRecord& t) {
  std::string out;
  json::Writer w(out);
  writeTunnel(w, t);
  return out;
}

ApiResponse tooManyFailedLogins(std::chrono::seconds wait) {
  auto res = error(
      429, "too many failed logins from this address; try again in " + std::to_string(wait.count()) + "s");
  res.retryAfter = wait;
  return res;
}

ApiResponse handleApi(Registry& registry, const ApiRequest& req, const ApiPolicy& policy) {
  std::string_view target = req.target;
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  // Each handler checks the caller first, and only that check answers 401.
  const auto checked = [](ApiResponse res) {
    // Holds for refusals such as 400, 403 or 409 too, because they come after the token was
    // accepted. The 405 and 404 answers bypass this, as no token was looked at for them.
    res.loggedIn = res.status != 401;
    return res;
  };
  constexpr std::string_view kTunnels = "/v1/tunnels";
  if (target == kTunnels) {
    if (req.method == "POST") return checked(create(registry, req, policy));
    if (req.method == "GET") return checked(list(registry, req, query));
    return methodNotAllowed("GET, POST");
  }
  if (target.starts_with("/v1/tunnels/")) {
    const auto id = target.substr(kTunnels.size() + 1);
    // The ID is still escaped here, so only a literal "/" rules it out; `remove` decodes it.
    // "/v1/tunnels/" and "/v1/tunnels/a/b" fall through to the 404.
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      if (req.method == "DELETE") return checked(remove(registry, req, id));
      return methodNotAllowed("DELETE");
    }
  }
  return error(404, "not found");
}

}  // namespace ravesk::devserver
