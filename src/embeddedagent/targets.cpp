#include "embeddedagent/targets.hpp"

#include <mutex>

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

}  // namespace ravesk::embeddedagent
