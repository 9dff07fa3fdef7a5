/*
 * Answers requests to the admin address from the state of the hub and its registry, as JSON, plain
 * text or the dashboard page. handleAdmin splits the target at the '?', checks that the request
 * belongs to this address, and hands paths under /api/ to handleApi once the bearer token matches
 * as well. handleApi matches the path, refuses a wrong method with 405, and calls a helper that
 * lists state or asks the hub to change it. Nothing is kept here between requests, so each answer
 * reflects the hub at that moment.
 */
#include "devserver/admin/admin.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "devserver/sessions/hub.hpp"
#include "devserver/state/admin_token.hpp"
#include "devserver/state/error_json.hpp"
#include "devserver/state/init_line.hpp"
#include "json/writer.hpp"

namespace ravesk::devserver {

namespace {

const std::string kText = "text/plain; charset=utf-8";
const std::string kJSON = "application/json";

// The Allow field stays empty; for a 405 the caller fills it in afterwards.
AdminResponse jsonError(int status, std::string_view message) {
  return {status, kJSON, errorJSON(message), ""};
}

// "2026-12-16T20:03:35Z"
std::string utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r writes into the local tm, unlike gmtime, whose shared buffer another thread could
  // overwrite.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void timeOrNull(json::Writer& w, const std::optional<std::chrono::system_clock::time_point>& t) {
  if (t) {
    w.string(utc(*t));
  } else {
    w.null();
  }
}

// Adds three members to an object the caller has already opened. The writer takes signed integers,
// so the unsigned counters are cast; values up to 2^63 - 1 come through unchanged.
void traffic(json::Writer& w, std::uint64_t requests, std::uint64_t in, std::uint64_t out) {
  w.key("requests");
  w.integer(static_cast<std::int64_t>(requests));
  w.key("request_bytes");
  w.integer(static_cast<std::int64_t>(in));
  w.key("answer_bytes");
  w.integer(static_cast<std::int64_t>(out));
}

// Every machine that may log in, is revoked, or still owns tunnels, in that order.
std::vector<std::string> machineIds(const Registry& registry) {
  std::vector<std::string> ids;
  // Drops duplicates and keeps the first position: a configured machine that also owns two tunnels
  // appears once, among the configured ones. The search is linear, so the cost grows with the
  // square of the number of machines.
  const auto add = [&](const std::string& id) {
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  };
  for (const auto& m : registry.machines()) add(m.id);
  for (const auto& m : registry.revokedMachines()) add(m.id);
  for (const auto* t : registry.all()) add(t->machineId);
  return ids;
}

std::string machinesJSON(const Hub& hub, Registry& registry) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& id : machineIds(registry)) {
    // Totals are summed anew for each machine over the tunnels the registry still lists for it; a
    // tunnel no longer listed takes its traffic out of the sums.
    std::uint64_t requests = 0, in = 0, outBytes = 0, tunnels = 0;
    for (const auto* t : registry.tunnelsOf(id)) {
      ++tunnels;
      requests += t->requests;
      in += t->requestBytes;
      outBytes += t->answerBytes;
    }
    std::uint64_t agents = 0;
    // A machine may have several agents connected; one is enough for it to count as online.
    for (const auto& a : hub.agents()) agents += a->machineId() == id ? 1 : 0;
    const auto& failed = hub.failedLoginsByMachine();
    const auto f = failed.find(id);
    w.beginObject();
    w.key("id");
    w.string(id);
    w.key("configured");
    w.boolean(registry.configured(id));
    w.key("revoked");
    w.boolean(registry.revoked(id));
    w.key("online");
    w.boolean(agents > 0);
    w.key("online_since");
    timeOrNull(w, hub.onlineSince(id));
    w.key("agents");
    w.integer(static_cast<std::int64_t>(agents));
    w.key("tunnels");
    w.integer(static_cast<std::int64_t>(tunnels));
    traffic(w, requests, in, outBytes);
    w.key("failed_logins");
    // A machine without an entry in the map has no failed logins counted, hence 0 rather than
    // null.
    w.integer(f == failed.end() ? 0 : static_cast<std::int64_t>(f->second));
    w.endObject();
  }
  w.endArray();
  return out;
}

