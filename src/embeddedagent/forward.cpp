#include "embeddedagent/forward.hpp"

#include "platform/http_client.hpp"
#include "platform/http_url.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

namespace {

protocol::HTTPResponse upgradeNotCarried(const std::string& requestId) {
  protocol::HTTPResponse resp;
  resp.RequestID = requestId;
  resp.Status = kUpgradeNotCarriedStatus;
  resp.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
  resp.Body = "protocol upgrades are not carried through this tunnel\n";
  return resp;
}

}  // namespace

Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                              const protocol::HTTPRequest& req) {
  auto base = http::detail::parse(target);
  if (!base) return fail("parse target", Error::wrap("parse " + http::detail::quote(target), base.error()));

  // The target's scheme, user information, host and port; the relayed path and query.
  std::string urlText;
  urlText.reserve(target.size() + req.Path.size() + req.Query.size() + 8);
  if (!base->scheme.empty()) urlText.append(base->scheme).append(":");
  if (base->hasAuthority) {
    urlText.append("//");
    if (base->hasUser) urlText.append(base->rawUserinfo).append("@");
    urlText.append(base->hostPort());
  }
  if (base->hasAuthority && !req.Path.starts_with("/")) urlText.push_back('/');
  urlText.append(net::escapePath(req.Path));
  if (!req.Query.empty()) urlText.append("?").append(req.Query);

  const std::string method = req.Method.empty() ? std::string("GET") : req.Method;
  if (!http::isToken(method)) {
    return fail("build request", Error("invalid method " + http::detail::quote(method)));
  }
  if (auto reparsed = http::detail::parse(urlText); !reparsed) {
    return fail("build request", Error::wrap("parse " + http::detail::quote(urlText), reparsed.error()));
  }

  const http::Request request{
      .method = method, .url = std::move(urlText), .headers = &req.Headers, .body = req.Body};
  auto resp = http::Client::Default().Do(ctx, request);
  if (!resp) {
    if (const Error* body = http::responseBodyError(resp.error())) {
      return fail("read response body", *body);
    }
    return fail("forward request", std::move(resp.error()));
  }
  if (resp->status == 101) return upgradeNotCarried(req.RequestID);

  protocol::HTTPResponse out;
  out.RequestID = req.RequestID;
  out.Status = resp->status;
  out.Headers = std::move(resp->headers);  // the client's map is ours alone: no copy needed
  out.Body = std::move(resp->body);
  return out;
}

}  // namespace ravesk::embeddedagent
