/*
 * Checks how parseOptions turns an argument list into either a filled options value or an error,
 * with usage() and isDNSLabel() tested beside it. Accepted lists are unwrapped and compared field
 * by field, so a change to a default or to a unit shows up here. Refused lists must give the exact
 * message text, which makes the wording part of what callers can rely on. The tests share no state
 * and can run in any order.
 */
#include "devserver/options.hpp"

#include <gtest/gtest.h>

namespace ravesk::devserver {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, Defaults) {
  const auto opts = parseOptions({}).value();
  EXPECT_EQ(opts.listenHost, "127.0.0.1");
  EXPECT_EQ(opts.listenPort, 7070);
  EXPECT_EQ(opts.domain, "localhost");
  EXPECT_TRUE(opts.machines.empty());
  // Sizes are in bytes: 64u << 20 is 64 * 1048576 = 67108864, or 64 MiB.
  EXPECT_EQ(opts.maxBody, 64u << 20);
  EXPECT_EQ(opts.requestTimeout, 60s);
  EXPECT_EQ(opts.pingInterval, 20s);
  EXPECT_EQ(opts.idleTimeout, 45s);
  EXPECT_EQ(opts.helloTimeout, 10s);
  EXPECT_EQ(opts.maxAnswer, 1u << 30);
  // Read through a method, unlike the plain fields around it. With no --stall-timeout given it
  // yields 70 s; the next test sets the option and gets its 90 s back.
  EXPECT_EQ(opts.stallTimeout(), 70s);
  EXPECT_EQ(opts.bufferMemory, 64u << 20);
  // The ull suffix matters: 4 GiB is 2^32, which does not fit a 32-bit unsigned, so 4u << 30 would
  // wrap to 0.
  EXPECT_EQ(opts.bufferDisk, 4ull << 30);
  // 0.125 is a power of two, so the double holds it exactly and plain equality works without a
  // tolerance.
  EXPECT_EQ(opts.clientShare, 0.125);
  EXPECT_EQ(opts.bodyIdleTimeout, 30s);
  EXPECT_EQ(opts.bodyMinRate, 1024u);
  EXPECT_EQ(opts.drainTimeout, 30s);
  EXPECT_FALSE(opts.quiet);
}

TEST(OptionsTest, EveryOptionInBothForms) {
  // A value may follow its option after '=' or as the next argument; --machine is given once in
  // each form and collects both. --quiet takes no value, so the argument after it is read as a new
  // option. The brackets around ::1 keep the address's own colons apart from the one before the
  // port.
  const auto opts = parseOptions({"--listen=[::1]:0",
                                  "--domain",
                                  "Dev.Example.test",
                                  "--machine",
                                  "a:t:1",
                                  "--machine=b:t2",
                                  "--max-body",
                                  "2K",
                                  "--request-timeout=1500ms",
                                  "--ping-interval",
                                  "2m",
                                  "--idle-timeout=7",
                                  "--hello-timeout",
                                  "3s",
                                  "--max-answer=3M",
                                  "--quiet",
                                  "--stall-timeout=90s",
                                  "--buffer-memory",
                                  "16M",
                                  "--buffer-disk=1G",
                                  "--client-share=1/4",
                                  "--body-timeout",
                                  "5s",
                                  "--body-min-rate=0",
                                  "--drain-timeout",
                                  "5s"})
                        .value();
  EXPECT_EQ(opts.listenHost, "::1");
  // Port 0 is accepted here: binding to it lets the system choose a free port.
  EXPECT_EQ(opts.listenPort, 0);
  // The domain is stored in lower case, whatever case was typed.
  EXPECT_EQ(opts.domain, "dev.example.test");
  // Each value is split at its first colon, so "a:t:1" gives the ID "a" and the token "t:1". The
  // machines keep the order of the arguments.
  EXPECT_EQ(opts.machines, (std::vector<Machine>{{"a", "t:1"}, {"b", "t2"}}));  // the token may hold ':'
  // Size suffixes count in powers of 1024: 2K is 2 * 1024 = 2048.
  EXPECT_EQ(opts.maxBody, 2048u);
  EXPECT_EQ(opts.requestTimeout, 1500ms);
  // Durations are compared by length, not by unit: "2m" is 2 * 60 = 120 s.
  EXPECT_EQ(opts.pingInterval, 120s);
  // A number without a unit counts as seconds.
  EXPECT_EQ(opts.idleTimeout, 7s);
  EXPECT_EQ(opts.helloTimeout, 3s);
  EXPECT_EQ(opts.maxAnswer, 3u << 20);
  EXPECT_EQ(opts.stallTimeout(), 90s);
  EXPECT_EQ(opts.drainTimeout, 5s);
  EXPECT_EQ(opts.bufferMemory, 16u << 20);
  EXPECT_EQ(opts.bufferDisk, 1u << 30);
  EXPECT_EQ(opts.clientShare, 0.25);
  EXPECT_EQ(opts.bodyIdleTimeout, 5s);
  // Zero is a valid rate, while --body-timeout and --request-timeout refuse it.
  EXPECT_EQ(opts.bodyMinRate, 0u);
  EXPECT_TRUE(opts.quiet);
  // The name localhost is turned into the IPv4 loopback address. Another name, such as
  // example.com, is refused as not being an IP address.
  EXPECT_EQ(parseOptions({"--listen", "localhost:80"}).value().listenHost, "127.0.0.1");
}

