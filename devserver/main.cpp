// ravesk-dorl-devserver: the development tunnel service.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/product.hpp"
#include "devserver/admin/admin_command.hpp"
#include "devserver/options.hpp"
#include "devserver/server.hpp"
#include "devserver/state/admin_token.hpp"
#include "devserver/state/init_line.hpp"
#include "devserver/state/registry.hpp"

namespace {

void writeLine(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Every connection holds a descriptor, and the common soft limit of 1024 is soon reached by a
// service that many visitors and agents use at once: take all that the hard limit allows, as
// servers do.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ravesk::log::line("could not raise the open-file limit");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ravesk::devserver;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "admin")
    return runAdminCommand(std::span(args).subspan(1), std::cout, std::cerr);
  auto opts = parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "ravesk-dorl-devserver: %s\n(see --help)\n", opts.error().message().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    writeLine(stdout, "ravesk-dorl-devserver " + std::string(ravesk::version()));
    return 0;
  }
  // A script that reads the start-up lines through a pipe and then closes it must not end the
  // server with the next access line: writes to a closed pipe just fail.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  if (opts->machines.empty() && opts->machinesFile.empty()) {
    opts->machines.push_back({"dev-" + randomHex(6), randomHex(32)});
  }

  // The admin address always has an owner: the token of the file given, or of one the service keeps
  // beside its state (made at the first start), whose path, never the token, goes to the log.
  if (!opts->adminHost.empty()) {
    auto path = opts->adminTokenFile.empty() ? defaultAdminTokenPath(opts->statePath)
                                             : ravesk::Result<std::string>(opts->adminTokenFile);
    if (!path) ravesk::log::fatal(path.error().message());
    const bool make = opts->adminTokenFile.empty() && ::access(path->c_str(), F_OK) != 0;
    auto token = make ? makeAdminTokenFile(*path) : readAdminToken(*path);
    if (!token) ravesk::log::fatal(token.error().message());
    opts->adminToken = std::move(*token);
    ravesk::log::line("admin token: " + *path + (make ? " (made now)" : ""));
  }

  LogSinks logs;
  logs.access = [](std::string_view line) { writeLine(stdout, line); };
  logs.event = [](std::string_view line) { ravesk::log::line(line); };
  auto server = Server::start(*opts, std::move(logs));
  if (!server) ravesk::log::fatal(server.error().message());
  (*server)->stopOnSignals();
  // Without a machines file SIGHUP keeps its usual meaning: a closed terminal ends the service.
  if (!opts->machinesFile.empty()) (*server)->reloadOnHangup();

  // What scripts read: the address, then one init line per machine. Tokens given on the command
  // line or generated appear here and nowhere else, since the init line is how they reach the
  // user; those of the machines file stay in the file.
  writeLine(stdout, "listening on " + (*server)->listenAddress());
  std::string hostPort = (*server)->port() == 80 ? "" : ":" + std::to_string((*server)->port());
  if (opts->publicURL) hostPort = opts->publicURL->port ? ":" + std::to_string(*opts->publicURL->port) : "";
  writeLine(stdout, "tunnel hosts: <name>." + opts->domain + hostPort);
  for (const auto& m : (*server)->initialMachines()) {
    const bool fromArgs = std::ranges::find(opts->machines, m) != opts->machines.end();
    writeLine(stdout, initLine((*server)->controlPlaneURL(), (*server)->agentServerURL(), m.id,
                               fromArgs ? m.token : "<token>"));
  }
  if ((*server)->initialMachines().empty())
    ravesk::log::line("no machines yet: add some to the machines file");
  (*server)->run();
  ravesk::log::line("stopped");
  return 0;
}
