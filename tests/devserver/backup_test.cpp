// The state file as an operator backs it up: a copy taken by the admin command while the service
// runs, and the file itself once the service has stopped; each holds every tunnel.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "devserver/admin/admin_command.hpp"
#include "devserver/state/store.hpp"
#include "server_fixture.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver::test {
namespace {

class BackupTest : public ServerTest {
 protected:
  static inline const std::string kToken = "backup-admin-token-0123456789";

  // A service with a state file and an admin address, and five tunnels.
  void startWithTunnels(bool withState = true) {
    Options opts;
    opts.adminHost = "127.0.0.1";
    opts.adminToken = kToken;
    if (withState) opts.statePath = state_;
    start(opts);
    for (const char* name : {"one", "two", "three", "four", "five"})
      ids_.push_back(create("m1", "tok1", name));
  }
  // Runs `admin ARGS...` against the service, with its token; the exit code, standard output and
  // error.
  std::tuple<int, std::string, std::string> admin(std::vector<std::string> args) {
    const auto token = dir_.file("admin-token");
    if (!std::filesystem::exists(token)) ravesk::test::writeFile(token, kToken + "\n", 0600);
    args.insert(args.begin(),
                {"--admin", "127.0.0.1:" + std::to_string(server_->adminPort()), "--token-file", token});
    std::ostringstream out, err;
    const int code = runAdminCommand(args, out, err);
    return {code, out.str(), err.str()};
  }
  // The IDs of the tunnels a state file holds, in order; empty when it cannot be opened.
  static std::vector<std::string> tunnelsIn(const std::string& path) {
    auto store = openStateFile(path);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return {};
    const auto tunnels = (*store)->load();
    EXPECT_TRUE(tunnels.has_value());
    std::vector<std::string> ids;
    for (const auto& t : tunnels.value_or(std::vector<StoredTunnel>{})) ids.push_back(t.id);
    return ids;
  }

  ravesk::test::TempDir dir_;
  const std::string state_ = dir_.file("state.db");
  std::vector<std::string> ids_;
};

TEST_F(BackupTest, TheAdminCommandCopiesTheStateWhileItRuns) {
  startWithTunnels();
  const auto copy = dir_.file("copy.db");
  ravesk::test::writeFile(copy, "an older backup", 0644);
  const auto [code, out, err] = admin({"backup", copy});
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(out.starts_with("wrote " + copy + " (")) << out;
  EXPECT_EQ(ravesk::test::fileMode(copy), 0600);
  EXPECT_FALSE(std::filesystem::exists(copy + ".partial"));
  EXPECT_EQ(tunnelsIn(copy), ids_);

  // The service goes on keeping changes in its own file, not in the copy.
  EXPECT_FALSE(create("m1", "tok1", "six").empty());
  EXPECT_EQ(tunnelsIn(copy).size(), 5u);
}

TEST_F(BackupTest, ABackupThatCannotBeMadeSaysWhyAndWritesNothing) {
  startWithTunnels(/*withState=*/false);
  const auto copy = dir_.file("copy.db");
  auto [code, out, err] = admin({"backup", copy});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(
      err,
      "ravesk-dorl-devserver admin: backup: 409 no backup: the service keeps its tunnels in memory only "
      "(no --state file)\n");
  EXPECT_FALSE(std::filesystem::exists(copy));

  std::tie(code, out, err) = admin({"backup"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err, "ravesk-dorl-devserver admin: backup takes one argument\n(see admin --help)\n");
}

TEST_F(BackupTest, AFolderThatIsNotThereFailsTheBackup) {
  startWithTunnels();
  const auto copy = dir_.file("missing/copy.db");
  const auto [code, out, err] = admin({"backup", copy});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "ravesk-dorl-devserver admin: backup: " + copy + ".partial: No such file or directory\n");
}

TEST_F(BackupTest, AfterACleanStopTheStateFileAloneHoldsEveryTunnel) {
  startWithTunnels();
  server_->stop(Service::Stop::Drain);
  thread_.join();
  // The store is still open (the server is not destroyed yet): the log must already be folded in.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(state_ + "-wal", ec), 0u) << ec.message();
  const auto copy = dir_.file("copy.db");
  std::filesystem::copy_file(state_, copy);
  EXPECT_EQ(tunnelsIn(copy), ids_);
  server_.reset();
}

}  // namespace
}  // namespace ravesk::devserver::test
