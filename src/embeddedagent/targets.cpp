/*
 * Keeps, behind one shared mutex, the local URL and the password digest that belong to each public
 * host, and judges whether a target may be served at all. A local registration or withdrawal
 * changes target, password and the vouched mark in one hold of the lock, while set and del touch
 * the target alone. The guard lookup turns the stored digest, the vouched mark and
 * passwordsUnknown into one answer. The check of a target stands apart from the table: neither set
 * nor registerLocal runs it, so callers must do so first.
 */
#include "embeddedagent/targets.hpp"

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

void targets::registerLocal(const std::string& host, std::string_view target,
                            std::optional<PasswordDigest> password) {
  std::string trimmed(net::trimTrailingSlashes(target));
  std::unique_lock lock(mu);
  // Registering without a password erases an older one, so a host registered again that way does
  // not keep its former digest.
  if (password) {
    credentials.insert_or_assign(host, std::move(*password));
  } else {
    credentials.erase(host);
  }
  vouched.insert(host);
  m.insert_or_assign(host, std::move(trimmed));
}

void targets::unregisterLocal(const std::string& host) {
  std::unique_lock lock(mu);
  m.erase(host);
  credentials.erase(host);
  // A withdrawn host is marked too, so that a later restorePasswords does not bring its erased
  // password back.
  vouched.insert(host);
}

void targets::restorePasswords(const std::map<std::string, PasswordDigest>& kept) {
  std::unique_lock lock(mu);
  for (const auto& [host, digest] : kept) {
    if (!vouched.contains(host)) credentials.insert_or_assign(host, digest);
  }
}

void targets::refuseUnknown() {
  std::unique_lock lock(mu);
  passwordsUnknown = true;
}

std::optional<PasswordDigest> targets::credential(const std::string& host) const {
  std::shared_lock lock(mu);
  const auto it = credentials.find(host);
  if (it == credentials.end()) return std::nullopt;
  return it->second;
}

targets::Guard targets::guard(const std::string& host) const {
  std::shared_lock lock(mu);
  Guard g;
  if (const auto it = credentials.find(host); it != credentials.end()) {
    g.password = it->second;
  } else {
    // Only a host with no digest can be refused: a vouched host's missing password is known to be
    // intended, and a digest restored later lifts the refusal.
    g.refused = passwordsUnknown && !vouched.contains(host);
  }
  return g;
}

std::vector<std::string> targets::hosts() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu);
  out.reserve(m.size());
  for (const auto& [host, target] : m) out.push_back(host);
  return out;
}

std::shared_ptr<targets> newTargets() { return std::make_shared<targets>(); }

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
