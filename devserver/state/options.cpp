/*
 * Derives a public URL's text and effective port, checks DNS labels and passes durations on to
 * units, keeping no state.
 */
#include "devserver/state/options.hpp"

#include "base/units.hpp"

namespace ravesk::devserver {

std::string PublicURL::text() const {
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "");
}

std::uint16_t PublicURL::effectivePort() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

bool isDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  // ASCII ranges keep the locale out of it; a dot fails, so "a.b" is two labels, not one.
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string formatDuration(std::chrono::milliseconds d) { return units::formatDuration(d); }

}  // namespace ravesk::devserver