std::string tunnelsJSON(const Registry& registry) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto* t : registry.all()) {
    w.beginObject();
    w.key("id");
    w.string(t->id);
    w.key("host");
    w.string(t->host);
    w.key("url");
    w.string(t->url);
    w.key("machine");
    w.string(t->machineId);
    w.key("machine_configured");
    // False marks the tunnels that deleteOrphaned would remove.
    w.boolean(registry.configured(t->machineId));
    w.key("online");
    w.boolean(t->agent != kNoAgent);
    w.key("local_port");
    w.integer(t->localPort);
    traffic(w, t->requests, t->requestBytes, t->answerBytes);
    w.endObject();
  }
  w.endArray();
  return out;
}

std::string failedLoginsJSON(const Hub& hub) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& f : hub.failedLogins()) {
    w.beginObject();
    w.key("at");
    w.string(utc(f.at));
    w.key("machine");
    // A login that named no machine is listed as null, which a reader can tell apart from an ID.
    if (f.machineId.empty()) {
      w.null();
    } else {
      w.string(f.machineId);
    }
    w.key("from");
    w.string(f.from);
    w.endObject();
  }
  w.endArray();
  return out;
}

AdminResponse deleteOrphaned(Hub& hub) {
  // IDs are copied out before the first deletion, because the pointers from all() refer to
  // registry entries that deleting removes.
  std::vector<std::string> orphans;
  for (const auto* t : hub.registry().all()) {
    if (!hub.registry().configured(t->machineId)) orphans.push_back(t->id);
  }
  AdminResponse res{200, kJSON, "", ""};
  json::Writer w(res.body);
  w.beginObject();
  w.key("deleted");
  w.beginArray();
  for (const auto& id : orphans) {
    // Stops at the first failure without undoing anything: with orphans a, b and c and a failure
    // at b, a stays deleted, c is not tried, and the 500 names b. The half-written list in res is
    // dropped.
    if (auto st = hub.deleteTunnel(id); !st)
      return jsonError(500, "could not delete " + id + ": " + st.error().message());
    w.string(id);
  }
  w.endArray();
  w.endObject();
  return res;
}

AdminResponse revokeMachine(Hub& hub, const std::string& id) {
  auto deleted = hub.revoke(id);
  // Every error from revoke is reported as 404, with the hub's own message.
  if (!deleted) return jsonError(404, deleted.error().message());
  AdminResponse res{200, kJSON, "", ""};
  json::Writer w(res.body);
  w.beginObject();
  w.key("machine");
  w.string(id);
  w.key("deleted");
  w.beginArray();
  for (const auto& t : *deleted) w.string(t);
  w.endArray();
  w.endObject();
  return res;
}

std::string refusedJSON(const Hub& hub) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& [address, left] : hub.refusedClients()) {
    w.beginObject();
    w.key("address");
    w.string(address);
    w.key("refused_for_seconds");
    w.integer(left.count());
    w.endObject();
  }
  w.endArray();
  return out;
}

AdminResponse unblockAddress(Hub& hub, std::string_view escaped) {
  // Decoding comes first because the colons of an IPv6 address may arrive as %3A; the normalized
  // form is then the one looked up.
  const auto decoded = text::percentDecode(escaped);
  const auto address = decoded ? normalizeAddress(*decoded) : std::nullopt;
  if (!address)
    return jsonError(400, "not an IP address: " + text::quote(decoded.value_or(std::string(escaped))));
  if (!hub.unblockLogins(*address)) return jsonError(404, "no failed logins are held against " + *address);
  AdminResponse res{200, kJSON, "", ""};
  json::Writer w(res.body);
  w.beginObject();
  w.key("address");
  w.string(*address);
  w.endObject();
  return res;
}

