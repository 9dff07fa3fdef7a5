#include "embeddedagent/targets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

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

Result<void> checkLocalTarget(std::string_view target) {
  // The same reading of the URL as the forwarding's, so that the host checked is the host reached.
  auto url = http::parse(target);
  if (!url) return fail("target is not a URL: " + url.error().message());
  if (url->scheme != "http" && url->scheme != "https")
    return fail("target scheme " + text::quote(url->scheme) + " is neither http nor https");
  if (!url->hasAuthority || url->host.empty()) return fail("target has no host");
  // Only the literal forms: no name lookup, no shorthand such as "127.1" that other parsers widen.
  const std::string host = url->hostname();
  const bool bracketed = url->host.starts_with('[');
  if (bracketed) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a)) return {};
  } else {
    in_addr a{};
    if (host == "localhost") return {};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return {};
  }
  return fail("target host " + text::quote(host) + " is not a loopback address");
}

}  // namespace ravesk::embeddedagent
