/*
 * Keeps tunnels and revocations behind the `Store` interface, either in two vectors or in an
 * SQLite file, and computes the token digests that revocations are stored with. `openStateFile`
 * makes the folder, then `SQLiteStore::open` locks the file, checks that it may be used, creates
 * or upgrades the schema and prepares the statements that the other methods reuse. Those methods
 * share one connection opened without SQLite's own mutexes, so calls must not overlap. Each change
 * goes through `step` and is committed on its own before the method returns.
 */
#include "devserver/state/store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace ravesk::devserver {

namespace {

// Mirrors the database store in two vectors: insertion order stands in for the `seq` column, and
// both loads hand out copies, so a caller can't change what is kept.
class MemoryStore final : public Store {
 public:
  Result<std::vector<StoredTunnel>> load() override { return tunnels_; }
  Result<void> add(const StoredTunnel& t) override {
    tunnels_.push_back(t);
    return {};
  }
  Result<void> remove(std::string_view id) override {
    std::erase_if(tunnels_, [&](const StoredTunnel& t) { return t.id == id; });
    return {};
  }
  Result<void> checkpoint() override { return {}; }
  Result<std::string> backup() override {
    return fail("the service keeps its tunnels in memory only (no --state file)");
  }
  Result<std::vector<StoredRevocation>> loadRevocations() override { return revocations_; }
  // Dropping the earlier entry first keeps at most one per machine and moves a repeated revocation
  // to the end, the same order the database gives.
  Result<void> revoke(const StoredRevocation& r) override {
    (void)unrevoke(r.machineId);
    revocations_.push_back(r);
    return {};
  }
  Result<void> unrevoke(std::string_view machineId) override {
    std::erase_if(revocations_, [&](const StoredRevocation& r) { return r.machineId == machineId; });
    return {};
  }