TEST(OptionsTest, Refusals) {
  // Each case pairs a whole argument list with its full message. 65536 is one past the highest
  // port, 65535. "-1s" is reported as "-1", so the unit is taken off before the number is read,
  // whereas "12X" and "2T" are quoted whole because X and T are not units. The two double
  // --machine cases show that both IDs and tokens must be unique: a second "a" is refused even
  // with a new token, and a second "t" even with a new ID.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--listen"}, "--listen: missing value"},
      {{"--listen", "7070"}, "--listen: expected HOST:PORT"},
      {{"--listen", "example.com:80"}, "--listen: \"example.com\" is not an IP address"},
      {{"--listen", "127.0.0.1:65536"}, "--listen: bad port \"65536\""},
      {{"--domain", "a..b"}, "--domain: \"a..b\" is not a domain name"},
      {{"--machine", "noseparator"}, "--machine: expected ID:TOKEN"},
      {{"--machine", ":tok"}, "--machine: the machine ID must be printable ASCII without blanks"},
      {{"--machine", "id:"}, "--machine: the token must be printable ASCII without blanks"},
      {{"--machine", "id:a b"}, "--machine: the token must be printable ASCII without blanks"},
      {{"--machine", "a:t", "--machine", "a:u"}, "--machine: machine ID \"a\" given twice"},
      {{"--machine", "a:t", "--machine", "b:t"}, "--machine: two machines share one token"},
      {{"--max-body", "12X"}, "--max-body: not a number: \"12X\""},
      {{"--max-answer", "2T"}, "--max-answer: not a number: \"2T\""},
      {{"--request-timeout", "0"}, "--request-timeout: must be greater than zero"},
      {{"--ping-interval", "-1s"}, "--ping-interval: not a number: \"-1\""},
      {{"--body-timeout", "0"}, "--body-timeout: must be greater than zero"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = parseOptions(args);
    // The assertion ends the test here, so error() is not read from a result that holds options.
    ASSERT_FALSE(r.has_value()) << args.front();
    EXPECT_EQ(r.error().message(), message);
  }
}

