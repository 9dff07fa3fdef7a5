/*
 * Turns the command line into an Options value, or into the first error met. parseOptions walks
 * the arguments once, notes the plain flags itself and looks the others up in the kValueOptions
 * table, whose functions parse one value and store it in the Parsing record shared by the whole
 * walk. Checks that need more than one argument, such as a public URL beside a domain, wait for
 * finish, because options may come in any order. The parsers store a result only once it has
 * passed its checks, so a field with a default keeps it unless a valid value replaces it.
 */
#include "devserver/options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/ascii.hpp"
#include "base/units.hpp"
#include "devserver/state/login_guard.hpp"

namespace ravesk::devserver {

namespace {

using units::parseNumber;

// Only the return value of inet_pton counts; buf is scratch room, 16 bytes because an IPv6 address
// needs that many. Names are not resolved, and brackets around an IPv6 address must be gone before
// the call.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "HOST:PORT" or "[V6]:PORT"; "localhost" stands for 127.0.0.1.
Result<void> parseListen(std::string_view text, Options& opts) {
  // The last colon is the one before the port: "[::1]:7070" splits into "[::1]" and "7070", while
  // the first colon would cut the address apart.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected HOST:PORT");
  std::string host(text.substr(0, colon));
  // The size test comes first because front and back need a string that is not empty, as it would
  // be for ":7070".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  if (!isIPAddress(host)) return fail("\"" + host + "\" is not an IP address");
  auto port = parseNumber(text.substr(colon + 1));
  // The range is checked on the wide number, before the cast to 16 bits could wrap it: 65536 would
  // become 0. Port 0 itself passes and asks for a free port.
  if (!port || *port > 65535) return fail("bad port \"" + std::string(text.substr(colon + 1)) + "\"");
  opts.listenHost = host;
  opts.listenPort = static_cast<std::uint16_t>(*port);
  return {};
}

// Both halves end up on the printed init line, so neither may hold blanks or control characters.
bool isPrintableWord(std::string_view s) {
  // The words of the init line are told apart by blanks, so an empty one would shift those after
  // it.
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    // Leaves 0x21 to 0x7e. Reading the bytes as unsigned puts those of UTF-8 text at 0x80 and
    // above, where the second test refuses them.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Splits at the first colon, so a token may hold colons and an ID may not: "dev:a:b" is the
// machine "dev" with the token "a:b". The errors do not quote the text, since it holds the token.
Result<Machine> parseMachine(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("expected ID:TOKEN");
  Machine m{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!isPrintableWord(m.id)) return fail("the machine ID must be printable ASCII without blanks");
  if (!isPrintableWord(m.token)) return fail("the token must be printable ASCII without blanks");
  return m;
}

// Checks the name label by label on its lower-case form, which is also what is stored; the error
// quotes the text as typed. "Dev.Example" passes "dev" and then "example" to isDNSLabel. For the
// last label dot is npos, so substr takes all that is left and the loop ends after the check.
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
    // Unlike for --listen, port 0 is refused: this is the address that visitors are told, not one
    // to bind. Without a colon url.port stays unset, and main then prints the tunnel hosts without
    // a port.
    if (!port || *port == 0 || *port > 65535)
      return fail("bad port \"" + std::string(rest.substr(colon + 1)) + "\"");
    url.port = static_cast<std::uint16_t>(*port);
    rest = rest.substr(0, colon);
  }
  // parseDomain writes into an Options, so it gets a scratch one; the real domain is left for
  // finish to set, once it is known whether --domain was given too.
  Options probe;
  // Tested before the domain name so that an address gets the message that says why it cannot
  // serve.
  if (isIPAddress(std::string(rest))) {
    return fail("\"" + std::string(rest) + "\" is an IP address: tunnel hosts are names below a domain");
  }
  if (!parseDomain(rest, probe)) return fail("\"" + std::string(rest) + "\" is not a domain name");
  url.host = probe.domain;
  opts.publicURL = std::move(url);
  return {};
}

}  // namespace

