#include "embeddedagent/local_api.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <optional>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"

namespace ravesk::embeddedagent {

namespace {

constexpr std::string_view kTunnelsPrefix = "/local/tunnels/";

using ascii::iequals;

// Lexical cleaning of a request path: repeated slashes collapse, "." and ".." segments resolve,
// a trailing slash is kept.
std::string cleanRequestPath(std::string_view path) {
  auto cleaned =
      os::cleanPath(path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path));
  if (path.size() > 1 && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

// Percent-decodes `s`; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits a raw path ("/a/b%2Fc/") into its decoded segments (["a", "b/c", ""]).
std::optional<std::vector<std::string>> decodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t i = 1;  // past the leading slash
  for (;;) {
    const auto j = path.find('/', i);
    auto seg = percentDecode(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!seg) return std::nullopt;
    segments.push_back(std::move(*seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return segments;
}

struct Registration {
  std::string Host;
  std::string Target;
  std::string Auth;  // "user:password" asked of every visitor; empty: none
};

constexpr std::array<std::string_view, 3> kRegistrationKeys = {"host", "target", "auth"};
struct RegistrationTarget final : json::FieldsTarget {
  explicit RegistrationTarget(Registration& r)
      : FieldsTarget("a registration", kRegistrationKeys,
                     json::fields(std::make_unique<json::StringTarget>(r.Host),
                                  std::make_unique<json::StringTarget>(r.Target),
                                  std::make_unique<json::StringTarget>(r.Auth))) {}
};

// A refused registration: 400 with the reason as JSON.
ApiResponse refusal(std::string_view reason) {
  ApiResponse r;
  r.status = 400;
  r.headers = {{"Content-Type", "application/json"}, {"X-Content-Type-Options", "nosniff"}};
  json::Writer w(r.body);
  w.beginObject();
  w.key("error");
  w.string(reason);
  w.endObject();
  r.body.push_back('\n');
  return r;
}

}  // namespace

bool isBrowserRequest(const Fields& headers) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Origin")) return true;
    if (iequals(name, "Host")) {
      if (host != nullptr) return true;  // two Host lines: nothing a local program sends
      host = &value;
    }
  }
  return host == nullptr || !isLoopbackHostPort(*host);
}

ApiResponse LocalAPI::handle(const ApiRequest& req) const {
  // A browser may reach the inspector's routes from the inspector's own page, and nothing else.
  const bool browser = isBrowserRequest(req.headers);
  if (browser && !(inspector_ && fromInspectorPage(req.headers, inspector_->port)))
    return textResponse(403, "forbidden");

  // The request-target: origin form ("/path?query"), or absolute form as proxies send it.
  std::string_view target = req.target;
  std::string absolutePath;
  if (target.empty() || target.front() != '/') {
    if (browser) return textResponse(403, "forbidden");
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return textResponse(400, "bad request");
    absolutePath = std::string(u->encoded_path());
    if (u->has_query()) absolutePath += "?" + std::string(u->encoded_query());
    target = absolutePath;
  }
  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q);

  if (const auto cleaned = cleanRequestPath(path); cleaned != path) {
    if (browser) return textResponse(403, "forbidden");
    auto r = textResponse(301, "moved permanently");
    r.headers.emplace_back("Location", cleaned + std::string(query));
    return r;
  }
  const auto segments = decodedSegments(path);
  if (!segments) return textResponse(browser ? 403 : 400, browser ? "forbidden" : "bad request");

  const auto& s = *segments;
  if (inspector_) {
    const auto targetOf = [this](const std::string& host) { return table_->get(host); };
    if (auto r = inspector::handleInspector(*inspector_, targetOf, req, s, query)) return std::move(*r);
  }
  if (browser) return textResponse(403, "forbidden");
  if (s.size() == 2 && s[0] == "local" && s[1] == "status") {
    ApiResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    // A machine ID that a header cannot carry is left out (the command then reports it as unknown).
    if (!machineID_.empty() && std::none_of(machineID_.begin(), machineID_.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }))
      r.headers.emplace_back("X-Ravesk-Machine", machineID_);
    r.body = "{\"ok\":true}\n";
    return r;
  }
  if (s.size() == 2 && s[0] == "local" && s[1] == "tunnels") return add(req);
  if (s.size() >= 3 && s[0] == "local" && s[1] == "tunnels") {
    // The host is the rest of the decoded path, slashes included.
    std::string host = s[2];
    for (std::size_t i = 3; i < s.size(); ++i) host.append("/").append(s[i]);
    return remove(req, host);
  }
  return textResponse(404, "404 page not found");
}

ApiResponse LocalAPI::add(const ApiRequest& req) const {
  if (req.method != "POST") return textResponse(405, "method not allowed");
  Registration reg;
  RegistrationTarget binder(reg);
  if (auto st = json::read(req.body, binder, json::Mode::FirstValue); !st)
    return textResponse(400, "invalid json");

  // Only a service on this machine, and never this API itself: a visitor of the public URL must not
  // reach the inspector's records nor be sent anywhere else.
  if (auto local = checkLocalTarget(reg.Target, apiPort_); !local) return refusal(local.error().message());
  // The password stays with this agent: the announcement below names the host and target only.
  if (!reg.Auth.empty() && reg.Auth.find(':') == std::string::npos)
    return refusal("auth is not of the form user:password");
  std::optional<PasswordDigest> password;
  if (!reg.Auth.empty()) {
    auto digest = digestPassword(reg.Auth);
    if (!digest) return textResponse(500, digest.error().message() + "\n");
    password = std::move(*digest);
  }
  if (passwords_) {
    if (auto kept = password ? passwords_->put(reg.Host, *password) : passwords_->erase(reg.Host); !kept) {
      log::line(text::escapeForLog(kept.error().message()));
      // A password that a later agent would not know is refused: it would serve the tunnel open.
      if (password) return textResponse(500, "the tunnel's password could not be kept\n");
    }
  }
  table_->registerLocal(reg.Host, reg.Target, std::move(password));
  protocol::Envelope env;
  env.Type = protocol::type::TunnelAdd;
  env.TunnelAdd = protocol::TunnelUpdate{reg.Host, reg.Target};
  if (auto st = send_(env); !st) return textResponse(502, "failed to notify router");
  ApiResponse r;
  r.status = 201;
  return r;
}

ApiResponse LocalAPI::remove(const ApiRequest& req, const std::string& host) const {
  if (req.method != "DELETE") return textResponse(405, "method not allowed");
  table_->unregisterLocal(host);
  if (passwords_) {
    if (auto st = passwords_->erase(host); !st) log::line(text::escapeForLog(st.error().message()));
  }
  protocol::Envelope env;
  env.Type = protocol::type::TunnelRemove;
  env.TunnelRemove = protocol::TunnelUpdate{host, ""};
  if (auto st = send_(env); !st) return textResponse(502, "failed to notify router");
  ApiResponse r;
  r.status = 204;
  r.contentLength = false;
  return r;
}

}  // namespace ravesk::embeddedagent
