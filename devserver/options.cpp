#include "devserver/options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <set>

#include "base/ascii.hpp"

namespace ravesk::devserver {

namespace {

Result<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    return fail("not a number: \"" + std::string(text) + "\"");
  return value;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "HOST:PORT" or "[V6]:PORT"; "localhost" stands for 127.0.0.1.
Result<void> parseListen(std::string_view text, Options& opts) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected HOST:PORT");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  if (!isIPAddress(host)) return fail("\"" + host + "\" is not an IP address");
  auto port = parseNumber(text.substr(colon + 1));
  if (!port || *port > 65535) return fail("bad port \"" + std::string(text.substr(colon + 1)) + "\"");
  opts.listenHost = host;
  opts.listenPort = static_cast<std::uint16_t>(*port);
  return {};
}

// Both halves end up on the printed init line, so neither may hold blanks or control characters.
bool isPrintableWord(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

Result<Machine> parseMachine(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("expected ID:TOKEN");
  Machine m{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!isPrintableWord(m.id)) return fail("the machine ID must be printable ASCII without blanks");
  if (!isPrintableWord(m.token)) return fail("the token must be printable ASCII without blanks");
  return m;
}

Result<void> parseDomain(std::string_view text, Options& opts) {
  const auto domain = ascii::lower(text);
  std::string_view rest = domain;
  while (true) {
    const auto dot = rest.find('.');
    if (!isDNSLabel(rest.substr(0, dot))) return fail("\"" + std::string(text) + "\" is not a domain name");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  opts.domain = domain;
  return {};
}

}  // namespace

bool isDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::uint64_t scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60'000;
    text.remove_suffix(1);
  }
  auto n = parseNumber(text);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return fail("must be greater than zero");
  if (*n > (std::uint64_t{1} << 40) / scale) return fail("too large");
  return std::chrono::milliseconds(*n * scale);
}

Result<std::uint64_t> parseSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  auto n = parseNumber(text);
  if (!n) return fail(std::move(n.error()));
  // Bodies travel base64-encoded inside one message held in memory: keep well clear of overflow.
  if (*n > (std::uint64_t{1} << 40) >> shift) return fail("too large");
  return *n << shift;
}

std::string formatDuration(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

std::string usage() {
  return R"(Usage: ravesk-dorl-devserver [options]

A development tunnel service: the control plane (/v1/tunnels), the agent server (/v1/agent) and the
public ingress for tunnel hosts, all on one listening address.

Options:
  --listen HOST:PORT       address to listen on (default 127.0.0.1:7070; port 0 picks a free one)
  --domain NAME            tunnel hosts are <name>.NAME, with the port unless it is 80
                           (default localhost)
  --machine ID:TOKEN       a machine allowed to use the service; repeatable. Without it, one
                           machine with a random ID and token is created
  --max-body SIZE          largest visitor request body, bytes or with K, M, G (default 64M)
  --request-timeout DUR    how long a visitor waits for the agent's answer (default 60s)
  --ping-interval DUR      how often agents are sent a ping message (default 20s)
  --idle-timeout DUR       an agent with no request outstanding that sends nothing this long is
                           disconnected (default 45s)
  --hello-timeout DUR      how long a new agent may take to send its agent_hello, and any
                           connection the head of its request (also while kept alive between
                           requests) before it is cut (default 10s)
  --max-answer SIZE        largest answer body passed on to a visitor, bytes or with K, M, G
                           (default 1G); what a slow visitor has not taken yet waits in memory
                           and then in a temporary file in $TMPDIR
  --quiet                  no log line per relayed request
  -h, --help               show this text

Durations are a number with ms, s or m (a bare number means seconds).

At start it prints "listening on HOST:PORT" and, for each machine, the line
"ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>".
)";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options opts;
  std::set<std::string> ids, tokens;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      opts.help = true;
      continue;
    }
    if (arg == "--quiet") {
      opts.quiet = true;
      continue;
    }
    std::string name(arg), value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    static const std::set<std::string, std::less<>> kWithValue = {
        "--listen",        "--domain",       "--machine",       "--max-body",  "--request-timeout",
        "--ping-interval", "--idle-timeout", "--hello-timeout", "--max-answer"};
    if (!kWithValue.contains(name)) return fail("unknown option \"" + std::string(arg) + "\"");
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(name + ": missing value");
      value = args[++i];
    }
    Result<void> st;
    if (name == "--listen") {
      st = parseListen(value, opts);
    } else if (name == "--domain") {
      st = parseDomain(value, opts);
    } else if (name == "--machine") {
      auto m = parseMachine(value);
      if (!m) {
        st = fail(std::move(m.error()));
      } else if (!ids.insert(m->id).second) {
        st = fail("machine ID \"" + m->id + "\" given twice");
      } else if (!tokens.insert(m->token).second) {
        st = fail("two machines share one token");  // a token must name one machine
      } else {
        opts.machines.push_back(std::move(*m));
      }
    } else if (name == "--max-body" || name == "--max-answer") {
      auto n = parseSize(value);
      if (!n)
        st = fail(std::move(n.error()));
      else if (name == "--max-body")
        opts.maxBody = *n;
      else
        opts.maxAnswer = *n;
    } else {
      auto d = parseDuration(value);
      if (!d) {
        st = fail(std::move(d.error()));
      } else if (name == "--request-timeout") {
        opts.requestTimeout = *d;
      } else if (name == "--ping-interval") {
        opts.pingInterval = *d;
      } else if (name == "--idle-timeout") {
        opts.idleTimeout = *d;
      } else {
        opts.helloTimeout = *d;
      }
    }
    if (!st) return fail(name, std::move(st.error()));
  }
  return opts;
}

}  // namespace ravesk::devserver
