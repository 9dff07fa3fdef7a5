/*
 * Turns the words of a command line into calls on two clients, the control plane that owns the
 * tunnels and the local agent that serves them. Execute picks the command; expose checks its port
 * and options, asks the agent for its status, creates the tunnel, registers it locally and prints
 * its URL. Stopping goes through the same two clients, control plane first. The free functions
 * hold the parsing and checks, some of which run before a command contacts either client.
 */
#include "expose/command.hpp"

#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/os.hpp"

namespace ravesk::expose {

namespace {

// The error of a failed write to the output stream.
Error writeError() {
  // Streams need not set errno, so 0, as cleared by writeOut, falls back to a general text.
  const int err = errno;
  return Error(std::string("write output: ") + (err != 0 ? std::strerror(err) : "I/O error"));
}

Result<void> writeOut(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing here makes a full disk or closed pipe show up as this call's error instead of being
  // lost in the buffer.
  out.flush();
  if (!out) return fail(writeError());
  return {};
}

}  // namespace

// Applies no port range: 70000 and -5 both parse, and localAPIPort adds its own check for 1 to
// 65535.
Result<std::int64_t> parsePort(std::string_view word) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto quoted = "\"" + std::string(word) + "\"";
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(quoted + " is not a base-10 integer");
  }
  // Parse the magnitude with the sign in front so that the most negative value fits.
  std::string text = negative ? "-" : "";
  // A leading plus is left out because from_chars does not accept one: +80 is parsed as 80.
  text.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return fail(quoted + " is out of the 64-bit integer range");
  if (ec != std::errc() || end != text.data() + text.size())
    return fail(quoted + " is not a base-10 integer");
  return value;
}

std::uint16_t localAPIPort(std::string_view localAgentURL) {
  auto parsed = boost::urls::parse_uri(localAgentURL);
  if (!parsed) return 0;
  if (parsed->has_port()) {
    // Read the digits ourselves: the parser's number wraps a port past 65535 around.
    const auto n = parsePort(parsed->port());
    // Port 65616 gives 0 here, where a number wrapped to 16 bits would have read as 80.
    return n && *n >= 1 && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
  }
  if (parsed->scheme_id() == boost::urls::scheme::http) return 80;
  if (parsed->scheme_id() == boost::urls::scheme::https) return 443;
  return 0;
}

Result<void> checkExposable(std::string_view word, const Config& cfg) {
  auto port = parsePort(word);
  // Numbers are compared, not spellings, so with an API port of 4040 the words +4040 and 04040 are
  // refused as well.
  if (!port || cfg.LocalAPIPort == 0 || *port != cfg.LocalAPIPort) return {};
  return fail(
      "port " + std::to_string(*port) +
      " is the local agent's own API (its inspector shows every recorded request): it cannot be exposed");
}

Result<void> checkAuth(std::string_view credential) {
  const auto colon = credential.find(':');
  // Only the first colon separates the parts, so a:b:c passes as user a with password b:c.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == credential.size())
    return fail("a tunnel password is written USER:PASSWORD, both parts not empty");
  for (const char c : credential) {
    // The cast lets UTF-8 bytes through: where char is signed, bytes from 0x80 up would be
    // negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("a tunnel password holds no control characters");
  }
  return {};
}

Result<ExposeOptions> parseExposeOptions(std::span<const std::string> words) {
  ExposeOptions opts;
  std::size_t i = 0;
  // Reads name and value in pairs and leaves i at the first word it did not use. A repeated option
  // overrides the earlier one, and --auth and --auth-file share one field, so the later of the two
  // wins.
  for (; i + 1 < words.size(); i += 2) {
    const auto& name = words[i];
    const auto& value = words[i + 1];
    if (name == "--subdomain") {
      opts.Subdomain = value;
    } else if (name == "--auth") {
      opts.Auth = value;
    } else if (name == "--auth-file") {
      auto text = os::readFile(value);
      if (!text) return fail("--auth-file", std::move(text.error()));
      // Without a line break find_first_of gives npos and the whole text is kept. An empty file
      // gives an empty credential, which checkAuth then rejects.
      opts.Auth = text->substr(0, text->find_first_of("\r\n"));
    } else {
      break;
    }
    if (name != "--subdomain") {
      if (auto st = checkAuth(opts.Auth); !st) return fail(name, std::move(st.error()));
    }
  }
  for (; i < words.size(); ++i) {
    // The prefix match also catches spellings such as --auth=value, which the loop above does not
    // know as an option.
    if (words[i].starts_with("--auth"))
      return fail(words[i] +
                  " is not used here: write it right after the port or another option, with "
                  "its value as the next word");
  }
  return opts;
}

