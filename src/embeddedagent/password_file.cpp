/*
 * Keeps a map from public host to salted password digest in step with a small text file. Encoding
 * and decoding are pure text work that load, put and erase build on, and those three hold one
 * mutex over the cached entries and the unreadable flag. Changes go to a copy of the cache, which
 * is written out whole and becomes the cache only once the file is replaced. A load has to come
 * first for existing entries to survive, since a put writes just what the cache holds plus its own
 * entry.
 */
#include "embeddedagent/password_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/os.hpp"
#include "base/text.hpp"

namespace ravesk::embeddedagent {

namespace {

// The leading "#" makes decode skip this line as a comment.
constexpr std::string_view kFirstLine =
    "# tunnel passwords: public host, salt, SHA-256 of the salt followed by user:password (hex)\n";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts lower case only, the form hex writes; -1 marks any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Demands exactly `bytes` bytes, so a salt or digest of the wrong length is refused rather than
// shortened or padded.
std::optional<std::string> unhex(std::string_view s, std::size_t bytes) {
  if (s.size() != bytes * 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// A host as one word of the file: "%", blanks, controls and bytes past ASCII as %XX.
std::string escapeHost(std::string_view host) {
  std::string out;
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    // A blank separates the fields and a newline ends the entry, so neither may appear raw: "a b"
    // becomes "a%20b".
    if (b <= 0x20 || b >= 0x7f || c == '%') {
      out.push_back('%');
      out.append(hex(std::string_view(&c, 1)));
    } else {
      out.push_back(c);
    }
  }
  return out.empty() ? "%" : out;  // a lone "%" is the empty host
}

std::optional<std::string> unescapeHost(std::string_view word) {
  if (word == "%") return std::string();
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out.push_back(word[i]);
      continue;
    }
    // Both digits must lie inside the word: in "%41" at i = 0, 2 < 3 holds, while "%4" fails and
    // refuses the whole word.
    auto byte = i + 2 < word.size() ? unhex(word.substr(i + 1, 2), 1) : std::nullopt;
    if (!byte) return std::nullopt;
    out.append(*byte);
    i += 2;
  }
  return out;
}

Error fileError(const std::string& path, std::string_view what) {
  return Error("tunnel passwords " + text::quote(path) + ": " + std::string(what));
}

}  // namespace

std::string PasswordFile::encode(const PasswordEntries& entries) {
  std::string out(kFirstLine);
  for (const auto& [host, d] : entries) {
    out.append(escapeHost(host)).append(" ").append(hex(d.salt)).append(" ").append(hex(d.sha256));
    out.push_back('\n');
  }
  return out;
}

Result<PasswordEntries> PasswordFile::decode(std::string_view text) {
  PasswordEntries entries;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    // encode ends every line with a newline, so a last line without one is taken as a truncated
    // file, even if its fields look whole.
    if (end == std::string_view::npos) return fail("line " + std::to_string(number) + " is cut short");
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // With no first blank the second search starts at npos and finds nothing either. Further
    // blanks stay in the third field, where unhex rejects them.
    const auto a = line.find(' '), b = line.find(' ', a == std::string_view::npos ? a : a + 1);
    std::optional<std::string> host, salt, sha;
    if (a != std::string_view::npos && b != std::string_view::npos) {
      host = unescapeHost(line.substr(0, a));
      salt = unhex(line.substr(a + 1, b - a - 1), PasswordDigest::kSaltBytes);
      sha = unhex(line.substr(b + 1), 32);
    }
    if (!host || !salt || !sha)
      return fail("line " + std::to_string(number) + " is not host, salt and digest");
    // When a host appears twice, the later line wins.
    entries.insert_or_assign(std::move(*host), PasswordDigest{std::move(*salt), std::move(*sha)});
  }
  return entries;
}

Result<PasswordEntries> PasswordFile::load() {
  std::lock_guard lock(mu_);
  unreadable_ = false;
  entries_.clear();
  struct stat st {};
  // Only a file that doesn't exist counts as empty; any other stat failure goes on to the read.
  if (path_.empty() || (::stat(path_.c_str(), &st) != 0 && errno == ENOENT)) return PasswordEntries{};
  auto text = os::readFile(path_);
  auto entries = text ? decode(*text) : Result<PasswordEntries>(fail(std::move(text.error())));
  if (!entries) {
    unreadable_ = true;
    return fail(fileError(path_, entries.error().message()));
  }
  entries_ = *entries;
  return entries;
}

Result<void> PasswordFile::put(const std::string& host, const PasswordDigest& digest) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return {};
  if (unreadable_) return fail(fileError(path_, "could not be read: fix or remove it first"));
  auto next = entries_;
  next.insert_or_assign(host, digest);
  // On failure the cache is left as it was, still matching the file that was not replaced.
  if (auto st = write(next); !st) return st;
  entries_ = std::move(next);
  return {};
}

Result<void> PasswordFile::erase(const std::string& host) {
  std::lock_guard lock(mu_);
  // These cases succeed without touching the disk, so an unreadable file stays as it is.
  if (path_.empty() || unreadable_ || !entries_.contains(host)) return {};
  auto next = entries_;
  next.erase(host);
  if (auto st = write(next); !st) return st;
  entries_ = std::move(next);
  return {};
}

// Called with mu_ held.
Result<void> PasswordFile::write(const PasswordEntries& entries) const {
  const std::filesystem::path path(path_);
  std::error_code ec;
  // The error is not checked here: if the directory is still missing, mkstemp fails and reports
  // it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Placed beside the target because rename cannot cross file systems.
  std::string temp = path_ + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return fail(fileError(path_, std::string("create: ") + std::strerror(errno)));
  const auto text = encode(entries);
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the name is not moved onto data that has yet to reach the
  // disk.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  // Saved because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    // If the data was written, the rename failed and errno is its own; otherwise the rename never
    // ran and the saved value applies.
    const auto why = std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return fail(fileError(path_, std::string("write: ") + why));
  }
  return {};
}

}  // namespace ravesk::embeddedagent