 private:
  std::vector<StoredTunnel> tunnels_;
  std::vector<StoredRevocation> revocations_;
};

// Marks the database as ours in its header ("RvDs"), so that another program's SQLite file is told
// apart from an old or new version of our own.
constexpr int kApplicationId = 0x52764473;

// `seq` is an alias of SQLite's rowid, so an insert that leaves it out gets one more than the
// largest in the table; sorting by it gives the order of creation.
constexpr const char* kSchema = R"(
CREATE TABLE tunnels (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  machine_id TEXT NOT NULL,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  url TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  requested_subdomain TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)";

// Added in schema version 2; a file of version 1 gets it when it is opened.
constexpr const char* kRevocations = R"(
CREATE TABLE revocations (
  seq INTEGER PRIMARY KEY,
  machine_id TEXT NOT NULL UNIQUE,
  token_sha256 TEXT NOT NULL,
  revoked_at INTEGER NOT NULL
);)";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Owns the connection, its prepared statements and the descriptor that holds the lock. `open` must
// have succeeded before any other method is called; after a failed `open` only destruction is
// valid, and it copes with members that were never set.
class SQLiteStore final : public Store {
 public:
  ~SQLiteStore() override {
    // `sqlite3_close` refuses to close a connection that still has unfinalized statements, and the
    // members themselves are destroyed only after this body, so they are released by hand first.
    insert_.reset();
    delete_.reset();
    select_.reset();
    revoke_.reset();
    unrevoke_.reset();
    selectRevoked_.reset();
    // The last connection to close folds the write-ahead log back into the file and removes it.
    if (db_ != nullptr) sqlite3_close(db_);
    // Only now: closing any descriptor of the file would drop SQLite's own locks on it.
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  Result<void> open(const std::string& path) {
    // Creates a missing file with access for its owner only. SQLite is then opened without its
    // create flag and takes the zero-byte file as an empty database.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return fail(std::strerror(errno));
    // Two services on one state file would each hand out names the other does not know of.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail("in use by another running service");
      return fail(std::string("lock: ") + std::strerror(errno));
    }
    // Even a failed open can leave a handle in `db_`; it supplies the message here and the
    // destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      return fail(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    }
    // Waits up to 5000 ms for a database lock held by another connection instead of failing at
    // once; the `flock` above only stops programs that take it too.
    sqlite3_busy_timeout(db_, 5000);

    // Everything up to the schema check only reads, so a file that is refused stays as it was.
    auto appId = intPragma("application_id");
    // SQLite reads the file lazily, so a file that is no database at all is first noticed by this
    // query, not by the open above.
    if (!appId) return fail("not an SQLite database of this service", std::move(appId.error()));
    auto version = intPragma("user_version");
    if (!version) return fail(std::move(version.error()));
    auto objects = queryInt("SELECT count(*) FROM sqlite_schema");
    if (!objects) return fail("not an SQLite database of this service", std::move(objects.error()));
    // All three must be zero: a database of another program that never set an application ID has 0
    // and 0 too, but its tables make the count nonzero, and the ID check below then refuses it.
    const bool fresh = *appId == 0 && *version == 0 && *objects == 0;
    if (!fresh) {
      if (*appId != kApplicationId)
        return fail("not a state file of this service (another program's database)");
      // Versions 1 and 2 pass. A 3 is reported as written by a newer version, a 0 as of an older
      // one.
      if (*version != kStateSchemaVersion && *version != 1) {
        return fail("schema version " + std::to_string(*version) + " (" +
                    (*version > kStateSchemaVersion ? "written by a newer version" : "of an older version") +
                    "); this version reads version " + std::to_string(kStateSchemaVersion));
      }
      if (auto st = checkIntegrity(); !st) return st;
    }
    if (auto st = exec("PRAGMA journal_mode=WAL"); !st) return st;
    // A change that was answered must survive a crash of the machine, not only of the process.
    if (auto st = exec("PRAGMA synchronous=FULL"); !st) return st;
    if (!fresh && *version == 1) {
      // The new table and the version number are committed together, so an interrupted upgrade
      // leaves a version 1 file that the next start upgrades again.
      const auto upgrade = std::string("BEGIN IMMEDIATE;") + kRevocations +
                           "PRAGMA user_version=" + std::to_string(kStateSchemaVersion) + ";COMMIT;";
      // `sqlite3_exec` stops at the first statement that fails, which can leave the transaction
      // open; hence the rollback.
      if (auto st = exec(upgrade.c_str()); !st) {
        (void)exec("ROLLBACK");
        return fail("upgrade the schema", std::move(st.error()));
      }
    }
    if (fresh) {
      // The application ID is set in the same transaction as the tables. If tables could exist
      // without it, the next start would take the file for another program's.
      const auto create = std::string("BEGIN IMMEDIATE;") + kSchema + kRevocations +
                          "PRAGMA application_id=" + std::to_string(kApplicationId) +
                          ";PRAGMA user_version=" + std::to_string(kStateSchemaVersion) + ";COMMIT;";
      if (auto st = exec(create.c_str()); !st) {
        (void)exec("ROLLBACK");
        return fail("create the schema", std::move(st.error()));
      }
    }
    // Preparing compiles against the existing tables, so this has to follow the creation or
    // upgrade. Each later step runs only while `st` holds success, so the first error is the one
    // returned.
    auto st =
        prepare(insert_,
                "INSERT INTO tunnels (id, machine_id, name, host, url, local_port, requested_subdomain, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (st) st = prepare(delete_, "DELETE FROM tunnels WHERE id = ?1");
    if (st) {
      st = prepare(select_,
                   "SELECT id, machine_id, name, host, url, local_port, requested_subdomain FROM tunnels "
                   "ORDER BY seq");
    }
    if (st) {
      // The UNIQUE machine ID makes a second revocation replace the first row, with a new digest
      // and a new `seq` at the end.
      st = prepare(
          revoke_,
          "INSERT OR REPLACE INTO revocations (machine_id, token_sha256, revoked_at) VALUES (?1, ?2, ?3)");
    }
    if (st) st = prepare(unrevoke_, "DELETE FROM revocations WHERE machine_id = ?1");
    if (st) st = prepare(selectRevoked_, "SELECT machine_id, token_sha256 FROM revocations ORDER BY seq");
    return st;
  }

  Result<std::vector<StoredRevocation>> loadRevocations() override {
    std::vector<StoredRevocation> out;
    auto* s = selectRevoked_.get();
    // Starts from the first row even when an earlier load stopped on an error and returned without
    // its own reset.
    sqlite3_reset(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back({text(s, 0), text(s, 1)});
    if (rc != SQLITE_DONE) return fail("read revocations: " + std::string(sqlite3_errmsg(db_)));
    sqlite3_reset(s);
    return out;
  }

  Result<void> revoke(const StoredRevocation& r) override {
    auto* s = revoke_.get();
    sqlite3_reset(s);
    bind(s, 1, r.machineId);
    bind(s, 2, r.tokenDigest);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    return step(s, "save the revocation of " + r.machineId);
  }

  Result<void> unrevoke(std::string_view machineId) override {
    auto* s = unrevoke_.get();
    sqlite3_reset(s);
    bind(s, 1, machineId);
    return step(s, "delete the revocation of " + std::string(machineId));
  }

  Result<std::vector<StoredTunnel>> load() override {
    std::vector<StoredTunnel> out;
    sqlite3_reset(select_.get());
    int rc;
    while ((rc = sqlite3_step(select_.get())) == SQLITE_ROW) {
      auto* s = select_.get();
      // The column indices follow the SELECT list prepared in `open`, which in turn follows the
      // field order of `StoredTunnel`; change all three together.
      out.push_back({text(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), sqlite3_column_int64(s, 5),
                     text(s, 6)});
    }
    if (rc != SQLITE_DONE) return fail("read tunnels: " + std::string(sqlite3_errmsg(db_)));
    sqlite3_reset(select_.get());
    return out;
  }

  Result<void> add(const StoredTunnel& t) override {
    auto* s = insert_.get();
    sqlite3_reset(s);
    bind(s, 1, t.id);
    bind(s, 2, t.machineId);
    bind(s, 3, t.name);
    bind(s, 4, t.host);
    bind(s, 5, t.url);
    sqlite3_bind_int64(s, 6, t.localPort);
    bind(s, 7, t.requestedSubdomain);
    sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(std::time(nullptr)));
    return step(s, "save tunnel " + t.id);
  }

  Result<void> remove(std::string_view id) override {
    auto* s = delete_.get();
    sqlite3_reset(s);
    bind(s, 1, id);
    return step(s, "delete tunnel " + std::string(id));
  }

  Result<void> checkpoint() override {
    int logPages = 0, moved = 0;
    // TRUNCATE mode waits for other readers and writers within the busy timeout and cuts the log
    // to zero bytes; if they don't finish in time it reports busy, which is returned as a failure.
    // The two counters are not used.
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logPages, &moved) != SQLITE_OK)
      return fail("checkpoint: " + std::string(sqlite3_errmsg(db_)));
    return {};
  }

  // The online backup copies the pages as one read transaction sees them (the file and its log):
  // the copy is consistent even while changes go on, which a copy of the file alone is not.
  Result<std::string> backup() override {
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(copy);
      return fail("backup: out of memory");
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(copy, sqlite3_close);
    // A failed init leaves its error in the destination connection, so the message is read from
    // `copy`, not `db_`.
    auto* b = sqlite3_backup_init(copy, "main", db_, "main");
    if (b == nullptr) return fail("backup: " + std::string(sqlite3_errmsg(copy)));
    // -1 copies all remaining pages in one call, and complete success is SQLITE_DONE, not
    // SQLITE_OK. The backup is finished before the result is tested, so `copy` can be closed on
    // either path.
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return fail("backup: " + std::string(sqlite3_errstr(rc)));
    sqlite3_int64 size = 0;
    // Without flags this returns a separately allocated image of the database, which is copied
    // into the string and must be released with `sqlite3_free`.
    unsigned char* bytes = sqlite3_serialize(copy, "main", &size, 0);
    if (bytes == nullptr) return fail("backup: out of memory");
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return out;
  }

 private:
  // Copies the column, because SQLite's pointer is valid only until the statement moves on or is
  // reset. The byte count is asked for after the text, so it matches the UTF-8 form; NULL becomes
  // an empty string.
  static std::string text(sqlite3_stmt* s, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p == nullptr ? std::string()
                        : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  }
  static void bind(sqlite3_stmt* s, int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `v` need not outlive the call, and the
    // explicit length means it needs no terminator. Parameters count from 1, columns from 0.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  // One statement in autocommit mode: a transaction of its own.
  Result<void> step(sqlite3_stmt* s, const std::string& what) {
    const int rc = sqlite3_step(s);
    // Resetting before the check leaves the statement ready for its next use on failure too; a
    // reset reports the step's error again, so `sqlite3_errmsg` below still describes it.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) return fail(what + ": " + sqlite3_errmsg(db_));
    return {};
  }

  Result<void> exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
    // The message is copied before SQLite's buffer is freed; freeing null does nothing.
    std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(message));
  }

  Result<void> prepare(Statement& out, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    out.reset(s);
    return {};
  }

  Result<std::int64_t> queryInt(const char* sql) {
    Statement s;
    if (auto st = prepare(s, sql); !st) return fail(std::move(st.error()));
    if (sqlite3_step(s.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(db_));
    return sqlite3_column_int64(s.get(), 0);
  }

  Result<std::int64_t> intPragma(const std::string& name) { return queryInt(("PRAGMA " + name).c_str()); }

  // A quick look over every page: a damaged file is refused now rather than failing some later
  // change half way.
  Result<void> checkIntegrity() {
    Statement s;
    if (auto st = prepare(s, "PRAGMA quick_check"); !st) return fail("damaged", std::move(st.error()));
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return fail("damaged: " + std::string(sqlite3_errmsg(db_)));
    // A sound database gives the single row "ok"; otherwise the first row describes a problem, and
    // that one is enough for the error.
    const auto first = text(s.get(), 0);
    if (first != "ok") return fail("damaged: " + first);
    return {};
  }

  sqlite3* db_ = nullptr;
  int lockFd_ = -1;
  Statement insert_, delete_, select_, revoke_, unrevoke_, selectRevoked_;
};

}  // namespace

// Gives 64 characters for SHA-256's 32 bytes, high half of each byte first: 0xaf gives index 10,
// 'a', then 15, 'f'. Stored revocations hold this form, so changing it would make every kept
// digest differ.
std::string tokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), md, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::unique_ptr<Store> memoryStore() { return std::make_unique<MemoryStore>(); }

Result<std::unique_ptr<Store>> openStateFile(const std::string& path) {
  // A folder that does not exist yet, such as ~/.local/state on a fresh account, is made, for this
  // user only.
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    // True only when a folder was made; one that already existed gives false with `ec` clear and
    // keeps its permissions. Only the innermost folder is restricted, not parents created along
    // with it.
    if (std::filesystem::create_directories(parent, ec)) {
      std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
    } else if (ec) {
      return fail("state file " + path + ": cannot create its folder: " + ec.message());
    }
  }
  auto store = std::make_unique<SQLiteStore>();
  // On failure `store` is destroyed on return, which closes the database and gives up the lock.
  if (auto st = store->open(path); !st) return fail(std::move(st.error()));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace ravesk::devserver
