/*
 * Checks where the configuration file is looked for, the exact bytes Save writes, how leniently
 * Load decodes, and the error texts of both. Save and Load take no path, so the fixture steers
 * them through RAVESK_CONFIG_PATH, and a test that needs another file changes that variable. The
 * file's folder does not exist at the start, so tests that write the file by hand call Save first
 * to create it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace ravesk::config {
namespace {

using test::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two missing folder levels, so the first Save has to create both.
    path_ = dir_.file("sub/dir/config.json");
    env_.set("RAVESK_CONFIG_PATH", path_.c_str());
  }
  TempDir dir_;
  test::EnvGuard env_;
  std::string path_;
};

TEST_F(ConfigTest, DefaultPathFromEnvironment) {
  test::EnvGuard env;
  env.set("RAVESK_CONFIG_PATH", "~/x/../c.json");
  EXPECT_EQ(DefaultPath().value(), "~/x/../c.json");  // taken verbatim

  // An empty variable counts as unset, so the path is built from HOME, whose doubled and trailing
  // slashes are cleaned away: /home//u/ becomes /home/u.
  env.set("RAVESK_CONFIG_PATH", "");
  env.set("HOME", "/home//u/");
  EXPECT_EQ(DefaultPath().value(), "/home/u/.config/ravesk-dorl/config.json");

  env.set("RAVESK_CONFIG_PATH", nullptr);
  env.set("HOME", nullptr);
  // All three need the path first, so they fail with the same error. Its cause holds the inner
  // text without the "resolve home dir" prefix.
  for (const auto& r : {DefaultPath().error(), Load().error(), Save({}).error()}) {
    EXPECT_EQ(r.message(), "resolve home dir: $HOME is not defined");
    ASSERT_NE(r.cause(), nullptr);
    EXPECT_EQ(r.cause()->message(), "$HOME is not defined");
  }
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutAndLoadReadsItBack) {
  const Config cfg{"https://cp.example/a&b", "wss://agents.example/ws", "m1", "t<o>k",
                   "http://127.0.0.1:4317"};
  ASSERT_TRUE(Save(cfg));
  EXPECT_EQ(test::readFile(path_),
            "{\n"
            "  \"control_plane_url\": \"https://cp.example/a\\u0026b\",\n"
            "  \"agent_server_url\": \"wss://agents.example/ws\",\n"
            "  \"machine_id\": \"m1\",\n"
            "  \"token\": \"t\\u003co\\u003ek\",\n"
            "  \"local_agent_url\": \"http://127.0.0.1:4317\"\n"
            "}");
  EXPECT_EQ(test::fileMode(path_), 0600);
  EXPECT_EQ(test::fileMode(dir_.file("sub/dir")), 0755);
  EXPECT_EQ(Load().value(), cfg);

  // Empty values are still written.
  ASSERT_TRUE(Save({}));
  EXPECT_EQ(test::readFile(path_),
            "{\n  \"control_plane_url\": \"\",\n  \"agent_server_url\": \"\",\n  \"machine_id\": \"\",\n"
            "  \"token\": \"\",\n  \"local_agent_url\": \"\"\n}");
}

TEST_F(ConfigTest, LoadDecodingRules) {
  struct Case {
    std::string text;
    Config want;
  };
  // A bare null gives an empty configuration, keys match in any letter case, and unknown keys are
  // skipped. Of repeated keys the last one wins, but null leaves the field alone: a, then b, then
  // null gives b.
  const Case cases[] = {
      {"null", {}},
      {R"({"TOKEN":"t","Machine_ID":"m","extra":{"deep":[1,2]}})", {"", "", "m", "t", ""}},
      {R"({"token":"a","token":"b","token":null})", {"", "", "", "b", ""}},
      {" {\"local_agent_url\":\"http://x\"}\n\n", {"", "", "", "", "http://x"}},
  };
  ASSERT_TRUE(Save({}));  // creates the directory
  for (const auto& c : cases) {
    test::writeFile(path_, c.text);
    auto cfg = Load();
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful load.
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(*cfg, c.want) << c.text;
  }
}

TEST_F(ConfigTest, LoadErrors) {
  // Has to run before the first Save, while the file is still missing.
  EXPECT_EQ(Load().error().message(), "open " + path_ + ": no such file or directory");

  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike null, an empty file is an error. Offsets count bytes from 0, so in "{} {}" the second
  // object starts at 3. A byte order mark is not skipped and fails at offset 0.
  const Case cases[] = {
      {"", "decode cli config: unexpected EOF"},
      {R"({"token": 5})", "decode cli config: field \"token\": cannot decode a number into a string"},
      {"[]", "decode cli config: cannot decode an array into a configuration object"},
      {"{} {}", "decode cli config: invalid JSON at offset 3: text after the value"},
      {"\xEF\xBB\xBF{}", "decode cli config: invalid JSON at offset 0: syntax error"},
  };
  ASSERT_TRUE(Save({}));
  for (const auto& c : cases) {
    test::writeFile(path_, c.text);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), c.error);
  }

  ::mkdir(dir_.file("adir").c_str(), 0755);
  // A directory can be opened for reading and fails only at the read, so the message starts with
  // "read" and not "open".
  env_.set("RAVESK_CONFIG_PATH", dir_.file("adir").c_str());
  EXPECT_EQ(Load().error().message(), "read " + dir_.file("adir") + ": is a directory");
}

TEST_F(ConfigTest, SaveErrorsAndPermissions) {
  // A file where the directory should be.
  test::writeFile(dir_.file("blocker"), "x");
  env_.set("RAVESK_CONFIG_PATH", dir_.file("blocker/config.json").c_str());
  EXPECT_EQ(Save({}).error().message(),
            "create config dir: mkdir " + dir_.file("blocker") + ": not a directory");

  // An existing file readable by others is narrowed before the token is written; a private one keeps its
  // bits.
  env_.set("RAVESK_CONFIG_PATH", path_.c_str());
  ASSERT_TRUE(Save({}));
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Save({"", "", "", "secret", ""}));
  EXPECT_EQ(test::fileMode(path_), 0600);
  ::chmod(path_.c_str(), 0400);
  if (::geteuid() != 0) {  // root writes through the missing write bit
    // The file keeps mode 0400 and Save opens it for writing in place, hence the refusal;
    // replacing it by a rename would need write permission on the folder only.
    EXPECT_EQ(Save({}).error().message(), "write cli config: open " + path_ + ": permission denied");
  }
  // The new contents of a file with another key drop that key.
  ::chmod(path_.c_str(), 0600);
  test::writeFile(path_, R"({"token":"t","other":"x"})");
  // Load skips the unknown key, and Save writes only the fields it knows.
  ASSERT_TRUE(Save(Load().value()));
  EXPECT_EQ(test::readFile(path_).find("other"), std::string::npos);
}

}  // namespace
}  // namespace ravesk::config
