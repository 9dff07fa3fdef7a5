/*
 * Checks how machine IDs and tokens are taken in: parsed from text, read from a file that only its
 * owner may use, and joined with those of the command line. parseMachinesFile gets bare text and
 * the name to put before line numbers, so its rules are tested without a disk. readMachinesFile
 * gets real paths, with the mode or ACL set just before the call. mergeMachines gets two ready
 * lists, and refusals are matched by their message.
 */
#include "devserver/state/machines_file.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "support/matchers.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver {
namespace {

using test::FailsWith;
using test::Succeeds;

TEST(MachinesFileTest, LinesCommentsAndBlanks) {
  // Blanks and tabs, single or repeated, separate the two fields and may surround them, and a CRLF
  // ending leaves no \r in the token. The colon in tok:b is no separator, and an indented # still
  // makes its line a comment, so carol is not a machine.
  const auto r =
      parseMachinesFile("# the team\n\n  alice  tok-a\nbob\ttok:b  \r\n   # gone: carol tok-c\n", "f");
  ASSERT_THAT(r, Succeeds());
  EXPECT_EQ(*r, (std::vector<Machine>{{"alice", "tok-a"}, {"bob", "tok:b"}}));
  // Text without machines is valid and not an error.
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
  // Apart from 0644 and 0660, each mode adds a single read or write bit for the group or for
  // others, so a check that forgot one of the four bits would fail here.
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
  // The owner's write bit is not required: a read-only 0400 file is accepted too.
  for (const unsigned mode : {0600u, 0400u}) {
    ravesk::test::writeFile(path, "alice tok-a\n", mode);
    const auto r = readMachinesFile(path);
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(*r, (std::vector<Machine>{{"alice", "tok-a"}}));
  }
  EXPECT_THAT(readMachinesFile(dir.file("none")),
              FailsWith("machines file " + dir.file("none") + ": No such file or directory"));
  // On Linux a directory can be opened for reading, so the file type needs a check of its own.
  EXPECT_THAT(readMachinesFile(dir.path()),
              FailsWith("machines file " + dir.path() + ": not a regular file"));
  // The file's line numbers come with its path.
  ravesk::test::writeFile(path, "ok tok\nbroken\n", 0600);
  EXPECT_THAT(readMachinesFile(path), FailsWith("machines file " + path + ":2: expected \"ID TOKEN\""));
}

// An access ACL such as systemd gives a credential: root owns the file, and a named entry lets the
// service's user read it.
std::string acl(std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  // The length is given because the literal holds NULs: without it the string would end after the
  // first byte. These four bytes are the attribute's version, 2, in little-endian order.
  std::string out("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    // An entry takes eight bytes: tag in the low half and permissions in the high half of one
    // word, then the ID. {2, 4, 1000} becomes 02 00 04 00 e8 03 00 00.
    for (const std::uint32_t v : {std::uint32_t{tag} | std::uint32_t{perm} << 16, id}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }
  }
  return out;
}

TEST(MachinesFileTest, AccessACLs) {
  ravesk::test::TempDir dir;
  const auto path = dir.file("machines");
  // The kernel's tag values for ACL entries. Entries that name no user or group carry kNone as
  // their ID.
  constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;
  constexpr std::uint32_t kNone = 0xffffffff;
  const std::uint32_t me = ::geteuid(), someone = ::geteuid() + 1;
  struct Case {
    std::string name;
    std::string acl;
    bool accepted;
  };
  // Linux wants the entries in this order, and a mask as soon as one names a user or group. The
  // mask limits named entries: 6 & 0 leaves someone else nothing, so that file is accepted, while
  // 2 & 6 leaves the named group write access, so that one is refused.
  const std::vector<Case> cases = {
      {"named entry for this process's user",
       acl({{kUserObj, 6, kNone},
            {kUser, 4, me},
            {kGroupObj, 0, kNone},
            {kMask, 4, kNone},
            {kOther, 0, kNone}}),
       true},
      {"named entry for someone else",
       acl({{kUserObj, 6, kNone},
            {kUser, 4, someone},
            {kGroupObj, 0, kNone},
            {kMask, 4, kNone},
            {kOther, 0, kNone}}),
       false},
      {"someone else masked out",
       acl({{kUserObj, 6, kNone},
            {kUser, 6, someone},
            {kGroupObj, 0, kNone},
            {kMask, 0, kNone},
            {kOther, 0, kNone}}),
       true},
      {"a named group",
       acl({{kUserObj, 6, kNone},
            {kGroupObj, 0, kNone},
            {kGroup, 2, 0},
            {kMask, 6, kNone},
            {kOther, 0, kNone}}),
       false},
  };
  for (const auto& c : cases) {
    ravesk::test::writeFile(path, "alice tok-a\n", 0600);
    // Setting the ACL also copies its mask into the mode's group bits, so the first case's file
    // shows 0640 and must be accepted all the same. Flags of 0 create or replace the attribute, so
    // no entry of the case before remains.
    if (::setxattr(path.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0) {
      GTEST_SKIP() << "no access ACLs here: " << std::strerror(errno);
    }
    const auto r = readMachinesFile(path);
    if (c.accepted) {
      EXPECT_THAT(r, Succeeds()) << c.name;
    } else {
      EXPECT_THAT(
          r, FailsWith("machines file " + path +
                       ": its access ACL lets others than its owner read or write it: it holds tokens, so "
                       "nobody but its owner may read or write it (chmod 600 " +
                       path + ")"))
          << c.name;
    }
  }
}

TEST(MachinesFileTest, CommandLineAndFileMustNotShareIDsOrTokens) {
  // Command-line machines come first in the merged list, then those of the file in their order.
  const std::vector<Machine> fixed{{"cli", "tok-cli"}};
  const auto merged = mergeMachines(fixed, {{"alice", "tok-a"}});
  ASSERT_THAT(merged, Succeeds());
  EXPECT_EQ(*merged, (std::vector<Machine>{{"cli", "tok-cli"}, {"alice", "tok-a"}}));
  // A repeated ID is refused even with a different token; neither source overrides the other.
  EXPECT_THAT(mergeMachines(fixed, {{"cli", "other"}}),
              FailsWith("machine ID \"cli\" is given by --machine and in the machines file"));
  EXPECT_THAT(mergeMachines(fixed, {{"alice", "tok-cli"}}),
              FailsWith("machine \"alice\" of the machines file has the token of --machine cli"));
}

}  // namespace
}  // namespace ravesk::devserver
