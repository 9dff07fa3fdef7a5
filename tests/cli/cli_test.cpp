// The executable's dispatch, usage texts, `init` and the fatal line, run as a real process.
#include <gtest/gtest.h>

#include <regex>

#include "cli/app.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace ravesk {
namespace {

using test::ProcessResult;
using test::TempDir;

// These texts are spelled out in full and compared with the whole of standard output, so a changed
// space or a missing final newline fails the tests.
const std::string kGeneral =
    "Usage:\n"
    "  ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>\n"
    "  ravesk-dorl expose <port> [--subdomain name] [--auth user:password | --auth-file path]\n"
    "  ravesk-dorl ls\n"
    "  ravesk-dorl stop [id|host|url]\n";
const std::string kInit =
    "Usage: ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>\n";
const std::string kExpose =
    "Usage: ravesk-dorl expose <port> [--subdomain name] [--auth user:password | --auth-file path]\n"
    "Without either option, RAVESK_AUTH=user:password in the environment sets the password.\n";
const std::string kLs = "Usage: ravesk-dorl ls\n";
const std::string kStop =
    "Usage: ravesk-dorl stop [id|host|url]\nIf exactly one tunnel exists, the identifier can be omitted.\n";

class Cli : public ::testing::Test {
 protected:
  // Both RAVESK_CONFIG_PATH and HOME point into the temporary directory, so a test neither reads
  // nor overwrites the configuration of whoever runs it.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), RAVESK_BIN);
    return test::runProcess(
        {args, {{"RAVESK_CONFIG_PATH", config()}, {"HOME", dir_.path()}}, dir_.path(), ""});
  }
  // The fixture does not create the cfg folder. init has to, which lets InitReportsSaveErrors put
  // a plain file in its place.
  std::string config() const { return dir_.file("cfg/config.json"); }
  // Relies on fileMode giving a negative number when the file does not exist.
  bool configExists() const { return test::fileMode(config()) >= 0; }
  // init runs first because it creates the folder; its output is then overwritten with the given
  // text. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void writeConfig(const std::string& text) {
    ASSERT_EQ(run({"init", "a", "b", "c", "d"}).exitCode, 0);
    test::writeFile(config(), text);
  }

  // The fatal line: local date and time, then the text, on standard error only.
  static void expectFatal(const ProcessResult& r, const std::string& text) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(r.err, stamp)) << r.err;
    // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space. The min
    // keeps substr from throwing when the output is shorter than that.
    EXPECT_EQ(r.err.substr(std::min<std::size_t>(20, r.err.size())), text + "\n");
  }

  TempDir dir_;
};

TEST_F(Cli, UsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // With a help word first, the second argument picks the text and later ones are ignored. Topics
  // match by exact case, and one without a text of its own, such as agent, gets the general usage.
  // Only the call without arguments exits with 1, and even then the text goes to standard output.
  const Case cases[] = {
      {{}, kGeneral, 1},
      {{"help"}, kGeneral, 0},
      {{"-h"}, kGeneral, 0},
      {{"--help", "expose"}, kExpose, 0},
      {{"help", "init"}, kInit, 0},
      {{"-h", "ls", "more"}, kLs, 0},
      {{"--help", "stop"}, kStop, 0},
      {{"help", "agent"}, kGeneral, 0},
      {{"help", "EXPOSE"}, kGeneral, 0},
      {{"help", "help"}, kGeneral, 0},
      {{"init", "--help"}, kInit, 0},
      {{"init", "-h", "a", "b", "c"}, kInit, 0},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const auto label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.exitCode, c.code) << label;
  }
  // One case, init -h a b c, has the four arguments init needs, so this shows that the help word
  // wins before anything is saved.
  EXPECT_FALSE(configExists());
}

