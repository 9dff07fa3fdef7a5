#include "embeddedagent/failure_log.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace ravesk::embeddedagent {

namespace {

constexpr auto kInterval = std::chrono::seconds(1);
// Hosts remembered at most; past it, those whose second has passed are forgotten.
constexpr std::size_t kHosts = 4096;

// `cause` without the query of any quoted URL in it ("...?a=b" up to the closing quote).
std::string withoutQueries(std::string_view cause) {
  std::string out;
  out.reserve(cause.size());
  bool quoted = false, query = false;
  for (const char c : cause) {
    if (c == '"') {
      quoted = !quoted;
      query = false;
    } else if (quoted && c == '?' && !query) {
      query = true;
      continue;
    }
    if (!query) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string failureLine(std::string_view requestID, std::string_view host, std::string_view cause) {
  return text::escapeForLog("relay request " + std::string(requestID) + " for " + std::string(host) + ": " +
                            withoutQueries(cause));
}

bool FailureLog::note(std::string_view requestID, const std::string& host, std::string_view cause,
                      Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    const auto it = last_.find(host);
    if (it != last_.end() && now - it->second < kInterval) return false;
    if (it == last_.end() && last_.size() >= kHosts)
      std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kInterval; });
    last_.insert_or_assign(host, now);
  }
  log::line(failureLine(requestID, host, cause));
  return true;
}

}  // namespace ravesk::embeddedagent
