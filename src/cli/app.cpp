/*
 * Runs the command line, from the arguments to the exit status. Version, help, `init` and `agent`
 * are settled first; the remaining words load the configuration, build the two HTTP clients and
 * their adapters, and hand over to the expose package's command. Helpers return their errors as
 * results, and `Main` turns these into fatal log lines that end the process. `expose` also makes
 * sure that a local agent is running before its command executes.
 */
#include "cli/app.hpp"

#include <iostream>

#include "base/log.hpp"
#include "base/os.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "cli/adapters.hpp"
#include "cli/launcher.hpp"
#include "config/config.hpp"
#include "embeddedagent/daemon.hpp"
#include "embeddedagent/password_file.hpp"
#include "expose/command.hpp"
#include "http/url.hpp"
#include "net/loopback.hpp"
#include "net/url.hpp"

namespace ravesk::cli {

namespace {

// Used when the configuration names no local agent; `runInit` saves the same address in URL form.
constexpr std::string_view kListenAddress = "127.0.0.1:4317";
constexpr std::string_view kInitUsage =
    "usage: ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>";

// The fatal line stands as the failing operation built it; what the other side said about the
// failure, when known, follows on a line of its own.
[[noreturn]] void fatal(const Error& e) {
  // `log::fatal` does not return, so the two lines below run only when there is a detail to add.
  if (e.detail().empty()) log::fatal(e.message());
  log::line(e.message());
  log::fatal(e.detail());
}

}  // namespace

bool isHelpArg(std::string_view arg) { return arg == "-h" || arg == "help" || arg == "--help"; }

void writeHelp(std::ostream& out, std::string_view topic) {
  if (topic == "init") {
    out << "Usage: ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>\n";
  } else if (topic == "expose") {
    out << "Usage: ravesk-dorl expose <port> [--subdomain name] [--auth user:password | --auth-file path]\n"
           "Without either option, RAVESK_AUTH=user:password in the environment sets the password.\n";
  } else if (topic == "ls") {
    out << "Usage: ravesk-dorl ls\n";
  } else if (topic == "stop") {
    out << "Usage: ravesk-dorl stop [id|host|url]\n"
           "If exactly one tunnel exists, the identifier can be omitted.\n";
  } else {
    // Also the answer to an unknown topic. It does not list `agent`, which `expose` starts by
    // itself when none answers.
    out << "Usage:\n"
           "  ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>\n"
           "  ravesk-dorl expose <port> [--subdomain name] [--auth user:password | --auth-file path]\n"
           "  ravesk-dorl ls\n"
           "  ravesk-dorl stop [id|host|url]\n";
  }
  out.flush();
}

// Too few arguments return the usage line as the error, and arguments after the fourth are
// ignored. The configuration is saved before the confirmation is written, so an output error can
// be reported although the save succeeded.
Result<void> runInit(std::span<const std::string> args, std::ostream& out) {
  if (args.size() < 4) return fail(std::string(kInitUsage));
  config::Config cfg;
  cfg.LocalAgentURL = "http://127.0.0.1:4317";
  cfg.ControlPlaneURL = args[0];
  cfg.AgentServerURL = args[1];
  cfg.MachineID = args[2];
  cfg.Token = args[3];
  if (auto st = config::Save(cfg); !st) return st;
  out << "saved config for " << cfg.MachineID << "\n";
  out.flush();
  // Output is buffered, so a failed write may show in the stream's state only after the flush.
  if (!out) return fail("write output: I/O error");
  return {};
}

Result<std::string> localAPIListen(std::string_view localAgentURL) {
  if (localAgentURL.empty()) return std::string(kListenAddress);
  const auto refuse = [&](std::string_view why) {
    return fail("local_agent_url " + text::quote(localAgentURL) + ": " + std::string(why));
  };
  auto url = http::parse(localAgentURL);
  if (!url || url->scheme != "http" || !url->hasAuthority) return refuse("not an http:// URL");
  // Anyone who reaches the local API can publish this machine's services and read its records.
  if (!net::isLoopbackHost(url->host)) return refuse("the agent listens on a loopback address only");
  const auto port = url->port.empty() ? std::optional<std::uint16_t>(80) : net::parsePort(url->port);
  // Port 0 would let the system pick a port, and clients that follow the URL would not find the
  // agent there.
  if (!port || *port == 0) return refuse("not a port from 1 to 65535");
  return url->host + ":" + std::to_string(*port);
}

// Settles the listen address and the password file's place, next to the configuration file, before
// the agent runs. It has no successful return: what `embeddedagent::Run` gives back is the reason
// it ended, and that is wrapped as the error.
Result<void> runAgent(const Context& ctx) {
  auto cfg = config::Load();
  if (!cfg) return fail(std::move(cfg.error()));
  auto listen = localAPIListen(cfg->LocalAgentURL);
  if (!listen) return fail(std::move(listen.error()));
  auto path = config::DefaultPath();
  if (!path) return fail(std::move(path.error()));
  return fail(
      embeddedagent::Run(ctx, {cfg->AgentServerURL, cfg->MachineID, cfg->Token, std::move(*listen),
                               os::dirName(*path) + "/" + std::string(embeddedagent::kPasswordFileName)}));
}

int Main(std::span<const std::string> args) {
  const Context ctx = Context::background();
  auto& out = std::cout;
  if (args.size() < 2) {
    writeHelp(out, "");
    return 1;
  }
  const auto& word = args[1];
  // Only the word right after the command counts as a request for its help.
  const bool helpNext = args.size() > 2 && isHelpArg(args[2]);
  if (word == "--version") {
    out << "ravesk-dorl " << version() << "\n";
    out.flush();
    return out ? 0 : 1;
  }
  if (isHelpArg(word)) {
    writeHelp(out, args.size() > 2 ? std::string_view(args[2]) : std::string_view());
    return 0;
  }
  if (word == "init") {
    if (helpNext) {
      writeHelp(out, "init");
      return 0;
    }
    // Drops the program name and "init", so that `runInit` sees the URL arguments from index 0.
    if (auto st = runInit(args.subspan(2), out); !st) fatal(st.error());
    return 0;
  }
  if (word == "agent") {
    // The agent's reason to end may quote the service (a close reason, an answer's text): its log
    // gets it escaped, on one line.
    if (auto st = runAgent(ctx); !st) {
      const auto& e = st.error();
      // Refused credentials get a status of their own, 77 instead of 1, so that a supervisor can
      // tell them from failures where a restart may help.
      const int status = e.is(ErrorKind::CredentialsRefused) ? kCredentialsRefusedStatus : 1;
      if (e.detail().empty()) log::fatal(text::escapeForLog(e.message()), status);
      log::line(text::escapeForLog(e.message()));
      log::fatal(text::escapeForLog(e.detail()), status);
    }
    return 0;
  }

  auto cfg = config::Load();
  if (!cfg) fatal(cfg.error());
  const auto local = localagent::NewClient(cfg->LocalAgentURL);
  if (helpNext) {
    // A word that is no known topic gets the general text.
    writeHelp(out, word);
    return 0;
  }
  // A tunnel password from the environment stays out of the process list and the shell's history.
  expose::Config exposeCfg{cfg->MachineID, expose::localAPIPort(cfg->LocalAgentURL),
                           os::getenv("RAVESK_AUTH")};
  if (word == "expose") {
    // The agent's own port is refused before an agent is started for it.
    if (args.size() > 2) {
      if (auto st = expose::checkExposable(args[2], exposeCfg); !st) fatal(st.error());
    }
    // Only `expose` starts an agent; other commands go on without one. Any agent that answers is
    // enough here, as the machine it serves is compared in `localAdapter::Status`.
    if (auto st = ensureLocalAgent(ctx, local); !st) fatal(st.error());
  }
  const auto control = controlplane::NewClient(cfg->ControlPlaneURL, cfg->Token);
  // The adapters refer to `local` and `control`, which are declared earlier and so are destroyed
  // later.
  localAdapter localA(local, cfg->MachineID);
  controlAdapter controlA(control);
  // `exposeCfg` is moved from here, so the port check above has to come first.
  auto command = expose::NewCommand(localA, controlA, std::move(exposeCfg));
  // The command word stays in: for `expose 3000` the command receives "expose" and "3000".
  if (auto st = command.Execute(ctx, args.subspan(1), out); !st) fatal(st.error());
  return 0;
}

}  // namespace ravesk::cli
