#include "embeddedagent/forward.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

namespace {

std::string requestUrl(const http::Url& base, const protocol::HTTPRequest& req);
Error forwardError(Error err);
protocol::HTTPResponse upgradeNotCarried(const std::string& requestId);

}  // namespace

Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                              const protocol::HTTPRequest& req) {
  auto base = http::parse(target);
  if (!base) return fail("parse target", Error::wrap("parse " + text::quote(target), base.error()));

  const http::Request request{.method = req.Method.empty() ? std::string("GET") : req.Method,
                              .url = requestUrl(*base, req),
                              .headers = &req.Headers,
                              .body = req.Body,
                              .followRedirects = false};
  auto resp = http::Client::Default().Do(ctx, request);
  if (!resp) return fail(forwardError(std::move(resp.error())));
  if (resp->status == 101) return upgradeNotCarried(req.RequestID);

  protocol::HTTPResponse out;
  out.RequestID = req.RequestID;
  out.Status = resp->status;
  out.Headers = std::move(resp->headers);  // the client's map is ours alone: no copy needed
  if (auto loc = out.Headers.find("Location"); loc != out.Headers.end()) {
    for (auto& value : loc->second) value = publicLocation(value, target, req.Host);
  }
  out.Body = std::move(resp->body);
  return out;
}

std::string publicLocation(std::string_view location, std::string_view target, std::string_view publicHost) {
  auto base = http::parse(target);
  if (publicHost.empty() || !base || base->scheme.empty()) return std::string(location);
  const auto defaultPort = [](std::string_view scheme) { return scheme == "https" ? "443" : "80"; };
  const std::string& scheme = base->scheme;
  std::string_view rest = location;
  if (rest.size() < scheme.size() + 3 || !ascii::iequals(rest.substr(0, scheme.size()), scheme) ||
      rest.substr(scheme.size(), 3) != "://") {
    return std::string(location);
  }
  rest.remove_prefix(scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return std::string(location);  // user information
  std::string_view host = authority;
  std::string_view port;
  const auto close = authority.rfind(']');
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const std::string_view targetPort = base->port.empty() ? defaultPort(scheme) : std::string_view(base->port);
  if ((port.empty() ? defaultPort(scheme) : port) != targetPort) return std::string(location);
  bool local = false;
  for (const std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                      std::string_view("[::1]"), std::string_view(base->host)}) {
    local = local || ascii::iequals(host, name);
  }
  if (!local) return std::string(location);
  std::string out = "//";
  out.append(publicHost).append(rest);
  return out;
}

namespace {

// The target's scheme, user information, host and port; the relayed path and query.
std::string requestUrl(const http::Url& base, const protocol::HTTPRequest& req) {
  std::string out;
  out.reserve(base.host.size() + base.rawUserinfo.size() + req.Path.size() + req.Query.size() + 16);
  if (!base.scheme.empty()) out.append(base.scheme).append(":");
  if (base.hasAuthority) {
    out.append("//");
    if (base.hasUser) out.append(base.rawUserinfo).append("@");
    out.append(base.hostPort());
  }
  if (base.hasAuthority && !req.Path.starts_with("/")) out.push_back('/');
  out.append(net::escapePath(req.Path));
  if (!req.Query.empty()) out.append("?").append(req.Query);
  return out;
}

// The client's error under the step that failed: the request could not be formed, the answer's
// body could not be read, or the exchange failed.
Error forwardError(Error err) {
  if (const Error* built = http::findKind(err, ErrorKind::BuildRequest)) {
    return Error::wrap("build request", *built);
  }
  if (const Error* body = http::findKind(err, ErrorKind::ResponseBody)) {
    return Error::wrap("read response body", *body);
  }
  return Error::wrap("forward request", std::move(err));
}

protocol::HTTPResponse upgradeNotCarried(const std::string& requestId) {
  protocol::HTTPResponse resp;
  resp.RequestID = requestId;
  resp.Status = kUpgradeNotCarriedStatus;
  resp.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
  resp.Body = "protocol upgrades are not carried through this tunnel\n";
  return resp;
}

}  // namespace

}  // namespace ravesk::embeddedagent