// Adds the rule that no duration option may be zero; an error from the units parser is passed on
// unchanged. The units:: prefix matters: without it the call would find this function and recurse.
Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto d = units::parseDuration(text);
  if (d && d->count() == 0) return fail("must be greater than zero");
  return d;
}

// Has no zero check of its own, unlike parseDuration: "--body-min-rate 0" is how the floor is
// turned off.
Result<std::uint64_t> parseSize(std::string_view text) { return units::parseSize(text); }

// The text is written by hand and printed exactly as laid out here. Nothing ties it to
// kValueOptions or to the defaults in Options, so a new option or a changed default must be
// entered here as well.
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
  --idle-timeout DUR       an agent that sends nothing this long is disconnected, unless it is
                           forwarding a request and its machine still acknowledges the pings
                           (default 45s)
  --hello-timeout DUR      how long a new agent may take to send its agent_hello, and any
                           connection the head of its request (also while kept alive between
                           requests) before it is cut (default 10s)
  --max-answer SIZE        how much of one answer may wait unread for a slow visitor (in memory,
                           then a temporary file) before its agent is made to wait, bytes or with
                           K, M, G (default 1G); below it the agent's answer is taken as fast as
                           it comes and the agent moves on. Past it the agent sends on once the
                           visitor has taken half of it, or after 30s. A visitor that takes
                           nothing for 60s is cut. An answer may be of any length
  --stall-timeout DUR      an answer whose agent sends nothing more of it for this long is cut
                           and the visitor's connection closed (default: --request-timeout + 10s)
  --buffer-memory SIZE     memory that all visitors' unread answers and request bodies may take
                           together (default 64M); past it they go to temporary files
  --buffer-disk SIZE       room those temporary files may take together (default 4G); past it new
                           answers get 503 and the visitor furthest behind is cut first
  --client-share FRACTION   the part of --buffer-memory and --buffer-disk that one client
                           address may hold with its request bodies and unread answers, e.g. 1/8
                           or 0.25 (default 1/8); past it that client gets 503 while others go on
  --body-timeout DUR       a request body that brings nothing for this long gets 408 and its
                           connection is closed (default 30s)
  --body-min-rate SIZE     a request body slower than this many bytes a second over a minute gets
                           408 and its connection is closed (default 1K; 0: no floor)
  --drain-timeout DUR      on SIGTERM or SIGINT, how long the answers in flight may take to
                           finish; new requests meanwhile get 503 with Retry-After, and then
                           agents are closed with "going away" (default 30s)
  --quiet                  no log line per relayed request
  -h, --help               show this text
  --version                show the build's version
  --state FILE             keep the tunnels in this SQLite file, so that a restarted service
                           serves them again at the same URLs (default: memory only)
  --admin-listen HOST:PORT   serve GET /healthz, GET /metrics (Prometheus), the management API
                           (/api/) and the dashboard (/) on this separate address (default: off)
  --admin-token-file PATH   the token that the management API and the dashboard ask for (only its
                           owner and group may read it). Without it the service uses admin-token
                           beside the --state file, made when missing (else a new one in $TMPDIR),
                           and logs its path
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

