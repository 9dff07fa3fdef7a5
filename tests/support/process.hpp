#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravesk::test {

/// How to start a child process. `env` entries override the inherited environment; a value of
/// std::nullopt removes the variable.
struct ProcessSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;    ///< empty: the test's working directory
  std::string stdin;  ///< written to the child's standard input, which is then closed
};

struct ProcessResult {
  int exitCode = -1;  ///< -1 when the child was killed (by a signal or the time limit)
  std::string out;
  std::string err;
  bool timedOut = false;
};

/// Runs a child to its end (killing it after `limit`), capturing both output streams.
ProcessResult runProcess(const ProcessSpec& launch,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A child that runs in the background with its output in files; killed (SIGKILL) on destruction
/// unless it has been waited for.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessSpec& launch);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Sends `sig`; then `wait` collects the exit.
  void signal(int sig);
  /// Waits up to `limit` for the exit; the exit code, or -1 when killed by a signal, or nullopt on
  /// time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  /// Everything the child wrote so far.
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  /// Waits up to `limit` until the child's standard output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_, errPath_;
};

/// Starts `launch` with the given descriptors as its standard streams; does not wait.
pid_t spawn(const ProcessSpec& launch, int stdinFd, int stdoutFd, int stderrFd);

/// The pid of a running `<binary> agent` process whose environment sets RAVESK_CONFIG_PATH to
/// `config` (the agent that `expose` started for that configuration), or -1.
pid_t findAgent(const std::string& binary, const std::string& config);

/// A number of /proc/PID/status, such as "VmRSS" or "VmHWM" (in KiB) or "Threads"; nullopt when
/// the process or the field does not exist.
std::optional<long> procStatus(pid_t pid, std::string_view field);

/// Waits up to `limit` until process `pid` has ended, collecting its exit when it is a child of
/// this process (also one adopted as a subreaper). The exit code, -1 when killed by a signal or
/// when it ended as someone else's child, nullopt on time-out.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace ravesk::test
