#include "cli/launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/os.hpp"
#include "config/config.hpp"

extern char** environ;

namespace ravesk::cli {

namespace {

constexpr int kAttempts = 20;
constexpr auto kInterval = std::chrono::milliseconds(250);

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  const auto n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(os::pathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Starts `exe agent` with `logFd` as standard output and error and the null device as input;
// everything else is inherited. Does not wait for it.
Result<void> startAgent(const std::string& exe, int logFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  // The agent outlives this command: it must hold none of its other descriptors (such as a pipe
  // that a caller reads this command's output from).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string arg0 = exe, arg1 = "agent";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(os::pathError("fork/exec", exe, err));
  return {};
}

}  // namespace

Result<void> ensureLocalAgent(const Context& ctx, const localagent::Client& local) {
  if (local.Status(ctx)) return {};

  auto exe = executablePath();
  if (!exe) return fail(std::move(exe.error()));
  auto path = config::DefaultPath();
  if (!path) return fail(std::move(path.error()));
  const auto dir = os::dirName(*path);
  if (auto st = os::mkdirAll(dir, 0755); !st) return st;
  const auto logPath = dir + "/agent.log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return fail(os::pathError("open", logPath, errno));
  // The descriptor is left open: the child has its own copies, and this process ends soon.
  if (auto st = startAgent(*exe, logFd); !st) return st;

  for (int i = 0; i < kAttempts; ++i) {
    std::this_thread::sleep_for(kInterval);
    if (local.Status(ctx)) return {};
  }
  return fail("local agent did not become ready");
}

}  // namespace ravesk::cli
