/*
 * Decides whether an answer redirects and derives the next Hop from the current one, keeping no
 * state: whatever must last along a chain travels in the Hop that the caller passes back in.
 */
#include "http/redirect.hpp"

namespace ravesk::http {

namespace {

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool isRedirect(int status, std::string_view location) {
  return isRedirectStatus(status) && !location.empty();
}

std::optional<Hop> nextHop(int status, const Hop& current, const Url& from, const Url& to,
                           const Chain& chain) {
  if (!isRedirectStatus(status)) return std::nullopt;
  // Starting from a copy makes a dropped body stay dropped: after a 303, a later 307 still finds
  // sendBody false.
  Hop next = current;
  if (status != 307 && status != 308) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.sendBody = false;
  }
  next.dropSensitive = current.dropSensitive || !isDomainOrSubdomain(to.hostname(), chain.firstHost);
  // Leaving https for http must not reveal the secure page's address.
  const bool downgrade = from.scheme == "https" && to.scheme == "http";
  next.referer = chain.explicitReferer || downgrade ? std::string() : from.text(false);
  return next;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string_view::npos) return false;  // IPv6 literal
  // The dot test stops "badexample.com" from counting as a subdomain of "example.com": the byte at
  // 14 - 11 - 1 = 2 is "d".
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

}  // namespace ravesk::http