namespace {

// What parsing the arguments keeps beside the options: the machines' IDs and tokens so far, and
// whether --domain was given.
struct Parsing {
  Options opts;
  // Kept only to find duplicates; the machines themselves go to opts.machines in the order given.
  std::set<std::string> ids, tokens;
  bool domainGiven = false;
};

Result<void> addMachine(const std::string& value, Parsing& p) {
  auto m = parseMachine(value);
  if (!m) return fail(std::move(m.error()));
  // insert returns false in second when the value was there already, so one call both tests and
  // records. Both inserts copy from m and must come before it is moved into the list.
  if (!p.ids.insert(m->id).second) return fail("machine ID \"" + m->id + "\" given twice");
  if (!p.tokens.insert(m->token).second)
    return fail("two machines share one token");  // a token must name one machine
  p.opts.machines.push_back(std::move(*m));
  return {};
}

// Addresses or blocks, separated by commas; each is kept as given once it parses.
Result<void> addTrustedProxies(std::string_view value, Options& opts) {
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    auto block = parseAddressBlock(item);
    if (!block) return fail(std::move(block.error()));
    opts.trustedProxies.emplace_back(item);
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
}

// Writes to the target only on success. The error does not name the option, which parseOptions
// puts in front.
Result<void> setSize(const std::string& value, std::uint64_t& to) {
  auto n = parseSize(value);
  if (!n) return fail(std::move(n.error()));
  to = *n;
  return {};
}

// A part of a whole: "1/8", "0.125"; more than 0 and at most 1.
Result<void> setFraction(const std::string& value, double& to) {
  // A value of -1 marks text that could not be read, so that a single range check at the end
  // refuses both bad syntax and bad numbers.
  double v = 0;
  const auto slash = value.find('/');
  const auto number = [](std::string_view text, double& out) {
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    // The whole text must be used up: "8x" parses as 8 but stops before the end and is refused.
    return !text.empty() && ec == std::errc() && at == end;
  };
  if (slash == std::string::npos) {
    if (!number(value, v)) v = -1;
  } else {
    // For "1/8" a is 1 and b is 8, giving 0.125. Testing b > 0 before dividing rules out a zero
    // divisor as well as a negative one.
    double a = 0, b = 0;
    v = number(std::string_view(value).substr(0, slash), a) &&
                number(std::string_view(value).substr(slash + 1), b) && b > 0
            ? a / b
            : -1;
  }
  // Written as a negated range so that NaN, which from_chars accepts as "nan", is refused too:
  // each comparison with it is false. "3/2" gives 1.5 and fails the upper bound.
  if (!(v > 0 && v <= 1))
    return fail("expected a fraction above 0 and at most 1, such as 1/8: \"" + value + "\"");
  to = v;
  return {};
}

// A template so that a field of another type than milliseconds fits, as long as milliseconds can
// be assigned to it.
template <typename Target>
Result<void> setDuration(const std::string& value, Target& to) {
  auto d = parseDuration(value);
  if (!d) return fail(std::move(d.error()));
  to = *d;
  return {};
}

// An option that takes a value ("--name VALUE" or "--name=VALUE"), and what it does with it.
struct ValueOption {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; what they
  // change goes through p.
  Result<void> (*apply)(const std::string& value, Parsing& p);
};

// Names are matched exactly, dashes included. When an option is repeated its function runs again:
// --machine and --trusted-proxy add to their lists, the others replace the earlier value.
const ValueOption kValueOptions[] = {
    {"--listen", [](const std::string& v, Parsing& p) { return parseListen(v, p.opts); }},
    {"--domain",
     [](const std::string& v, Parsing& p) {
       // The domain has a default, so its value alone cannot tell finish whether the option was
       // used.
       p.domainGiven = true;
       return parseDomain(v, p.opts);
     }},
    {"--machine", addMachine},
    {"--max-body", [](const std::string& v, Parsing& p) { return setSize(v, p.opts.maxBody); }},
    {"--request-timeout",
     [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.requestTimeout); }},
    {"--ping-interval", [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.pingInterval); }},
    {"--idle-timeout", [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.idleTimeout); }},
    {"--hello-timeout", [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.helloTimeout); }},
    {"--machines-file",
     [](const std::string& v, Parsing& p) -> Result<void> {
       // Reached with "--machines-file=". An empty path is how main recognises that no file was
       // given, so it would silently act as if the option were absent.
       if (v.empty()) return fail("empty path");
       p.opts.machinesFile = v;
       return {};
     }},
    {"--public-url", [](const std::string& v, Parsing& p) { return parsePublicURL(v, p.opts); }},
    {"--state",
     [](const std::string& v, Parsing& p) -> Result<void> {
       if (v.empty()) return fail("missing file name");
       p.opts.statePath = v;
       return {};
     }},
    {"--admin-listen",
     [](const std::string& v, Parsing& p) -> Result<void> {
       Options admin;  // the same form as --listen, kept apart from it
       if (auto st = parseListen(v, admin); !st) return st;
       // main serves the admin address when adminHost is not empty; parseListen has already
       // refused an empty host, so giving the option always turns it on.
       p.opts.adminHost = admin.listenHost;
       p.opts.adminPort = admin.listenPort;
       return {};
     }},
    {"--admin-token-file",
     [](const std::string& v, Parsing& p) -> Result<void> {
       // An empty name would make main fall back to the default token path instead of reporting
       // the mistake.
       if (v.empty()) return fail("missing file name");
       p.opts.adminTokenFile = v;
       return {};
     }},
    {"--max-answer", [](const std::string& v, Parsing& p) { return setSize(v, p.opts.maxAnswer); }},
    {"--trusted-proxy", [](const std::string& v, Parsing& p) { return addTrustedProxies(v, p.opts); }},
    {"--max-tunnels-per-machine",
     [](const std::string& v, Parsing& p) -> Result<void> {
       // Zero is refused because it would let no machine create a tunnel.
       auto n = parseNumber(v);
       if (!n || *n == 0) return fail("expected a number of at least 1");
       p.opts.maxTunnelsPerMachine = static_cast<std::size_t>(*n);
       return {};
     }},
    {"--stall-timeout", [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.answerStall); }},
    {"--buffer-memory", [](const std::string& v, Parsing& p) { return setSize(v, p.opts.bufferMemory); }},
    {"--buffer-disk", [](const std::string& v, Parsing& p) { return setSize(v, p.opts.bufferDisk); }},
    {"--client-share", [](const std::string& v, Parsing& p) { return setFraction(v, p.opts.clientShare); }},
    {"--body-timeout",
     [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.bodyIdleTimeout); }},
    {"--body-min-rate", [](const std::string& v, Parsing& p) { return setSize(v, p.opts.bodyMinRate); }},
    {"--drain-timeout", [](const std::string& v, Parsing& p) { return setDuration(v, p.opts.drainTimeout); }},
};

