#include "devserver/state/machines_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

namespace ravesk::devserver {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool isPrintableWord(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Why others than the file's owner may read or write it; empty when nobody may. A file with an
// access ACL is judged by the ACL, whose mask the mode's group bits then show: a named entry for
// the user this process runs as is no one else, which is how systemd hands a root-owned credential
// to a service's user.
std::string whoElseMay(int fd, const struct stat& st) {
  unsigned char acl[1024];
  const auto n = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return std::string("its access ACL: ") + std::strerror(errno);
    if ((st.st_mode & 077) == 0) return {};
    return "permissions " + octalMode(st.st_mode) + " are too open";
  }
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(acl[at] | acl[at + 1] << 8 | acl[at + 2] << 16 | acl[at + 3] << 24);
  };
  // Little-endian: a version of 2, then entries of tag (16 bits), permissions (16 bits) and ID.
  if (n < 4 || (n - 4) % 8 != 0 || u32(0) != 2) return "its access ACL cannot be read";
  constexpr unsigned kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20,
                     kReadWrite = 6;
  unsigned mask = 7;
  for (std::size_t at = 4; at < static_cast<std::size_t>(n); at += 8) {
    if ((acl[at] | acl[at + 1] << 8) == kMask) mask = acl[at + 2];
  }
  for (std::size_t at = 4; at < static_cast<std::size_t>(n); at += 8) {
    const unsigned tag = acl[at] | acl[at + 1] << 8, perm = acl[at + 2];
    const bool others = (tag == kUser && u32(at + 4) != ::geteuid()) || tag == kGroupObj || tag == kGroup;
    if ((others && (perm & mask & kReadWrite) != 0) || (tag == kOther && (perm & kReadWrite) != 0)) {
      return "its access ACL lets others than its owner read or write it";
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Machine>> parseMachinesFile(std::string_view text, std::string_view path) {
  std::vector<Machine> out;
  std::set<std::string, std::less<>> ids, tokens;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    const auto where = std::string(path) + ":" + std::to_string(lineNo) + ": ";
    const auto blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return fail(where + "expected \"ID TOKEN\"");
    Machine m{std::string(line.substr(0, blank)), std::string(trim(line.substr(blank)))};
    // The words are never quoted back: the second one is a secret.
    if (!isPrintableWord(m.id)) return fail(where + "the machine ID must be printable ASCII without blanks");
    if (!isPrintableWord(m.token))
      return fail(where + "expected \"ID TOKEN\", the token printable ASCII without blanks");
    if (!ids.insert(m.id).second) return fail(where + "machine ID \"" + m.id + "\" given twice");
    if (!tokens.insert(m.token).second) return fail(where + "this token is also another machine's");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Machine>> readMachinesFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("machines file " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (const auto why = whoElseMay(fd, st); !why.empty()) {
    // As ssh does with private keys: a secret that others can read is no longer one, and one that
    // others can write lets them in.
    error = why + ": it holds tokens, so nobody but its owner may read or write it (chmod 600 " + path + ")";
  } else {
    char buf[4096];
    while (true) {
      const auto got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = std::strerror(errno);
      if (got <= 0) break;
      text.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!error.empty()) return fail("machines file " + path + ": " + error);
  return parseMachinesFile(text, "machines file " + path);
}

Result<std::vector<Machine>> mergeMachines(const std::vector<Machine>& fixed,
                                           const std::vector<Machine>& fromFile) {
  auto out = fixed;
  for (const auto& m : fromFile) {
    for (const auto& f : fixed) {
      if (f.id == m.id)
        return fail("machine ID \"" + m.id + "\" is given by --machine and in the machines file");
      if (f.token == m.token)
        return fail("machine \"" + m.id + "\" of the machines file has the token of --machine " + f.id);
    }
    out.push_back(m);
  }
  return out;
}

Result<std::vector<Machine>> loadMachines(const std::vector<Machine>& fixed, const std::string& path) {
  auto fromFile = readMachinesFile(path);
  if (!fromFile) return fail(std::move(fromFile.error()));
  return mergeMachines(fixed, *fromFile);
}

}  // namespace ravesk::devserver
