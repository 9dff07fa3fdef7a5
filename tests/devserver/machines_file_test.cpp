#include "devserver/machines_file.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver {
namespace {

using test::FailsWith;
using test::Succeeds;

TEST(MachinesFileTest, LinesCommentsAndBlanks) {
  const auto r =
      parseMachinesFile("# the team\n\n  alice  tok-a\nbob\ttok:b  \r\n   # gone: carol tok-c\n", "f");
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(*r, (std::vector<Machine>{{"alice", "tok-a"}, {"bob", "tok:b"}}));
  EXPECT_THAT(parseMachinesFile("", "f"), Succeeds());
}

TEST(MachinesFileTest, BadLinesNameTheLineAndNeverTheToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice\n", "f:1: expected \"ID TOKEN\""},
      {"\nalice tok extra\n", "f:2: expected \"ID TOKEN\", the token printable ASCII without blanks"},
      {"alice t\x01k\n", "f:1: expected \"ID TOKEN\", the token printable ASCII without blanks"},
      {"al\xc3\xa9 tok\n", "f:1: the machine ID must be printable ASCII without blanks"},
      {"a tok1\n#\na tok2\n", "f:3: machine ID \"a\" given twice"},
      {"a secret\nb secret\n", "f:2: this token is also another machine's"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_THAT(parseMachinesFile(text, "f"), FailsWith(message)) << text;
}

TEST(MachinesFileTest, RefusedUnlessOnlyItsOwnerMayUseIt) {
  ravesk::test::TempDir dir;
  const auto path = dir.file("machines");
  for (const unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0660u}) {
    ravesk::test::writeFile(path, "alice tok-a\n", mode);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_THAT(
        readMachinesFile(path),
        FailsWith("machines file " + path + ": permissions " + octal +
                  " are too open: it holds tokens, so nobody but its owner may read or write it (chmod "
                  "600 " +
                  path + ")"));
  }
  for (const unsigned mode : {0600u, 0400u}) {
    ravesk::test::writeFile(path, "alice tok-a\n", mode);
    const auto r = readMachinesFile(path);
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(*r, (std::vector<Machine>{{"alice", "tok-a"}}));
  }
  EXPECT_THAT(readMachinesFile(dir.file("none")),
              FailsWith("machines file " + dir.file("none") + ": No such file or directory"));
  EXPECT_THAT(readMachinesFile(dir.path()),
              FailsWith("machines file " + dir.path() + ": not a regular file"));
  // The file's line numbers come with its path.
  ravesk::test::writeFile(path, "ok tok\nbroken\n", 0600);
  EXPECT_THAT(readMachinesFile(path), FailsWith("machines file " + path + ":2: expected \"ID TOKEN\""));
}

TEST(MachinesFileTest, CommandLineAndFileMustNotShareIDsOrTokens) {
  const std::vector<Machine> fixed{{"cli", "tok-cli"}};
  const auto merged = mergeMachines(fixed, {{"alice", "tok-a"}});
  ASSERT_THAT(merged, Succeeds());
  EXPECT_EQ(*merged, (std::vector<Machine>{{"cli", "tok-cli"}, {"alice", "tok-a"}}));
  EXPECT_THAT(mergeMachines(fixed, {{"cli", "other"}}),
              FailsWith("machine ID \"cli\" is given by --machine and in the machines file"));
  EXPECT_THAT(mergeMachines(fixed, {{"alice", "tok-cli"}}),
              FailsWith("machine \"alice\" of the machines file has the token of --machine cli"));
}

}  // namespace
}  // namespace ravesk::devserver
