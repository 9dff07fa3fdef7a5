/*
 * Converts the command-line tool's settings to JSON text and back, and keeps that text in one
 * file. Load and Save both ask DefaultPath for the location, then rely on Decode and Encode, which
 * touch no files themselves. Both directions share one key table and pair its entries with the
 * Config members by position. Failures travel back as Results, and an unreadable or malformed file
 * never yields a partly filled Config.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/os.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"

namespace ravesk::config {

namespace {

// The order is a contract: index i must match fields_[i] in ConfigTarget and values[i] in Encode.
// If "token" moved to index 2 here alone, reading would put the token into MachineID.
constexpr std::array<std::string_view, 5> kKeys = {"control_plane_url", "agent_server_url", "machine_id",
                                                   "token", "local_agent_url"};

class ConfigTarget final : public json::RecordTarget {
 public:
  explicit ConfigTarget(Config& c)
      : fields_{json::StringTarget(c.ControlPlaneURL), json::StringTarget(c.AgentServerURL),
                json::StringTarget(c.MachineID), json::StringTarget(c.Token),
                json::StringTarget(c.LocalAgentURL)} {}

 protected:
  std::span<const std::string_view> keys() const override { return kKeys; }
  std::string_view name() const override { return "a configuration object"; }
  json::Target* field(std::size_t i) override { return &fields_[i]; }

 private:
  std::array<json::StringTarget, 5> fields_;
};

// Loops because write may take fewer bytes than offered: if 100 of 300 are taken, the next call
// starts at byte 100. The caller keeps ownership of fd and closes it on failure.
Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os::pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> DefaultPath() {
  if (auto p = os::getenv("RAVESK_CONFIG_PATH"); !p.empty()) return p;
  const auto home = os::getenv("HOME");
  // Without this check the path would start at "/.config", in the root directory.
  if (home.empty()) return fail("resolve home dir", Error("$HOME is not defined"));
  return os::cleanPath(home + "/.config/ravesk-dorl/config.json");
}

std::string Encode(const Config& cfg) {
  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  const std::array<const std::string*, 5> values = {&cfg.ControlPlaneURL, &cfg.AgentServerURL, &cfg.MachineID,
                                                    &cfg.Token, &cfg.LocalAgentURL};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    w.key(kKeys[i]);
    w.string(*values[i]);
  }
  w.endObject();
  return out;
}

Result<Config> Decode(std::string_view text) {
  Config cfg;
  ConfigTarget target(cfg);
  if (auto st = json::read(text, target, json::Mode::WholeDocument); !st) return fail(std::move(st.error()));
  return cfg;
}

Result<Config> Load() {
  auto path = DefaultPath();
  if (!path) return fail(std::move(path.error()));
  auto text = os::readFile(*path);
  if (!text) return fail(std::move(text.error()));
  auto cfg = Decode(*text);
  if (!cfg) return fail("decode cli config", std::move(cfg.error()));
  return cfg;
}

Result<void> Save(const Config& cfg) {
  auto path = DefaultPath();
  if (!path) return fail(std::move(path.error()));
  if (auto st = os::mkdirAll(os::dirName(*path), 0755); !st) {
    return fail("create config dir", std::move(st.error()));
  }
  const auto data = Encode(cfg);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write cli config", os::pathError("open", *path, errno));
  // The file holds the token: never leave it readable by group or others.
  struct stat st {};
  // The mode passed to open applies only to a file it creates; an existing one keeps its own. For
  // example, 0644 & 077 is 044, so fchmod runs.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("write cli config", os::pathError("chmod", *path, err));
  }
  if (auto w = writeAll(fd, *path, data); !w) {
    ::close(fd);
    return fail("write cli config", std::move(w.error()));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail("write cli config", os::pathError("close", *path, errno));
  return {};
}

}  // namespace ravesk::config