AdminResponse unrevokeMachine(Hub& hub, const std::string& id) {
  auto lifted = hub.unrevoke(id);
  // Two levels of result: an error means the change failed (500), a value of false means the
  // machine was not revoked (404).
  if (!lifted) return jsonError(500, lifted.error().message());
  if (!*lifted) return jsonError(404, "machine \"" + id + "\" is not revoked");
  AdminResponse res{200, kJSON, "", ""};
  json::Writer w(res.body);
  w.beginObject();
  w.key("machine");
  w.string(id);
  w.endObject();
  return res;
}

// The init line of machine `id`, token included: the one secret the API hands out, to the holder
// of the admin token only, so that nobody splices a token into the line by hand.
AdminResponse initLineOf(Hub& hub, const std::string& id) {
  const auto& registry = hub.registry();
  // Checked before the lookup below, so a machine that is both configured and revoked gets the 409
  // and its token is not handed out.
  if (registry.revoked(id))
    return jsonError(
        409, "machine \"" + id + "\" is revoked: unrevoke it, or give it a new token in the machines file");
  const auto& machines = registry.machines();
  // Searches by the id member of each Machine. The iterator points into the registry's own list,
  // so it must not be kept beyond this call.
  const auto m = std::ranges::find(machines, id, &Machine::id);
  if (m == machines.end()) return jsonError(404, "no machine \"" + id + "\" is configured");
  AdminResponse res{200, kJSON, "", ""};
  json::Writer w(res.body);
  w.beginObject();
  w.key("machine");
  w.string(id);
  w.key("control_plane_url");
  w.string(hub.controlPlaneURL());
  w.key("agent_server_url");
  w.string(hub.agentServerURL());
  w.key("init_line");
  w.string(initLine(hub.controlPlaneURL(), hub.agentServerURL(), id, m->token));
  w.endObject();
  return res;
}

// Compares whole pairs without percent-decoding. For "a=2&orphaned=1" the first round looks at
// "a=2" and the second at "orphaned=1", which matches; "orphaned" alone or "orphaned=0" does not.
bool hasQueryFlag(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The last pair has no '&' after it; emptying the query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair == std::string(name) + "=1" || pair == std::string(name) + "=true") return true;
  }
  return false;
}

