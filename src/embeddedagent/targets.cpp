#include "embeddedagent/targets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/url.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

std::optional<std::string> targets::get(const std::string& host) const {
  std::shared_lock lock(mu);
  const auto it = m.find(host);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void targets::set(const std::string& host, std::string_view target) {
  // Build the value before locking: nothing but the map update happens under the lock.
  std::string trimmed(net::trimTrailingSlashes(target));
  std::unique_lock lock(mu);
  m.insert_or_assign(host, std::move(trimmed));
}

void targets::del(const std::string& host) {
  std::unique_lock lock(mu);
  m.erase(host);
}

std::vector<std::string> targets::hosts() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu);
  out.reserve(m.size());
  for (const auto& [host, target] : m) out.push_back(host);
  return out;
}

std::shared_ptr<targets> newTargets() { return std::make_shared<targets>(); }

bool isLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  if (ascii::iequals(host, "localhost") || ascii::iequals(host, "localhost.")) return true;
  // inet_pton takes exactly four decimal numbers, without leading zeros.
  const std::string literal(host);
  in_addr a{};
  return ::inet_pton(AF_INET, literal.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  if (const auto colon = hostPort.rfind(':');
      colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
    if (hostPort.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return false;
    host = hostPort.substr(0, colon);
  }
  return isLoopbackHost(host);
}

Result<void> checkLocalTarget(std::string_view target, std::uint16_t apiPort) {
  // The same reading of the URL as the forwarding's, so that the host checked is the host reached.
  auto url = http::parse(target);
  if (!url) return fail("target is not a URL: " + url.error().message());
  if (url->scheme != "http" && url->scheme != "https")
    return fail("target scheme " + text::quote(url->scheme) + " is neither http nor https");
  if (!url->hasAuthority || url->host.empty()) return fail("target has no host");
  if (!isLoopbackHost(url->host))
    return fail("target host " + text::quote(url->hostname()) + " is not a loopback address");
  const auto port = url->port.empty() ? std::optional<std::uint16_t>(url->scheme == "https" ? 443 : 80)
                                      : net::parsePort(url->port);
  if (!port) return fail("target port " + text::quote(url->port) + " is not a port");
  if (apiPort != 0 && *port == apiPort)
    return fail("target port " + std::to_string(*port) + " is the agent's own local API");
  return {};
}

}  // namespace ravesk::embeddedagent