// The checks that take all the arguments: a public URL gives the tunnel domain.
Result<Options> finish(Parsing p) {
  if (p.opts.publicURL) {
    // Refused even if both name the same domain, and wherever the two stand on the command line.
    // The message names the option itself, since nothing is put in front of errors from here.
    if (p.domainGiven)
      return fail("--domain: leave it out with --public-url, whose host is the tunnel domain");
    p.opts.domain = p.opts.publicURL->host;
  }
  // Returning a member would copy it; the move hands over the strings and lists, as p ends here.
  return std::move(p.opts);
}

}  // namespace

// Stops at the first error, so the caller gets either complete options or one message. main
// reports that message and exits with 2.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Parsing p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The flag is only noted and the walk goes on, so a bad argument after --help still makes the
    // parse fail.
    if (arg == "-h" || arg == "--help") {
      p.opts.help = true;
      continue;
    }
    if (arg == "--version") {
      p.opts.version = true;
      continue;
    }
    if (arg == "--quiet") {
      p.opts.quiet = true;
      continue;
    }
    std::string name(arg), value;
    bool hasValue = false;
    // Splits at the first '=', so the value may hold more of them: "--machine=dev:a=b" gives
    // "dev:a=b". Arguments without the two dashes are not split, and a flag with a value, such as
    // "--quiet=1", matches no table entry and is reported as unknown.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      // Kept apart from value, so that "--state=" reaches its function as an empty value instead
      // of taking the next argument.
      hasValue = true;
    }
    // Compares name with the name field of each entry. The end test must come before option is
    // used, as it points past the table when nothing matched.
    const auto option = std::ranges::find(kValueOptions, name, &ValueOption::name);
    if (option == std::end(kValueOptions)) return fail("unknown option \"" + std::string(arg) + "\"");
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(name + ": missing value");
      // Moves i onto the value, and the loop's own step then passes it. The value is taken as it
      // stands, even if it begins with dashes.
      value = args[++i];
    }
    if (auto st = option->apply(value, p); !st) return fail(name, std::move(st.error()));
  }
  return finish(std::move(p));
}

}  // namespace ravesk::devserver
