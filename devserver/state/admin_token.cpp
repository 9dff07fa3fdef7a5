/*
 * Reads, creates and locates the admin token file, and checks an Authorization value against a
 * token. Reading and creating both return the bare token without its newline, which is the form
 * bearerMatches expects. Failures carry the errno text, taken before close or unlink can replace
 * it.
 */
#include "devserver/state/admin_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "devserver/state/registry.hpp"

namespace ravesk::devserver {

namespace {

std::string errnoText() { return std::strerror(errno); }

}  // namespace

Result<std::string> readAdminToken(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("admin token file " + path + ": " + errnoText());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto why = errnoText();
    ::close(fd);
    return fail("admin token file " + path + ": " + why);
  }
  // Checked on the open descriptor, so the mode belongs to the very file read below. Group bits
  // pass: 0640 is accepted, 0644 is not.
  if ((st.st_mode & S_IRWXO) != 0) {
    ::close(fd);
    return fail("admin token file " + path + ": others may read or write it; make it mode 0600 or 0640");
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  text = text.substr(0, text.find('\n'));
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return fail("admin token file " + path + ": empty");
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

Result<std::string> makeAdminTokenFile(const std::string& path) {
  // O_EXCL fails on an existing path, and 0600 applies from creation, so no wider mode exists even
  // briefly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("make admin token file " + path + ": " + errnoText());
  const auto token = randomHex(32);
  const auto line = token + "\n";
  const bool ok =
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  const auto why = errnoText();
  ::close(fd);
  // A partly written file has to go, or O_EXCL would make the next attempt fail on it.
  if (!ok) {
    ::unlink(path.c_str());
    return fail("make admin token file " + path + ": " + why);
  }
  return token;
}

Result<std::string> defaultAdminTokenPath(const std::string& statePath) {
  if (!statePath.empty()) {
    // A bare "state.db" has an empty parent path, which gives the relative "admin-token".
    return (std::filesystem::path(statePath).parent_path() / "admin-token").string();
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
                    "/ravesk-dorl-devserver.XXXXXX";
  // mkdtemp writes the chosen name over the X's inside dir, so dir is the real folder afterwards.
  if (::mkdtemp(dir.data()) == nullptr) return fail("make a folder for the admin token: " + errnoText());
  return dir + "/admin-token";
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || authorization.size() != kScheme.size() + token.size() ||
      !authorization.starts_with(kScheme)) {
    return false;
  }
  // Differences are gathered without leaving early, so the time taken does not tell where the
  // first mismatch is.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= authorization[kScheme.size() + i] ^ token[i];
  return diff == 0;
}

}  // namespace ravesk::devserver