// A client's share is a fraction above 0 and at most 1, as a quotient or a decimal.
TEST(OptionsTest, ClientShare) {
  // The expected values are exact in binary, so a quotient such as 3/4 can be compared with 0.75
  // directly. The upper bound 1 is itself allowed, in both spellings.
  for (const auto& [arg, want] : std::vector<std::pair<std::string, double>>{
           {"1/8", 0.125}, {"0.5", 0.5}, {"1", 1.0}, {"3/4", 0.75}, {"1/1", 1.0}}) {
    const auto r = parseOptions({"--client-share", arg});
    ASSERT_TRUE(r.has_value()) << arg << ": " << r.error().message();
    EXPECT_EQ(r->clientShare, want) << arg;
  }
  // "0" and "-1/8" are not above 0, while "1.5" and "2/1" exceed 1. "1/0" has no value, "1/" and
  // "/8" lack one side, and "0.1x" shows that the whole text must be a number, not just its
  // beginning.
  for (const char* bad : {"0", "1.5", "2/1", "1/0", "-1/8", "1/", "/8", "eighth", "0.1x"}) {
    const auto r = parseOptions({"--client-share", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    // The different mistakes share one message, which quotes the argument as it was typed.
    EXPECT_EQ(r.error().message(),
              "--client-share: expected a fraction above 0 and at most 1, such as 1/8: \"" +
                  std::string(bad) + "\"");
  }
}

TEST(OptionsTest, PublicURL) {
  struct Case {
    std::string arg;
    std::string text;  // what the URL turns into
    // The port a client would connect to: the one in the URL, or the scheme's default of 443 for
    // https and 80 for http.
    std::uint16_t port;
  };
  // The text form is normalized: scheme and host become lower case and a lone trailing slash is
  // dropped. A port appears in it only where the argument gave one, so the first case has port 443
  // but no ":443".
  for (const auto& c :
       std::vector<Case>{{"https://Tunnels.Example.com", "https://tunnels.example.com", 443},
                         {"HTTPS://tunnels.example.com/", "https://tunnels.example.com", 443},
                         {"https://tunnels.example.com:8443", "https://tunnels.example.com:8443", 8443},
                         {"http://t.test", "http://t.test", 80}}) {
    const auto opts = parseOptions({"--public-url", c.arg, "--machines-file=/etc/m"}).value();
    ASSERT_TRUE(opts.publicURL.has_value()) << c.arg;
    EXPECT_EQ(opts.publicURL->text(), c.text);
    EXPECT_EQ(opts.publicURL->effectivePort(), c.port);
    EXPECT_EQ(opts.domain, opts.publicURL->host);  // the tunnel domain
    EXPECT_EQ(opts.machinesFile, "/etc/m");
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"tunnels.example.com", "expected http://HOST or https://HOST"},
      {"ftp://tunnels.example.com", "expected http://HOST or https://HOST"},
      {"https://", "expected http://HOST or https://HOST"},
      {"https://t.test/base", "\"https://t.test/base\" has more than a scheme, a host and a port"},
      {"https://user@t.test", "\"https://user@t.test\" has more than a scheme, a host and a port"},
      {"https://t.test:0", "bad port \"0\""},
      {"https://t.test:x", "bad port \"x\""},
      {"https://127.0.0.1:8443", "\"127.0.0.1\" is an IP address: tunnel hosts are names below a domain"},
      {"https://t..test", "\"t..test\" is not a domain name"},
  };
  for (const auto& [arg, message] : bad) {
    const auto r = parseOptions({"--public-url", arg});
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_EQ(r.error().message(), "--public-url: " + message);
  }
  // Both values are valid alone, so it is the combination that is refused. The error names
  // --domain even though --public-url comes last.
  const auto both = parseOptions({"--domain", "a.test", "--public-url", "https://b.test"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "--domain: leave it out with --public-url, whose host is the tunnel domain");
}

TEST(OptionsTest, UsageListsEveryOption) {
  const auto text = usage();
  // The list is kept by hand, so a new option is covered only once its name is added here or in a
  // test of its own.
  for (const char* opt :
       {"--listen", "--domain", "--machine", "--max-body", "--request-timeout", "--ping-interval",
        "--idle-timeout", "--hello-timeout", "--quiet", "--help", "--machines-file", "--public-url",
        "--stall-timeout", "--buffer-memory", "--buffer-disk", "--client-share", "--body-timeout",
        "--body-min-rate", "--drain-timeout"}) {
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
  }
  // Asking for help is a successful parse that sets a flag, not an error.
  EXPECT_TRUE(parseOptions({"-h"}).value().help);
}

TEST(OptionsTest, DNSLabels) {
  // The last label has 63 characters, the longest that DNS allows: one x, sixty digits and two
  // letters.
  for (const char* ok :
       {"a", "my-app", "A1", "x123456789012345678901234567890123456789012345678901234567890ab"}) {
    EXPECT_TRUE(isDNSLabel(ok)) << ok;
  }
  // A hyphen may not stand at either end, and dots, underscores and non-ASCII letters are refused
  // anywhere. The last label is the accepted one plus a letter, 64 characters in all.
  for (const char* bad : {"", "-a", "a-", "a.b", "a_b", "ü",
                          "x123456789012345678901234567890123456789012345678901234567890abc"}) {
    EXPECT_FALSE(isDNSLabel(bad)) << bad;
  }
}

TEST(OptionsTest, StateFileAndAdminAddress) {
  const auto none = parseOptions({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->statePath, "");
  EXPECT_EQ(none->adminHost, "");  // off unless asked for
  // Without brackets the last colon separates the port, so ":::7000" is host "::" and port 7000.
  const auto r =
      parseOptions({"--state", "/var/lib/x/state.db", "--admin-listen=[::1]:9100", "--listen", ":::7000"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->statePath, "/var/lib/x/state.db");
  EXPECT_EQ(r->adminHost, "::1");
  EXPECT_EQ(r->adminPort, 9100);
  EXPECT_EQ(r->listenHost, "::");  // each address is its own
  EXPECT_EQ(r->listenPort, 7000);
  // A --state whose value names no file gets another message than a --state that ends the list.
  // --admin-listen follows the address rules of --listen, but its errors carry its own name.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--state", ""}, "--state: missing file name"},
           {{"--state"}, "--state: missing value"},
           {{"--admin-listen", "9100"}, "--admin-listen: expected HOST:PORT"},
           {{"--admin-listen", "example.com:9100"}, "--admin-listen: \"example.com\" is not an IP address"},
       }) {
    const auto bad = parseOptions(args);
    ASSERT_FALSE(bad.has_value()) << args.front();
    EXPECT_EQ(bad.error().message(), message);
  }
}

TEST(OptionsTest, TrustedProxiesAndTunnelQuota) {
  const auto none = parseOptions({}).value();
  EXPECT_TRUE(none.trustedProxies.empty());
  EXPECT_EQ(none.maxTunnelsPerMachine, 50u);
  // A value may list several proxies separated by commas, and a repeated option adds to the list
  // instead of replacing it.
  const auto r = parseOptions(
      {"--trusted-proxy", "127.0.0.1,::1", "--trusted-proxy=10.0.0.0/8", "--max-tunnels-per-machine", "3"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Entries keep the order given, and the range stays as text with its prefix length.
  EXPECT_EQ(r->trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.0/8"}));
  EXPECT_EQ(r->maxTunnelsPerMachine, 3u);
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--trusted-proxy", "proxy.example.com"},
            "--trusted-proxy: \"proxy.example.com\" is not an IP address"},
           {{"--trusted-proxy", "127.0.0.1,"}, "--trusted-proxy: \"\" is not an IP address"},
           {{"--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy: bad prefix length \"33\""},
           {{"--max-tunnels-per-machine", "0"}, "--max-tunnels-per-machine: expected a number of at least 1"},
           {{"--max-tunnels-per-machine", "many"},
            "--max-tunnels-per-machine: expected a number of at least 1"},
       }) {
    const auto bad = parseOptions(args);
    // Names the value, since several cases use the same option. Each list here has two entries, so
    // the index is valid.
    ASSERT_FALSE(bad.has_value()) << args[1];
    EXPECT_EQ(bad.error().message(), message);
  }
  for (const char* opt : {"--trusted-proxy", "--max-tunnels-per-machine"})
    EXPECT_NE(usage().find(opt), std::string::npos);
}

}  // namespace
}  // namespace ravesk::devserver
