/*
 * Picks the proxy for a connection from the environment, or an empty string for a direct one.
 * proxyFor normalises the host, lets loopback through before reading any variable, chooses the
 * variable by scheme and last tests the host against the NO_PROXY entries. Addresses are compared
 * as 16 bytes and names as lower-case text, so both sides are brought to the same form first. The
 * environment is read anew on each call and nothing is cached.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.hpp"

namespace ravesk::net {

namespace {

// An IP address as 16 bytes; IPv4 addresses in their IPv4-mapped IPv6 form, so that one
// comparison covers "127.0.0.1" and "::ffff:127.0.0.1".
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// Takes an address with or without brackets and gives nullopt for anything else, which callers
// read as "this is a name". The copy into a string supplies the terminating null that inet_pton
// needs.
std::optional<Ip> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isMappedV4(ip)) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool samePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared in full and the last one by its high bits: with 4 bits left the
    // mask is 0xf0, so 16 and 31 agree but 32 does not. Zero bits match any address.
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the upper-case variable, or of the lower-case one when the first is unset or empty.
std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lowerName);
  return v == nullptr ? std::string() : std::string(v);
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare name or address into host and port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    // An unclosed bracket makes the whole entry the host, with no port.
    if (close == std::string_view::npos) return {entry, {}};
    const auto host = entry.substr(1, close - 1);
    const auto rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') return {host, rest.substr(1)};
    return {host, {}};
  }
  const auto colon = entry.find(':');
  // More than one colon without brackets: an IPv6 address with no port.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool excludedByNoProxy(std::string_view noProxy, const std::string& host, std::string_view port,
                       const std::optional<Ip>& hostIp) {
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const auto raw = noProxy.substr(0, comma);
    // Moves past the entry before any continue below, so the loop ends even when entries are
    // skipped.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    const std::string entry = ascii::lower(trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = parseIp(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      // A malformed range, or a host that is a name, skips this entry only; names are not resolved
      // to test them against ranges. Requiring end to reach the end of the text rejects a length
      // such as "8x".
      if (!net || !hostIp || ec != std::errc() || end != bitsText.data() + bitsText.size()) continue;
      if (bits < 0 || bits > (net->v4 ? 32 : 128)) continue;
      if (samePrefix(*net, *hostIp, net->v4 ? bits + 96 : bits)) return true;
      continue;
    }

    auto [entryHost, entryPort] = splitHostPort(entry);
    // Ports are compared as text; an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;
    if (const auto ip = parseIp(entryHost)) {
      if (hostIp && ip->bytes == hostIp->bytes) return true;
      continue;
    }
    // The order matters: "*.example.com" first becomes ".example.com", and the next line then
    // takes off the dot.
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    if (entryHost.starts_with(".")) entryHost.remove_prefix(1);
    if (entryHost.empty()) continue;
    if (host == entryHost) return true;
    // The suffix must start at a label boundary: for "example.com", "api.example.com" has a dot
    // just before it and matches, while "badexample.com" has a "d" there and does not.
    if (host.size() > entryHost.size() && host.ends_with(entryHost) &&
        host[host.size() - entryHost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string proxyFor(std::string_view scheme, std::string_view hostIn, std::string_view port) {
  const std::string s = ascii::lower(scheme);
  std::string host = ascii::lower(hostIn);
  // The brackets go before the comparisons below, as entry hosts also lose theirs in
  // splitHostPort.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost" || host == "localhost.") return {};
  const auto hostIp = parseIp(host);
  if (hostIp && isLoopback(*hostIp)) return {};

  std::string proxy;
  std::string_view defaultPort;
  if (s == "http" || s == "ws") {
    proxy = envAny("HTTP_PROXY", "http_proxy");
    defaultPort = "80";
  } else if (s == "https" || s == "wss") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
    defaultPort = "443";
  }
  // An unknown scheme also ends here, since it leaves proxy empty; past this point defaultPort is
  // set.
  if (proxy.empty()) return {};
  if (excludedByNoProxy(envAny("NO_PROXY", "no_proxy"), host, port.empty() ? defaultPort : port, hostIp)) {
    return {};
  }
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace ravesk::net
