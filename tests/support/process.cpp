/*
 * Starts child processes, collects their output and exit codes, and looks up other processes
 * through /proc. Foreground and background runs both go through one fork and exec step; the first
 * drains pipes under a deadline, the second sends output to files that can be reread at any time.
 * Waits with a time limit poll with WNOHANG, so they never block in the kernel past their
 * deadline.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/tempdir.hpp"

extern char** environ;

namespace ravesk::test {

namespace {

// Merges the inherited environment with the overrides through a map, so a name occurs once in the
// result. Each entry splits at its first '=', so "A=b=c" gives A the value "b=c".
std::vector<std::string> buildEnv(const ProcessSpec& launch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : launch.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

pid_t spawn(const ProcessSpec& launch, int stdinFd, int stdoutFd, int stderrFd) {
  auto envStrings = buildEnv(launch);
  // Both pointer arrays are built before the fork, so the child allocates nothing between fork and
  // exec, where another thread's heap lock could be held for good. They point into envStrings and
  // launch.argv, which must not change until then.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(stdinFd, 0);
    ::dup2(stdoutFd, 1);
    ::dup2(stderrFd, 2);
    // The directory changes before the exec, so a relative argv[0] is resolved against cwd. _exit
    // leaves the parent's atexit handlers and unflushed stdio buffers alone; a failure shows up as
    // exit code 127.
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

ProcessResult runProcess(const ProcessSpec& launch, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec, while the dup2 copies on 0 to 2
  // stay open. Without it the child would hold in[1] itself and never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The child's ends are closed here right after the start; a write end left open in this process
  // would keep the reads below from ever reaching end of file.
  const pid_t pid = spawn(launch, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input is small; write it and close so that the child sees the end.
  if (!launch.stdin.empty()) (void)!::write(in[1], launch.stdin.data(), launch.stdin.size());
  ::close(in[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as expired. This also keeps a
    // negative timeout, which means no limit, away from poll.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // An interrupted poll goes round again, with the remaining time computed afresh.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; it must still be read, because the read
      // returning 0 is what ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Descriptors are still open here only after a time-out.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = exitCodeOf(status);
  return result;
}

// Output goes to files rather than pipes, so the child cannot stall on a full pipe while nobody
// reads.
BackgroundProcess::BackgroundProcess(const ProcessSpec& launch) {
  char tmpl[] = "/tmp/ravesk-proc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  outPath_ = std::string(tmpl) + "/out";
  errPath_ = std::string(tmpl) + "/err";
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_ = spawn(launch, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundProcess::~BackgroundProcess() {
  // Once the child has been reaped its pid may belong to another process, so it must not be
  // signalled or waited for again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
  ::rmdir(outPath_.substr(0, outPath_.rfind('/')).c_str());
}

void BackgroundProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// The child is checked before the clock, so a limit of 0 still makes one check.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return exitCodeOf(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BackgroundProcess::out() const { return slurp(outPath_); }
std::string BackgroundProcess::err() const { return slurp(errPath_); }

// Reads the whole file again on each round, so a text that arrives in two writes is found once it
// is complete.
bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t findAgent(const std::string& binary, const std::string& config) {
  // The kernel ends each argument with a zero byte, and the comparison below is exact, so an agent
  // started with further arguments does not match.
  const std::string cmdline = binary + '\0' + "agent" + '\0';
  // The closing zero byte keeps a config of "/a/c.json" from matching "/a/c.json.old".
  const std::string env = "RAVESK_CONFIG_PATH=" + config + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (!std::filesystem::exists(entry.path() / "cmdline", ec)) continue;
    if (readFile(entry.path() / "cmdline") != cmdline) continue;
    if (readFile(entry.path() / "environ").find(env) == std::string::npos) continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

std::optional<long> procStatus(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(f, line);) {
    // The colon in the prefix makes the field name match in full. stol skips the leading blanks
    // and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    int status = 0;
    const auto waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return exitCodeOf(status);
    if (waited < 0 && errno == ECHILD) {
      // Someone else's child: it has ended once it is gone or a zombie. (A child of ours can look
      // like a zombie while its other threads are still ending; only the wait tells.)
      const std::string text = slurp(stat);
      // The command name stands in parentheses and may itself contain ')' or spaces, so the state
      // is looked for after the last one: "7 (a) b) Z 1" yields ") Z". An empty text means the
      // entry is gone.
      const auto paren = text.rfind(')');
      if (text.empty() || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0)) return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ravesk::test
