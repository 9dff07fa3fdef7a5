#include "embeddedagent/basic_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "embeddedagent/password_file.hpp"
#include "embeddedagent/targets.hpp"
#include "support/tempdir.hpp"

namespace ravesk::embeddedagent {
namespace {

PasswordDigest digestOf(std::string_view credential) {
  auto d = digestPassword(credential);
  EXPECT_TRUE(d);
  return d ? *d : PasswordDigest{};
}

TEST(BasicAuth, OnlyTheExactCredentialPasses) {
  const std::string cred = "alice:pa:ss";
  const auto digest = digestOf(cred);
  const auto basic = [](std::string_view s) { return "Basic " + base64::encode(s); };
  struct Case {
    protocol::HeaderMap headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Authorization", {basic(cred)}}}, true},
      {{{"authorization", {"  bAsIc   " + base64::encode(cred) + " "}}}, true},
      {{}, false},
      {{{"Authorization", {""}}}, false},
      {{{"Authorization", {"Basic"}}}, false},
      {{{"Authorization", {basic("alice:pa:s")}}}, false},
      {{{"Authorization", {basic("alice:pa:sss")}}}, false},
      {{{"Authorization", {basic("Alice:pa:ss")}}}, false},
      {{{"Authorization", {"Bearer " + base64::encode(cred)}}}, false},
      {{{"Authorization", {"Basic not*base64"}}}, false},
      // Two credentials: which one a proxy or app would read is unclear, so neither counts.
      {{{"Authorization", {basic(cred), basic(cred)}}}, false},
      {{{"Authorization", {basic(cred)}}, {"authorization", {basic("x:y")}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basicAuthorized(c.headers, digest), c.want) << ::testing::PrintToString(c.headers);
  }
}

// Each digest has a salt of its own: equal passwords do not give equal digests, and neither holds
// the password.
TEST(BasicAuth, DigestsAreSaltedAndHoldNoPassword) {
  const auto a = digestOf("u:secret"), b = digestOf("u:secret");
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.sha256, b.sha256);
  EXPECT_EQ(a.sha256.size(), 32u);
  EXPECT_TRUE(passwordMatches(a, "u:secret") && passwordMatches(b, "u:secret"));
  EXPECT_FALSE(passwordMatches(a, "u:secreT"));
  EXPECT_FALSE(passwordMatches(PasswordDigest{}, "u:secret"));
  EXPECT_EQ(PasswordFile::encode({{"h", a}}).find("secret"), std::string::npos);
}

TEST(BasicAuth, ChallengeNamesTheHostQuoted) {
  const auto r = unauthorizedAnswer("req_1", "a\"b\\c\n.example");
  EXPECT_EQ(r.RequestID, "req_1");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Headers.at("WWW-Authenticate"),
            std::vector<std::string>{R"(Basic realm="a\"b\\c.example", charset="UTF-8")"});
}

// A password comes and goes with local registrations only: the service taking a host away and
// giving it back does not open it.
TEST(BasicAuth, PasswordFollowsLocalRegistrations) {
  targets t;
  const auto up = digestOf("u:p");
  t.registerLocal("h", "http://127.0.0.1:1/", up);
  EXPECT_EQ(t.get("h"), "http://127.0.0.1:1");
  EXPECT_EQ(t.credential("h"), up);
  t.del("h");
  t.set("h", "http://127.0.0.1:1");
  EXPECT_EQ(t.credential("h"), up);
  t.registerLocal("h", "http://127.0.0.1:2", std::nullopt);
  EXPECT_EQ(t.credential("h"), std::nullopt);
  t.registerLocal("h", "http://127.0.0.1:2", digestOf("v:q"));
  t.unregisterLocal("h");
  EXPECT_EQ(t.get("h"), std::nullopt);
  EXPECT_EQ(t.credential("h"), std::nullopt);
}

// Kept passwords apply to hosts the service hands a new agent, but not over what was registered
// locally since; when they could not be read, only hosts registered since are served.
TEST(BasicAuth, KeptPasswordsAndUnknownOnes) {
  const auto kept = digestOf("k:k"), local = digestOf("l:l");
  targets t;
  t.registerLocal("local", "http://127.0.0.1:1", local);
  t.registerLocal("opened", "http://127.0.0.1:1", std::nullopt);
  t.restorePasswords({{"kept", kept}, {"local", kept}, {"opened", kept}});
  EXPECT_EQ(t.guard("kept").password, kept);
  EXPECT_EQ(t.guard("local").password, local);
  EXPECT_EQ(t.guard("opened").password, std::nullopt);
  EXPECT_FALSE(t.guard("other").refused);

  targets unknown;
  unknown.registerLocal("opened", "http://127.0.0.1:1", std::nullopt);
  unknown.refuseUnknown();
  unknown.set("handed", "http://127.0.0.1:1");
  EXPECT_TRUE(unknown.guard("handed").refused);
  EXPECT_FALSE(unknown.guard("opened").refused);
  unknown.registerLocal("handed", "http://127.0.0.1:1", local);
  EXPECT_FALSE(unknown.guard("handed").refused);
  EXPECT_EQ(unknown.guard("handed").password, local);
  EXPECT_EQ(passwordUnknownAnswer("r").Status, 503);
}

// The file: written whole with mode 0600, read back as written; a damaged one is an error naming
// it, and is never written over.
TEST(PasswordFileTest, KeepsDigestsAndRefusesToWriteOverADamagedFile) {
  test::TempDir dir;
  const auto path = dir.file("tunnel-passwords");
  PasswordFile file(path);
  ASSERT_TRUE(file.load());  // none yet
  const auto a = digestOf("a:a"), b = digestOf("b:b");
  ASSERT_TRUE(file.put("a.example", a));
  ASSERT_TRUE(file.put("odd host%\xc3\xbc", b));
  ASSERT_TRUE(file.put("", b));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PasswordFile again(path);
  const auto read = again.load();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (PasswordEntries{{"a.example", a}, {"odd host%\xc3\xbc", b}, {"", b}}));
  ASSERT_TRUE(again.erase("a.example"));
  EXPECT_EQ(PasswordFile(path).load()->count("a.example"), 0u);

  const std::string salt(32, '0'), digest(64, '0');
  const std::string damagedTexts[] = {"a.example 00 11\n", "h " + std::string(32, 'z') + " " + digest + "\n",
                                      "# no end of line", "h%4 " + salt + " " + digest + "\n"};
  for (const auto& damaged : damagedTexts) {
    test::writeFile(path, damaged);
    PasswordFile bad(path);
    const auto st2 = bad.load();
    ASSERT_FALSE(st2) << damaged;
    EXPECT_NE(st2.error().message().find(path), std::string::npos) << st2.error().message();
    EXPECT_FALSE(bad.put("a.example", a));
    EXPECT_EQ(test::readFile(path), damaged);
  }
}

}  // namespace
}  // namespace ravesk::embeddedagent