AdminResponse handleApi(Hub& hub, const AdminRequest& req, std::string_view path, std::string_view query) {
  // Returns nothing when the method is allowed and a finished 405 when it is not. HEAD passes
  // wherever GET does, so the Allow lists of the GET paths name both.
  const auto only = [&](std::string_view method, std::string allow) -> std::optional<AdminResponse> {
    if (req.method == method || (method == "GET" && req.method == "HEAD")) return std::nullopt;
    auto res = jsonError(405, "method not allowed");
    res.allow = std::move(allow);
    return res;
  };
  auto& registry = hub.registry();
  if (path == "/api/machines") {
    if (auto refused = only("GET", "GET, HEAD")) return *refused;
    return {200, kJSON, machinesJSON(hub, registry), ""};
  }
  if (path == "/api/failed-logins") {
    if (auto refused = only("GET", "GET, HEAD")) return *refused;
    return {200, kJSON, failedLoginsJSON(hub), ""};
  }
  if (path == "/api/refused-addresses") {
    if (auto refused = only("GET", "GET, HEAD")) return *refused;
    return {200, kJSON, refusedJSON(hub), ""};
  }
  constexpr std::string_view kAddress = "/api/addresses/", kUnblock = "/unblock";
  // The length check makes sure something stands between prefix and suffix, which can share a
  // slash: "/api/addresses/unblock" has 22 characters and passes both tests, but 22 is not more
  // than 15 + 8. Without the check the length passed to substr below would wrap around.
  if (path.starts_with(kAddress) && path.ends_with(kUnblock) &&
      path.size() > kAddress.size() + kUnblock.size()) {
    if (auto refused = only("POST", "POST")) return *refused;
    return unblockAddress(hub, path.substr(kAddress.size(), path.size() - kAddress.size() - kUnblock.size()));
  }
  if (path == "/api/tunnels") {
    // Handled ahead of the method check because this path takes two methods. The flag is required
    // so that a DELETE whose tunnel ID got lost does not remove anything.
    if (req.method == "DELETE") {
      if (!hasQueryFlag(query, "orphaned")) return jsonError(400, "deleting every tunnel needs ?orphaned=1");
      return deleteOrphaned(hub);
    }
    if (auto refused = only("GET", "GET, HEAD, DELETE")) return *refused;
    return {200, kJSON, tunnelsJSON(registry), ""};
  }
  if (path == "/api/backup") {
    if (auto refused = only("GET", "GET, HEAD")) return *refused;
    auto copy = hub.backup();
    if (!copy) return jsonError(409, "no backup: " + copy.error().message());
    // Moved, not copied: the body is the whole backup.
    return {200, "application/vnd.sqlite3", std::move(*copy), ""};
  }
  constexpr std::string_view kTunnel = "/api/tunnels/";
  // A bare "/api/tunnels/" has no ID and falls through to the 404 at the end.
  if (path.starts_with(kTunnel) && path.size() > kTunnel.size()) {
    if (auto refused = only("DELETE", "DELETE")) return *refused;
    const auto id = text::percentDecode(path.substr(kTunnel.size()));
    if (!id) return jsonError(400, "malformed tunnel ID");
    // An error means the deletion failed (500), false that there was no such tunnel (404), and
    // true gives a 204 with no body.
    auto deleted = hub.deleteTunnel(*id);
    if (!deleted) return jsonError(500, "could not delete the saved tunnel: " + deleted.error().message());
    if (!*deleted) return jsonError(404, "no tunnel \"" + *id + "\"");
    return {204, kJSON, "", ""};
  }
  constexpr std::string_view kMachine = "/api/machines/", kRevoke = "/revoke";
  // The slash in the suffix keeps "/unrevoke" from matching here, so the order of the two checks
  // does not matter.
  if (path.starts_with(kMachine) && path.ends_with(kRevoke) &&
      path.size() > kMachine.size() + kRevoke.size()) {
    if (auto refused = only("POST", "POST")) return *refused;
    // Decoded after the path has been cut, so a %2F inside an ID stays part of the ID and is not
    // taken for a separator.
    const auto id =
        text::percentDecode(path.substr(kMachine.size(), path.size() - kMachine.size() - kRevoke.size()));
    if (!id) return jsonError(400, "malformed machine ID");
    return revokeMachine(hub, *id);
  }
  constexpr std::string_view kInitLine = "/init-line";
  if (path.starts_with(kMachine) && path.ends_with(kInitLine) &&
      path.size() > kMachine.size() + kInitLine.size()) {
    if (auto refused = only("GET", "GET, HEAD")) return *refused;
    const auto id =
        text::percentDecode(path.substr(kMachine.size(), path.size() - kMachine.size() - kInitLine.size()));
    if (!id) return jsonError(400, "malformed machine ID");
    return initLineOf(hub, *id);
  }
  constexpr std::string_view kUnrevoke = "/unrevoke";
  if (path.starts_with(kMachine) && path.ends_with(kUnrevoke) &&
      path.size() > kMachine.size() + kUnrevoke.size()) {
    if (auto refused = only("POST", "POST")) return *refused;
    const auto id =
        text::percentDecode(path.substr(kMachine.size(), path.size() - kMachine.size() - kUnrevoke.size()));
    if (!id) return jsonError(400, "malformed machine ID");
    return unrevokeMachine(hub, *id);
  }
  // Reached by unknown paths and by those above whose ID is empty.
  return jsonError(404, "not found");
}

