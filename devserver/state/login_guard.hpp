#pragma once

// Who keeps offering wrong credentials: failed logins counted per client address, with the
// address refused for a while once it failed too often; and the client address a connection
// stands for when a proxy in front of the service says whom it forwards. No sockets and no clock
// of its own (the caller passes the time), so every rule can be tested directly.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace ravesk::devserver {

/// One IP address or a block of them, as given to --trusted-proxy: "127.0.0.1", "10.0.0.0/8",
/// "::1", "fd00::/8".
struct AddressBlock {
  std::array<unsigned char, 16> bytes{};  ///< an IPv4 address in its first 4 bytes
  bool v6 = false;
  unsigned prefix = 0;  ///< the leading bits an address must share with `bytes`

  /// True when `address` (an IP address in text form) is inside the block.
  [[nodiscard]] bool contains(std::string_view address) const;
};

/// Parses "ADDRESS" or "ADDRESS/BITS"; an IPv4-mapped IPv6 address counts as its IPv4 address.
[[nodiscard]] Result<AddressBlock> parseAddressBlock(std::string_view text);

/// `text` as one IP address in its usual text form ("::ffff:10.0.0.1" as "10.0.0.1", "[::1]" and
/// "10.0.0.1:4711" without brackets and port); nullopt when it is no IP address.
[[nodiscard]] std::optional<std::string> normalizeAddress(std::string_view text);

/// The client that a request arriving from `peer` stands for. That is `peer` itself, unless it is
/// one of the `trusted` proxies and `forwardedFor` (the X-Forwarded-For lines in order) names
/// someone: each proxy appends the address it was reached from, so the list is read from its end,
/// skipping trusted proxies, and the first other address is the client. An entry that is no IP
/// address ends the walk at the proxy that passed it on: nothing before it can be believed.
[[nodiscard]] std::string clientAddress(std::string_view peer,
                                        const std::vector<std::string_view>& forwardedFor,
                                        const std::vector<AddressBlock>& trusted);

/// Failed logins per client address. An address that failed `failures` times within `window` is
/// refused for `refusal`, without its credentials being looked at; then it starts afresh.
///
/// What is counted is different wrong credentials, each known by a fingerprint: someone guessing
/// offers a new one each time, while an agent left running with a replaced token repeats the same
/// one, and must not get its address (and with it the new token, or a colleague behind the same
/// address) refused. A good login from an address forgives its failures.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t failures = 10;
    Clock::duration window = std::chrono::minutes(1);
    Clock::duration refusal = std::chrono::minutes(1);
    /// Addresses remembered at most: past it, those that no longer count are forgotten first,
    /// then the one that failed longest ago.
    std::size_t addresses = 10'000;
  };

  LoginGuard() : LoginGuard(Limits{}) {}
  explicit LoginGuard(Limits limits) : limits_(limits) {}

  /// How much longer `address` is refused at `now`; zero when it may log in.
  [[nodiscard]] Clock::duration refusedFor(const std::string& address, Clock::time_point now) const;
  /// Counts a failed login of `address` at `now` that offered the credentials with fingerprint
  /// `offered`, unless the same ones failed from there within the window. True when this failure
  /// starts its refusal.
  bool failed(const std::string& address, Clock::time_point now, std::size_t offered);
  /// A good login from `address`: its failures are forgotten.
  void succeeded(const std::string& address) { entries_.erase(address); }
  /// Lifts the refusal of `address` and forgets its failures; false when it had neither.
  bool forget(const std::string& address) { return entries_.erase(address) > 0; }
  /// The addresses refused at `now`, with how much longer each is.
  [[nodiscard]] std::vector<std::pair<std::string, Clock::duration>> refused(Clock::time_point now) const;
  /// Addresses remembered now (for the bound on memory).
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    struct Failure {
      Clock::time_point at;
      std::size_t offered;  // the credentials' fingerprint
    };
    std::vector<Failure> failures;  // within the window, oldest first
    Clock::time_point refusedUntil{};
    Clock::time_point last{};  // the latest failure
  };
  void makeRoom(Clock::time_point now);

  Limits limits_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ravesk::devserver