std::string normalizeTunnelIdentifier(const std::string& value) {
  auto parsed = boost::urls::parse_uri_reference(value);
  if (!parsed || !parsed->has_authority()) return value;
  const auto host = parsed->encoded_host_and_port();
  if (host.empty()) return value;
  return std::string(host.data(), host.size());
}

Result<void> Command::Execute(const Context& ctx, std::span<const std::string> args, std::ostream& out) {
  if (args.empty()) return fail("missing command");
  const auto& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "-h" || word == "help" || word == "--help") {
    return fail("help should be handled by the CLI entrypoint");
  }
  if (word == "ls") return executeList(ctx, out);
  if (word == "stop") return executeStop(ctx, rest);
  if (word == "expose") return executeExpose(ctx, rest, out);
  return fail("unknown command: " + word);
}

Result<void> Command::executeExpose(const Context& ctx, std::span<const std::string> args,
                                    std::ostream& out) {
  if (args.empty()) return fail("missing port");
  auto port = parsePort(args[0]);
  if (!port) return fail("parse port", std::move(port.error()));
  if (auto st = checkExposable(args[0], cfg_); !st) return st;
  auto opts = parseExposeOptions(args.subspan(1));
  if (!opts) return fail(std::move(opts.error()));
  // A password from the words wins over the configured one, which is therefore checked only when
  // it is used.
  if (opts->Auth.empty() && !cfg_.Auth.empty()) {
    if (auto st = checkAuth(cfg_.Auth); !st) return fail("RAVESK_AUTH", std::move(st.error()));
    opts->Auth = cfg_.Auth;
  }

  // The agent is asked first, so that no tunnel is created while it cannot answer. Creation must
  // then precede registration, because the host to register comes from the control plane.
  if (auto st = local_.Status(ctx); !st) return st;
  auto tunnel = control_.CreateTunnel(ctx, {cfg_.MachineID, *port, opts->Subdomain});
  if (!tunnel) return fail(std::move(tunnel.error()));

  AddTunnelRequest add{tunnel->Host, "http://127.0.0.1:" + std::to_string(*port), opts->Auth};
  if (auto st = local_.AddTunnel(ctx, add); !st) {
    // Roll the new tunnel back; the registration error is what the user needs to see.
    (void)control_.DeleteTunnel(ctx, tunnel->ID);
    return st;
  }
  return writeOut(out, tunnel->URL + "\n");
}

Result<void> Command::executeList(const Context& ctx, std::ostream& out) {
  auto tunnels = control_.ListTunnels(ctx, cfg_.MachineID);
  if (!tunnels) return fail(std::move(tunnels.error()));
  for (const auto& t : *tunnels) {
    if (auto st = writeOut(out, t.ID + " " + t.URL + " " + t.Status + "\n"); !st) return st;
  }
  return {};
}

Result<void> Command::executeStop(const Context& ctx, std::span<const std::string> args) {
  auto tunnels = control_.ListTunnels(ctx, cfg_.MachineID);
  if (!tunnels) return fail(std::move(tunnels.error()));
  if (args.empty()) {
    // Without an identifier a tunnel is stopped only if it is the machine's single one; with none
    // or several the user has to name it.
    if (tunnels->size() != 1) return fail("missing tunnel identifier");
    return stopTunnel(ctx, tunnels->front());
  }
  const auto id = normalizeTunnelIdentifier(args[0]);
  for (const auto& t : *tunnels) {
    if (t.ID == id || t.Host == id || t.URL == id) return stopTunnel(ctx, t);
  }
  return fail("tunnel not found: " + id);
}

Result<void> Command::stopTunnel(const Context& ctx, const Tunnel& tunnel) {
  // If the deletion fails, the agent keeps its entry and the stop can be tried again. If only the
  // local removal fails, the tunnel is already deleted and that error is returned.
  if (auto st = control_.DeleteTunnel(ctx, tunnel.ID); !st) return st;
  return local_.RemoveTunnel(ctx, tunnel.Host);
}

}  // namespace ravesk::expose
