/*
 * Exercises the SQLite state file and the `Registry` that writes through to it. The store tests
 * open a file in a fresh temporary folder, change it, close it by letting the store go out of
 * scope, then reopen it and compare what comes back; raw SQLite helpers stand in for another
 * program that reads or alters the file. The registry tests attach a store with `keepIn`, before
 * or after the first changes, and check that memory and store agree, also when the store refuses a
 * write.
 */
#include "devserver/state/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "devserver/sessions/control_plane.hpp"
#include "support/matchers.hpp"
#include "support/tempdir.hpp"

namespace ravesk::devserver {
namespace {

using test::FailsWith;
using test::Succeeds;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The same arguments give an equal value, so tests can compare loaded rows with a fresh call. The
// machine is "m1" throughout, and `name` also makes the host, the URL and the last field: "app"
// gives "app.localhost:7070".
StoredTunnel tunnel(const std::string& id, const std::string& name, std::int64_t port = 8080) {
  return {id, "m1", name, name + ".localhost:7070", "http://" + name + ".localhost:7070", port, name};
}

// Runs `sql` against the database at `path` as another program would.
void sqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // An ASSERT leaves only the function it stands in, which must return void; a caller goes on
  // after a failed open here.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // `sqlite3_exec` runs several statements separated by semicolons, which callers use to change a
  // table and the schema version in one call.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns the first column of the first row as text, or an empty string if the statement cannot be
// prepared or yields no row, so a failed query shows up as a failed comparison.
std::string queryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    // Copied here because SQLite's text pointer is no longer valid once the statement is
    // finalized.
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  // Finalize comes before close: `sqlite3_close` refuses to close a connection that still has
  // statements.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST(StateFile, KeepsTunnelsAcrossOpeningsInTheirOrder) {
  TempDir dir;
  const auto path = dir.file("state.db");
  {
    // The inner block ends the store's life before the file is opened again; a second opening
    // while this one lives would be refused.
    auto store = openStateFile(path);
    ASSERT_THAT(store, Succeeds());
    ASSERT_THAT((*store)->load(), Succeeds());
    EXPECT_TRUE((*store)->load()->empty());
    // The names are not in alphabetical order, so a load sorted by name would put "mid" before
    // "zeta" and fail the comparison below. Port 3000 differs from the default 8080 to show that
    // the port is kept too.
    for (const auto& t : {tunnel("tun_1", "zeta", 3000), tunnel("tun_2", "alpha"), tunnel("tun_3", "mid")}) {
      ASSERT_THAT((*store)->add(t), Succeeds());
    }
    ASSERT_THAT((*store)->remove("tun_2"), Succeeds());
    // Removing an ID that is not there succeeds and changes nothing.
    ASSERT_THAT((*store)->remove("tun_unknown"), Succeeds());
    // Adding an ID twice is refused rather than keeping two tunnels under one ID.
    EXPECT_THAT((*store)->add(tunnel("tun_1", "other")), Not(Succeeds()));
  }
  auto again = openStateFile(path);
  ASSERT_THAT(again, Succeeds());
  auto loaded = (*again)->load();
  ASSERT_THAT(loaded, Succeeds());
  // tun_1 is still "zeta" on port 3000, so the refused second add did not overwrite the row.
  EXPECT_EQ(*loaded, (std::vector{tunnel("tun_1", "zeta", 3000), tunnel("tun_3", "mid")}));
  EXPECT_EQ(queryText(path, "PRAGMA journal_mode"), "wal");
}

TEST(StateFile, AMissingFolderIsMadeForItsUserOnly) {
  TempDir dir;
  // Two folder levels are missing, and opening has to make both.
  const auto path = dir.file("state/ravesk/state.db");
  ASSERT_THAT(openStateFile(path), Succeeds());
  EXPECT_EQ(std::filesystem::status(dir.file("state/ravesk")).permissions(),
            std::filesystem::perms::owner_all);
  // A plain file stands where a folder is needed, so the folder cannot be made.
  test::writeFile(dir.file("plain"), "a file, not a folder");
  const auto refused = openStateFile(dir.file("plain/state.db"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("cannot create its folder"));
}

TEST(StateFile, OneServiceAtATime) {
  TempDir dir;
  auto first = openStateFile(dir.file("state.db"));
  ASSERT_THAT(first, Succeeds());
  EXPECT_THAT(openStateFile(dir.file("state.db")), FailsWith("in use by another running service"));
  // Destroys the store itself, not just the result around it; the file is held for as long as the
  // store lives.
  first->reset();
  EXPECT_THAT(openStateFile(dir.file("state.db")), Succeeds());
}

// Files that are not a state file of this version are refused, saying why, and left as they were.
TEST(StateFile, RefusesWhatItDidNotWriteAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
  };
  // Makes a genuine state file, then stamps another schema version on it if asked. The store is
  // closed first, so the stamp is made on a file no service holds.
  const auto ours = [](const std::string& path, int version) {
    {
      auto store = openStateFile(path);
      ASSERT_THAT(store, Succeeds());
      ASSERT_THAT((*store)->add(tunnel("tun_1", "app")), Succeeds());
    }
    if (version != kStateSchemaVersion) sqlite(path, "PRAGMA user_version=" + std::to_string(version));
  };
  // The expected texts spell out versions 3 and 2, so they must change together with
  // `kStateSchemaVersion`.
  const Case cases[] = {
      {"not a database", [](const std::string& p) { test::writeFile(p, std::string(8192, 'x')); },
       "not an SQLite database of this service: file is not a database"},
      {"another program's database",
       [](const std::string& p) {
         sqlite(p, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
       },
       "not a state file of this service (another program's database)"},
      {"a newer schema", [&](const std::string& p) { ours(p, kStateSchemaVersion + 1); },
       "schema version 3 (written by a newer version); this version reads version 2"},
      {"damaged pages",
       [&](const std::string& p) {
         ours(p, kStateSchemaVersion);
         auto bytes = test::readFile(p);
         // Makes sure the bytes overwritten next lie inside the file. The first 4096 bytes stay
         // intact, so the header and the schema version still look right and only a look at the
         // content finds the damage.
         ASSERT_GT(bytes.size(), 8192u);
         for (std::size_t i = 4096; i < 4096 + 64; ++i) bytes[i] = '\xff';  // the tunnels table's page
         test::writeFile(p, bytes);
       },
       "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("state.db");
    c.make(path);
    // Taken before the attempt, so the last check proves that a refused opening wrote nothing,
    // byte for byte.
    const auto before = test::readFile(path);
    auto store = openStateFile(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_THAT(store.error().message(), HasSubstr(c.error));
    EXPECT_EQ(test::readFile(path), before);
  }
}

// A store whose writes fail, as on a full disk.
struct BrokenStore final : Store {
  // Loading succeeds with an empty list, here and for revocations; only the calls that would write
  // fail.
  Result<std::vector<StoredTunnel>> load() override { return std::vector<StoredTunnel>{}; }
  Result<void> add(const StoredTunnel&) override { return fail("disk full"); }
  Result<void> remove(std::string_view) override { return fail("disk full"); }
  Result<void> checkpoint() override { return fail("disk full"); }
  Result<std::string> backup() override { return fail("disk full"); }
  Result<std::vector<StoredRevocation>> loadRevocations() override { return std::vector<StoredRevocation>{}; }
  Result<void> revoke(const StoredRevocation&) override { return fail("disk full"); }
  Result<void> unrevoke(std::string_view) override { return fail("disk full"); }
};

TEST(StateFile, KeepsRevocationsByTokenDigestAndUpgradesAnOlderFile) {
  TempDir dir;
  const auto path = dir.file("state.db");
  {
    auto store = openStateFile(path);
    ASSERT_THAT(store, Succeeds());
    ASSERT_THAT((*store)->add(tunnel("tun_1", "app")), Succeeds());
  }
  // As the previous version left it: tunnels only.
  sqlite(path, "DROP TABLE revocations; PRAGMA user_version=1");
  {
    auto store = openStateFile(path);
    ASSERT_THAT(store, Succeeds());
    EXPECT_EQ(*(*store)->load(), std::vector{tunnel("tun_1", "app")});
    // Opening alone raised the version, before any revocation was written.
    EXPECT_EQ(queryText(path, "PRAGMA user_version"), std::to_string(kStateSchemaVersion));
    ASSERT_THAT((*store)->revoke({"m1", tokenDigest("old")}), Succeeds());
    ASSERT_THAT((*store)->revoke({"m2", tokenDigest("tok2")}), Succeeds());
    ASSERT_THAT((*store)->revoke({"m1", tokenDigest("tok1")}), Succeeds());  // replaces m1's
    ASSERT_THAT((*store)->unrevoke("m2"), Succeeds());
    ASSERT_THAT((*store)->unrevoke("nobody"), Succeeds());
  }
  auto store = openStateFile(path);
  ASSERT_THAT(store, Succeeds());
  // Of the three revocations only m1's second is left: it replaced the one for "old", and m2's was
  // lifted.
  EXPECT_EQ(*(*store)->loadRevocations(), (std::vector<StoredRevocation>{{"m1", tokenDigest("tok1")}}));
  // The token itself is never written.
  EXPECT_EQ(test::readFile(path).find("tok1"), std::string::npos);
  // The well-known SHA-256 test value for "abc", in lowercase hex. A different digest would no
  // longer match the revocations already kept in files.
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A revocation outlives the process while the machine keeps its token; a new token, or unrevoke,
// lets the machine in again and clears the kept revocation.
TEST(StateFile, ARevocationLastsUntilTheTokenChangesOrItIsLifted) {
  // Plays the part of the file between two runs, so it is declared outside the blocks and outlives
  // both registries, which get only a plain pointer.
  auto store = memoryStore();
  {
    Registry registry({{"m1", "tok1"}, {"m2", "tok2"}}, "localhost", 7070);
    registry.keepIn(store.get());
    ASSERT_THAT(registry.revoke("m1"), Succeeds());
    ASSERT_THAT(registry.revoke("m2"), Succeeds());
  }
  {
    Registry restarted({{"m1", "tok1"}, {"m2", "tok2-new"}}, "localhost", 7070);
    restarted.keepIn(store.get());
    // Only m1 is restored: its token still has the kept digest, while "tok2-new" does not match
    // the one kept for "tok2".
    EXPECT_EQ(restarted.restoreRevocations(*store->loadRevocations()), std::vector<std::string>{"m1"});
    EXPECT_FALSE(restarted.authenticate("m1", "tok1"));
    EXPECT_TRUE(restarted.authenticate("m2", "tok2-new"));
    EXPECT_EQ(*store->loadRevocations(), (std::vector<StoredRevocation>{{"m1", tokenDigest("tok1")}}));
    EXPECT_EQ(restarted.unrevoke("m1"), true);
    // The second call finds nothing to lift and says so with false, not with an error.
    EXPECT_EQ(restarted.unrevoke("m1"), false);
    EXPECT_TRUE(restarted.authenticate("m1", "tok1"));
    EXPECT_TRUE(store->loadRevocations()->empty());
  }
  // A revocation that cannot be kept is not made.
  Registry registry({{"m1", "tok1"}}, "localhost", 7070);
  BrokenStore broken;
  registry.keepIn(&broken);
  EXPECT_THAT(registry.revoke("m1"), FailsWith("disk full"));
  EXPECT_TRUE(registry.authenticate("m1", "tok1"));
}

TEST(StateFile, ATunnelThatCannotBeKeptIsNeitherCreatedNorDeleted) {
  Registry registry({{"m1", "tok1"}}, "localhost", 7070);
  // Created before the failing store is attached, so there is a tunnel to try to delete later.
  auto created =
      handleApi(registry, {"POST", "/v1/tunnels", "Bearer tok1",
                           R"({"machine_id":"m1","local_port":8080,"requested_subdomain":"app"})"});
  ASSERT_EQ(created.status, 201);
  const auto id = registry.byHost("app.localhost:7070")->id;

  BrokenStore broken;
  registry.keepIn(&broken);
  auto refused =
      handleApi(registry, {"POST", "/v1/tunnels", "Bearer tok1",
                           R"({"machine_id":"m1","local_port":8080,"requested_subdomain":"two"})"});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"could not save the tunnel: disk full"})");
  EXPECT_EQ(registry.byHost("two.localhost:7070"), nullptr);

  auto kept = handleApi(registry, {"DELETE", "/v1/tunnels/" + id, "Bearer tok1", ""});
  EXPECT_EQ(kept.status, 500);
  // The failed delete leaves the tunnel registered, just as the failed create above left no trace
  // of "two".
  EXPECT_NE(registry.byId(id), nullptr);
}

TEST(StateFile, AReclaimedTunnelKeepsItsNewPort) {
  TempDir dir;
  const auto path = dir.file("state.db");
  auto store = openStateFile(path);
  ASSERT_THAT(store, Succeeds());
  Registry registry({{"m1", "tok1"}}, "localhost", 7070);
  registry.keepIn(store->get());
  const auto body = [](int port) {
    return R"({"machine_id":"m1","local_port":)" + std::to_string(port) + R"(,"requested_subdomain":"app"})";
  };
  ASSERT_EQ(handleApi(registry, {"POST", "/v1/tunnels", "Bearer tok1", body(3000)}).status, 201);
  // The same machine asks for the same name again: 200 instead of 201, as the existing tunnel is
  // taken up with port 4000 and its one row is updated.
  ASSERT_EQ(handleApi(registry, {"POST", "/v1/tunnels", "Bearer tok1", body(4000)}).status, 200);
  auto loaded = (*store)->load();
  ASSERT_THAT(loaded, Succeeds());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().localPort, 4000);
  EXPECT_EQ(loaded->front().id, registry.byHost("app.localhost:7070")->id);
}

TEST(StateFile, RestoredTunnelsKeepTheirNameUnderThisRunsDomainAndPort) {
  // Domain and port differ from the stored "app.localhost:7070", so the host and URL checked below
  // can only have been rebuilt from the name.
  Registry registry({{"m1", "tok1"}}, "example.test", 8000);
  const auto* t = registry.restore(tunnel("tun_1", "app", 3000));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, "tun_1");
  EXPECT_EQ(t->host, "app.example.test:8000");
  EXPECT_EQ(t->url, "http://app.example.test:8000");
  EXPECT_EQ(t->target(), "http://127.0.0.1:3000");
  EXPECT_EQ(t->status(), "offline");
  EXPECT_EQ(registry.restore(tunnel("tun_2", "app")), nullptr);          // the name is taken
  EXPECT_EQ(registry.restore(tunnel("tun_1", "other")), nullptr);        // the ID is taken
  EXPECT_EQ(registry.restore(tunnel("tun_3", "not_a.label")), nullptr);  // edited by hand, say
}

}  // namespace
}  // namespace ravesk::devserver
