#include "devserver/options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <set>

#include "base/ascii.hpp"
#include "base/units.hpp"
#include "devserver/state/login_guard.hpp"

namespace ravesk::devserver {

namespace {

using units::parseNumber;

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

// "http[s]://HOST[:PORT][/]": a domain name, since tunnel hosts are names below it.
Result<void> parsePublicURL(std::string_view text, Options& opts) {
  PublicURL url;
  std::string_view rest = text;
  for (const std::string_view scheme : {"https", "http"}) {
    if (rest.size() > scheme.size() + 3 &&
        ascii::lower(rest.substr(0, scheme.size() + 3)) == std::string(scheme) + "://") {
      url.scheme = scheme;
      rest.remove_prefix(scheme.size() + 3);
      break;
    }
  }
  if (url.scheme.empty()) return fail("expected http://HOST or https://HOST");
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail("\"" + std::string(text) + "\" has more than a scheme, a host and a port");
  }
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto port = parseNumber(rest.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535)
      return fail("bad port \"" + std::string(rest.substr(colon + 1)) + "\"");
    url.port = static_cast<std::uint16_t>(*port);
    rest = rest.substr(0, colon);
  }
  Options probe;
  if (isIPAddress(std::string(rest))) {
    return fail("\"" + std::string(rest) + "\" is an IP address: tunnel hosts are names below a domain");
  }
  if (!parseDomain(rest, probe)) return fail("\"" + std::string(rest) + "\" is not a domain name");
  url.host = probe.domain;
  opts.publicURL = std::move(url);
  return {};
}

}  // namespace

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto d = units::parseDuration(text);
  if (d && d->count() == 0) return fail("must be greater than zero");
  return d;
}

Result<std::uint64_t> parseSize(std::string_view text) { return units::parseSize(text); }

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
  --request-timeout DUR    how long a visitor waits for the agent's answer to begin, from when
                           the agent has taken the whole request body, and the longest the agent
                           may take nothing of that body (default 60s)
  --ping-interval DUR      how often agents are sent a ping message (default 20s)
  --idle-timeout DUR       an agent with no request outstanding that sends nothing this long is
                           disconnected (default 45s)
  --hello-timeout DUR      how long a new agent may take to send its agent_hello, and any
                           connection the head of its request (also while kept alive between
                           requests) before it is cut (default 10s)
  --max-answer SIZE        how much of an answer may wait for a slow visitor before its agent is
                           made to wait, bytes or with K, M, G (default 4M); the agent sends on
                           once the visitor has taken half of it, or after 30s. A visitor that
                           takes nothing for 60s is cut. An answer may be of any length
  --stall-timeout DUR      an answer whose agent sends nothing more of it for this long is cut
                           and the visitor's connection closed (default: --request-timeout + 10s)
  --buffer-memory SIZE     memory that all visitors' unread answers and request bodies may take
                           together (default 64M); past it they go to temporary files
  --buffer-disk SIZE       room those temporary files may take together (default 4G); past it new
                           answers get 503 and the visitor furthest behind is cut first
  --quiet                  no log line per relayed request
  -h, --help               show this text
  --state FILE             keep the tunnels in this SQLite file, so that a restarted service
                           serves them again at the same URLs (default: memory only)
  --admin-listen HOST:PORT   serve GET /healthz, GET /metrics (Prometheus), the management API
                           (/api/) and the dashboard (/) on this separate address (default: off)
  --machines-file PATH     machines allowed to use the service, one "ID TOKEN" per line (blank
                           lines and # comments allowed); only its owner may read or write it.
                           Read again on SIGHUP; tokens from it are printed as <token>
  --public-url URL         the address in front of the service, e.g. https://tunnels.example.com
                           behind a TLS proxy: tunnel URLs become https://<name>.tunnels.example.com
                           and the init line names it; the tunnel domain is the URL's host
  --trusted-proxy ADDR     a proxy in front of the service (an IP address or a block such as
                           10.0.0.0/8; repeatable, or a comma list): on its connections the client
                           is the address it appends to X-Forwarded-For. Failed logins are
                           counted per client: 10 in a minute and that address gets 429 for 60s
                           (default: none, the connection's peer is the client)
  --max-tunnels-per-machine N   tunnels one machine may have; past it a create is refused with
                           403 (default 50)

Durations are a number with ms, s or m (a bare number means seconds).

At start it prints "listening on HOST:PORT" and, for each machine, the line
"ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>".

"ravesk-dorl-devserver admin --help" shows the commands that manage a running service through its
admin address.
)";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options opts;
  std::set<std::string> ids, tokens;
  bool domainGiven = false;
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
    // clang-format off
    static const std::set<std::string, std::less<>> kWithValue = {
        "--listen",          "--domain",        "--machine",      "--max-body",
        "--request-timeout", "--ping-interval", "--idle-timeout", "--hello-timeout",
        "--machines-file",   "--public-url",    "--state",        "--admin-listen",
        "--max-answer",      "--trusted-proxy", "--max-tunnels-per-machine", "--stall-timeout",
        "--buffer-memory",   "--buffer-disk"};
    // clang-format on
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
      domainGiven = true;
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
    } else if (name == "--state") {
      if (value.empty()) st = fail("missing file name");
      opts.statePath = value;
    } else if (name == "--admin-listen") {
      Options admin;  // the same form as --listen, kept apart from it
      st = parseListen(value, admin);
      opts.adminHost = admin.listenHost;
      opts.adminPort = admin.listenPort;
    } else if (name == "--machines-file") {
      if (value.empty()) st = fail("empty path");
      opts.machinesFile = value;
    } else if (name == "--public-url") {
      st = parsePublicURL(value, opts);
    } else if (name == "--trusted-proxy") {
      std::string_view rest = value;
      while (st) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        if (auto block = parseAddressBlock(item); !block) {
          st = fail(std::move(block.error()));
        } else {
          opts.trustedProxies.emplace_back(item);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (name == "--max-tunnels-per-machine") {
      auto n = parseNumber(value);
      if (!n || *n == 0) st = fail("expected a number of at least 1");
      if (n) opts.maxTunnelsPerMachine = static_cast<std::size_t>(*n);
    } else if (name == "--max-body" || name == "--max-answer" || name == "--buffer-memory" ||
               name == "--buffer-disk") {
      auto n = parseSize(value);
      if (!n)
        st = fail(std::move(n.error()));
      else if (name == "--max-body")
        opts.maxBody = *n;
      else if (name == "--max-answer")
        opts.maxAnswer = *n;
      else if (name == "--buffer-memory")
        opts.bufferMemory = *n;
      else
        opts.bufferDisk = *n;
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
      } else if (name == "--stall-timeout") {
        opts.answerStall = *d;
      } else {
        opts.helloTimeout = *d;
      }
    }
    if (!st) return fail(name, std::move(st.error()));
  }
  if (opts.publicURL) {
    if (domainGiven) return fail("--domain: leave it out with --public-url, whose host is the tunnel domain");
    opts.domain = opts.publicURL->host;
  }
  return opts;
}

}  // namespace ravesk::devserver
