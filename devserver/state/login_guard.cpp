/*
 * Brings textual IP addresses into one form, matches them against address blocks, finds the client
 * behind trusted proxies, and refuses addresses for a while after too many failures. The address
 * functions all parse through parseIP, so mapped and plain IPv4 addresses are treated alike. The
 * guard uses address strings as keys exactly as given, so callers must spell an address the same
 * way each time. Time comes in as an argument, and a refusal ends simply by its end time passing.
 */
#include "devserver/state/login_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/units.hpp"

namespace ravesk::devserver {

namespace {

// An IPv4 address fills the first four bytes and leaves the other twelve zero.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v6 = false;
};

// One IP address without brackets or port; an IPv4-mapped IPv6 address is its IPv4 address, so
// that a dual-stack listener's peers compare equal to the same addresses written plainly.
std::optional<IP> parseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so the longest accepted text still leaves room
  // for it in buf; inet_pton needs a terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    return ip;
  }
  ip.v6 = true;
  return ip;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "[V6]", "[V6]:PORT", "V4:PORT" or a bare address: the address.
std::optional<IP> parseHostPart(std::string_view text) {
  text = trim(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    return parseIP(text.substr(1, close - 1));
  }
  // Exactly one colon means V4:PORT. Two or more mean a bare IPv6 address, which goes to parseIP
  // whole.
  if (const auto colon = text.find(':');
      colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!allDigits(text.substr(colon + 1))) return std::nullopt;
    text = text.substr(0, colon);
  }
  return parseIP(text);
}

std::string format(const IP& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

bool inside(const AddressBlock& block, const IP& ip) {
  if (ip.v6 != block.v6) return false;
  const unsigned whole = block.prefix / 8, rest = block.prefix % 8;
  if (std::memcmp(ip.bytes.data(), block.bytes.data(), whole) != 0) return false;
  // Also keeps a /128 block from reading a seventeenth byte below.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (block.bytes[whole] & mask);
}

}  // namespace

bool AddressBlock::contains(std::string_view address) const {
  const auto ip = parseIP(address);
  return ip && inside(*this, *ip);
}

// Without a slash the block is the single address, /32 or /128.
Result<AddressBlock> parseAddressBlock(std::string_view text) {
  const auto slash = text.find('/');
  const auto ip = parseIP(text.substr(0, slash));
  if (!ip) return fail("\"" + std::string(text.substr(0, slash)) + "\" is not an IP address");
  AddressBlock block;
  block.bytes = ip->bytes;
  block.v6 = ip->v6;
  const unsigned bits = ip->v6 ? 128 : 32;
  block.prefix = bits;
  if (slash != std::string_view::npos) {
    const auto n = units::parseNumber(text.substr(slash + 1));
    // A mapped address's prefix counts the 96 bits before its IPv4 part.
    const unsigned offset = !ip->v6 && text.find(':') != std::string_view::npos ? 96 : 0;
    if (!n || *n < offset || *n - offset > bits) {
      return fail("bad prefix length \"" + std::string(text.substr(slash + 1)) + "\"");
    }
    block.prefix = static_cast<unsigned>(*n - offset);
  }
  return block;
}

std::optional<std::string> normalizeAddress(std::string_view text) {
  const auto ip = parseHostPart(text);
  if (!ip) return std::nullopt;
  return format(*ip);
}

std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<AddressBlock>& trusted) {
  const auto peerIP = parseHostPart(peer);
  if (!peerIP) return std::string(peer);
  auto isTrusted = [&](const IP& ip) {
    return std::any_of(trusted.begin(), trusted.end(), [&](const auto& b) { return inside(b, ip); });
  };
  IP client = *peerIP;
  // A peer that is not a trusted proxy can put anything in the header, so its entries are ignored.
  if (!isTrusted(client)) return format(client);
  std::vector<std::string_view> entries;
  for (std::string_view line : forwardedFor) {
    while (true) {
      const auto comma = line.find(',');
      entries.push_back(trim(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  for (auto entry = entries.rbegin(); entry != entries.rend() && isTrusted(client); ++entry) {
    const auto ip = parseHostPart(*entry);
    // An unreadable or empty entry ends the walk, and the last address reached stands.
    if (!ip) break;
    client = *ip;
  }
  return format(client);
}

LoginGuard::Clock::duration LoginGuard::refusedFor(const std::string& address, Clock::time_point now) const {
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.refusedUntil <= now) return Clock::duration::zero();
  return it->second.refusedUntil - now;
}

// Returns true only for the failure that starts a refusal, so a caller can tell that moment from
// the failures around it.
bool LoginGuard::failed(const std::string& address, Clock::time_point now, std::size_t offered) {
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    makeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  auto& e = it->second;
  e.last = now;
  // Attempts during a refusal do not lengthen it, though they do renew `last`, which makeRoom goes
  // by.
  if (e.refusedUntil > now) return false;  // refused already: this one was not looked at
  std::erase_if(e.failures, [&](const auto& f) { return now - f.at >= limits_.window; });
  // The same offered value counts once within the window: with a limit of 3, the values 7, 7, 8, 9
  // start the refusal at 9.
  if (std::ranges::any_of(e.failures, [&](const auto& f) { return f.offered == offered; })) return false;
  e.failures.push_back({now, offered});
  if (e.failures.size() < limits_.failures) return false;
  // Counting starts from nothing once the refusal is over.
  e.failures.clear();
  e.refusedUntil = now + limits_.refusal;
  return true;
}

std::vector<std::pair<std::string, LoginGuard::Clock::duration>> LoginGuard::refused(
    Clock::time_point now) const {
  std::vector<std::pair<std::string, Clock::duration>> out;
  for (const auto& [address, e] : entries_) {
    if (e.refusedUntil > now) out.emplace_back(address, e.refusedUntil - now);
  }
  std::ranges::sort(out);
  return out;
}

// Before a new address is remembered: when the table is full, addresses that are neither refused
// nor hold a failure within the window go; if none does, the one whose last failure is oldest.
void LoginGuard::makeRoom(Clock::time_point now) {
  if (entries_.size() < limits_.addresses) return;
  std::erase_if(entries_, [&](const auto& kv) {
    const auto& e = kv.second;
    return e.refusedUntil <= now && now - e.last >= limits_.window;
  });
  // The empty check matters for a limit of 0: there would be no oldest entry, and erasing end() is
  // undefined.
  if (entries_.size() < limits_.addresses || entries_.empty()) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.last < b.second.last;
  });
  entries_.erase(oldest);
}

}  // namespace ravesk::devserver
