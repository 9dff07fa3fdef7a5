#pragma once

// The service's settings as plain records: the machines that may log in, the public URL, and the
// options the service was started with (the command line's parser sits above, in options.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravesk::devserver {

/// A machine that may create tunnels and connect agents: its ID and its bearer token.
struct Machine {
  std::string id;
  std::string token;
  bool operator==(const Machine&) const = default;
};

/// The address visitors and machines use when a proxy stands in front of the service:
/// "https://tunnels.example.com" or "https://tunnels.example.com:8443".
struct PublicURL {
  std::string scheme;                 ///< "http" or "https"
  std::string host;                   ///< a domain name in lower case, without the port
  std::optional<std::uint16_t> port;  ///< only when the URL names one

  /// "https://tunnels.example.com[:8443]".
  [[nodiscard]] std::string text() const;
  /// The port a client connects to: the URL's, else 443 for https and 80 for http.
  [[nodiscard]] std::uint16_t effectivePort() const;
  bool operator==(const PublicURL&) const = default;
};

struct Options {
  std::string listenHost = "127.0.0.1";  ///< an IP address
  std::uint16_t listenPort = 7070;       ///< 0: any free port
  std::string domain = "localhost";      ///< tunnel hosts are <name>.<domain>[:port]
  std::vector<Machine> machines;         ///< empty: one machine with a random ID and token
  std::uint64_t maxBody = 64ull << 20;   ///< largest visitor request body, in bytes
  std::chrono::milliseconds requestTimeout{60'000};
  std::chrono::milliseconds pingInterval{20'000};
  std::chrono::milliseconds idleTimeout{45'000};
  /// How long a new agent may take to say hello, and a connection to send a request's head.
  std::chrono::milliseconds helloTimeout{10'000};
  /// The most bytes of an answer that may wait unread for its visitor before its agent is made to
  /// wait (the service stops reading the agent's connection until the visitor has taken half of
  /// them). Below it the agent's answer is taken as fast as it comes, into memory and then a
  /// temporary file, so that a slow visitor never holds its agent. An answer may be of any length.
  std::uint64_t maxAnswer = 1ull << 30;
  /// The longest an agent waits for its visitor at a time: it then sends a little more whatever
  /// the visitor took. Below the agent's TCP user timeout, which a window kept closed would trip.
  std::chrono::milliseconds answerPause{30'000};
  /// An answer whose agent sends nothing more of it for this long is cut; unset: the request
  /// timeout and 10 s more (the agent's own limit on the local app, and a margin).
  std::optional<std::chrono::milliseconds> answerStall;
  [[nodiscard]] std::chrono::milliseconds stallTimeout() const {
    return answerStall.value_or(requestTimeout + std::chrono::seconds(10));
  }
  /// The memory, and then the temporary files, that all visitors' unread answers and request
  /// bodies may take together, in bytes.
  std::uint64_t bufferMemory = 64ull << 20;
  std::uint64_t bufferDisk = 4ull << 30;
  /// The part of each of those totals that one client (an address, as the trusted proxies name it)
  /// may hold with its request bodies and unread answers; past it the client gets 503.
  double clientShare = 0.125;
  /// A visitor's request body that brings nothing for this long, or less than `bodyMinRate` bytes a
  /// second over a minute (0: no floor), gets 408 and its connection is closed.
  std::chrono::milliseconds bodyIdleTimeout{30'000};
  std::uint64_t bodyMinRate = 1024;
  bool quiet = false;    ///< no per-request log lines
  bool help = false;     ///< print the usage text and exit
  bool version = false;  ///< print the build's version and exit
  /// The SQLite file the tunnels are kept in; empty: memory only.
  std::string statePath;
  /// The address of /healthz and /metrics (an IP address); empty: none. Port 0: any free port.
  std::string adminHost;
  std::uint16_t adminPort = 0;
  /// The file that holds the admin API's token; empty: the service makes one (see main).
  std::string adminTokenFile;
  /// The token that the admin API and the dashboard ask for; empty: every API request is refused.
  std::string adminToken;
  /// Machines, "ID TOKEN" per line, read at start and again on SIGHUP; empty: none. They come in
  /// addition to `machines`.
  std::string machinesFile;
  /// Set: tunnel URLs are <scheme>://<name>.<host>[:port] and `domain` is the URL's host.
  std::optional<PublicURL> publicURL;
  /// Proxies whose X-Forwarded-For names the client (addresses or CIDR blocks, as given); from
  /// anyone else the connection's peer is the client.
  std::vector<std::string> trustedProxies;
  /// Tunnels one machine may have; a create past it is refused.
  std::size_t maxTunnelsPerMachine = 50;
  /// On a graceful stop, how long the answers in flight may take to finish before the agents are
  /// closed anyway.
  std::chrono::milliseconds drainTimeout{30'000};
};

/// `d` for messages: "10s" for whole seconds, else "250ms".
[[nodiscard]] std::string formatDuration(std::chrono::milliseconds d);

/// True when `s` is a DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end.
[[nodiscard]] bool isDNSLabel(std::string_view s);

}  // namespace ravesk::devserver
