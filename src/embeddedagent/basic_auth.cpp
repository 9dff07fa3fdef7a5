#include "embeddedagent/basic_auth.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"

namespace ravesk::embeddedagent {

namespace {

// Equal bytes, in a time that depends on the lengths only.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool basicAuthorized(const protocol::HeaderMap& headers, std::string_view credential) {
  const std::vector<std::string>* values = nullptr;
  for (const auto& [name, v] : headers) {
    if (!ascii::iequals(name, "Authorization")) continue;
    if (values != nullptr) return false;  // two spellings of the header: ambiguous
    values = &v;
  }
  if (values == nullptr || values->size() != 1) return false;
  const auto value = trimBlanks(values->front());
  constexpr std::string_view kScheme = "basic ";
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme))
    return false;
  const auto token = trimBlanks(value.substr(kScheme.size()));
  auto given = base64::decode(token);
  if (!given) return false;
  return constantTimeEquals(*given, credential);
}

protocol::HTTPResponse unauthorizedAnswer(const std::string& requestID, std::string_view host) {
  // The realm is a quoted string: the host's quotes and backslashes are escaped, and control
  // characters (never in a host the service routes) are left out.
  std::string realm;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') realm.push_back('\\');
    realm.push_back(c);
  }
  protocol::HTTPResponse r;
  r.RequestID = requestID;
  r.Status = 401;
  r.Headers = {{"WWW-Authenticate", {"Basic realm=\"" + realm + "\", charset=\"UTF-8\""}},
               {"Content-Type", {"text/plain; charset=utf-8"}},
               {"X-Content-Type-Options", {"nosniff"}},
               {"Cache-Control", {"no-store"}}};
  r.Body = "401 unauthorized: this tunnel needs a user name and password\n";
  return r;
}

}  // namespace ravesk::embeddedagent