// "127.0.0.1", "[::1]", "localhost": names that a page of another site cannot make this
// listener's through DNS.
bool isAddressOrLocalhost(std::string_view name) {
  if (ascii::iequals(name, "localhost")) return true;
  // An IPv6 literal is bracketed in a Host header, but make_address wants it bare: "[::1]" becomes
  // "::1". With "[]" nothing is stripped and the parse fails.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // Chooses the overload that reports through ec; the other one throws on a name that is no
  // address.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

}  // namespace

// The Host checks apply to every client. Origin and Sec-Fetch-Site count when present, so tools
// that send neither, such as a scraper, still pass.
bool sameSite(const AdminRequest& req) {
  if (req.hostRepeated || req.host.empty()) return false;
  // The last colon separates the port even for IPv6: "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = req.host.rfind(':');
  // For "[::1]" without a port the last colon lies inside the brackets, which the ']' after it
  // reveals. A Host without a port is refused.
  if (colon == std::string::npos || req.host.find(']', colon) != std::string::npos) return false;
  // Compared as text, so "08080" does not match port 8080.
  if (req.host.substr(colon + 1) != std::to_string(req.port)) return false;
  if (!isAddressOrLocalhost(std::string_view(req.host).substr(0, colon))) return false;
  // Scheme, name and port must all agree with the Host; an Origin of "null" is refused too.
  if (!req.origin.empty() && req.origin != "http://" + req.host) return false;
  // "same-site" is refused along with "cross-site", since a page on another port of localhost
  // counts as the same site.
  return req.secFetchSite.empty() || req.secFetchSite == "same-origin" || req.secFetchSite == "none";
}

AdminResponse handleAdmin(Hub& hub, const AdminRequest& req) {
  std::string_view target = req.target;
  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  // The test for npos is needed: npos + 1 wraps to 0, and the whole target would become the query.
  const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.starts_with("/api/")) {
    // The origin check comes before the token check, so a foreign page gets 403 whether or not its
    // token is right.
    if (!sameSite(req)) return jsonError(403, "refused: not a request of the admin address's own");
    // Lists and changes alike: the machines, their traffic and who failed to log in are the admin's.
    if (!bearerMatches(req.authorization, hub.options().adminToken))
      return jsonError(401, "the admin API needs the admin token (Authorization: Bearer TOKEN)");
    return handleApi(hub, req, path, query);
  }
  if (path == "/") {
    // No token is asked for here: the page itself holds no hub state and gets its data through
    // /api/, where the token is checked.
    if (!sameSite(req)) return {403, kText, "refused: not a request of the admin address's own\n", ""};
    if (req.method != "GET" && req.method != "HEAD") return {405, kText, "method not allowed\n", "GET, HEAD"};
    return {200, "text/html; charset=utf-8", std::string(dashboardPage()), ""};
  }
  // Unknown paths get their 404 before the origin and method checks.
  if (path != "/healthz" && path != "/metrics") return {404, kText, "not found\n", ""};
  // The per-tunnel series name every tunnel: a page of another site must not read them through
  // DNS rebinding any more than it may read the API. A scraper names the address it reaches.
  if (!sameSite(req)) return {403, kText, "refused: not a request of the admin address's own\n", ""};
  if (req.method != "GET" && req.method != "HEAD") {
    return {405, kText, "method not allowed\n", "GET, HEAD"};
  }
  if (path == "/healthz") {
    if (!hub.metrics().accepting()) {
      return {503, kText, "not accepting connections\n", ""};
    }
    // The first line is all a probe needs; the second says which build answers.
    return {200, kText, "ok\nravesk-dorl-devserver " + std::string(version()) + "\n", ""};
  }
  // The gauges are read from the hub for this request and joined with the running counters.
  return {200, "text/plain; version=0.0.4; charset=utf-8", hub.metrics().exposition(hub.stateGauges()), ""};
}

}  // namespace ravesk::devserver