TEST_F(Cli, Init) {
  // Three arguments are one too few. The check comes before the save, so no file appears.
  expectFatal(run({"init", "a", "b", "c"}),
              "usage: ravesk-dorl init <control-plane-url> <agent-server-url> <machine-id> <token>");
  EXPECT_FALSE(configExists());

  auto r = run({"init", "http://cp", "ws://as", "machine-7", "tok", "ignored"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "saved config for machine-7\n");
  EXPECT_EQ(r.err, "");
  const auto text = test::readFile(config());
  // One newline follows the opening brace and one follows each of the five fields, which makes
  // six; the closing brace ends the file without one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"local_agent_url\": \"http://127.0.0.1:4317\""), std::string::npos);
  EXPECT_EQ(test::fileMode(config()), 0600);

  // Running init again replaces the whole file, an edited local agent URL included.
  test::writeFile(config(), R"({"local_agent_url":"http://elsewhere:1"})");
  // Only the number of arguments is checked: four empty strings are accepted, and the message ends
  // right after its space.
  ASSERT_EQ(run({"init", "", "", "", ""}).out, "saved config for \n");
  EXPECT_NE(test::readFile(config()).find("http://127.0.0.1:4317"), std::string::npos);
}

TEST_F(Cli, InitReportsSaveErrors) {
  test::writeFile(dir_.file("cfg"), "a file in the way");
  expectFatal(run({"init", "a", "b", "c", "d"}),
              "create config dir: mkdir " + dir_.file("cfg") + ": not a directory");
}

TEST_F(Cli, CommandHelpNeedsALoadableConfiguration) {
  // After ls, expose, stop or agent a help word does not skip loading the configuration, unlike
  // init --help or a leading help word.
  expectFatal(run({"ls", "--help"}), "open " + config() + ": no such file or directory");
  expectFatal(run({"expose", "help"}), "open " + config() + ": no such file or directory");

  writeConfig("{\"token\": 5}");
  expectFatal(run({"stop", "-h"}),
              "decode cli config: field \"token\": cannot decode a number into a string");

  // An empty object is enough to load, since missing fields are no error. Unknown and empty
  // command names then get the general usage with exit code 0.
  writeConfig("{}");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ls", "--help"}, kLs},     {{"expose", "help"}, kExpose}, {{"stop", "-h"}, kStop},
      {{"bogus", "-h"}, kGeneral}, {{"", "help"}, kGeneral},
  };
  for (const auto& [args, out] : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(Cli, AgentNeedsAConfiguration) {
  expectFatal(run({"agent", "--help"}), "open " + config() + ": no such file or directory");
}

// Where the agent listens follows the configuration's local agent URL, on this machine only.
TEST(LocalAPIListen, FromTheLocalAgentURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "127.0.0.1:4317"},
      {"http://127.0.0.1:4317", "127.0.0.1:4317"},
      {"http://127.0.0.1:4318/", "127.0.0.1:4318"},
      {"http://localhost", "localhost:80"},
      {"http://[::1]:5000", "[::1]:5000"},
      {"http://192.168.1.2:4317",
       R"(local_agent_url "http://192.168.1.2:4317": the agent listens on a loopback address only)"},
      {"http://0.0.0.0:4317",
       R"(local_agent_url "http://0.0.0.0:4317": the agent listens on a loopback address only)"},
      {"https://127.0.0.1:4317", R"(local_agent_url "https://127.0.0.1:4317": not an http:// URL)"},
      {"127.0.0.1:4317", R"(local_agent_url "127.0.0.1:4317": not an http:// URL)"},
      {"http://127.0.0.1:0", R"(local_agent_url "http://127.0.0.1:0": not a port from 1 to 65535)"},
      {"http://127.0.0.1:70000", R"(local_agent_url "http://127.0.0.1:70000": not a port from 1 to 65535)"},
  };
  for (const auto& [url, want] : cases) {
    const auto got = cli::localAPIListen(url);
    EXPECT_EQ(got ? *got : got.error().message(), want) << url;
  }
}

}  // namespace
}  // namespace ravesk
