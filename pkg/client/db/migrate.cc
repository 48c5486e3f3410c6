#include "pkg/client/db/migrate.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "pkg/client/db/logfields.h"

namespace oskel::client::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "oskel-schema-migrations";
// Advisory lock key of PostgreSQL: a fixed number for this schema's runner.
constexpr long long kPgLockKey = 0x6f736b656c6d6967LL;  // "oskelmig"
const std::string kMyLock = "SELECT GET_LOCK(:name, 10)";
const std::string kMyUnlock = "SELECT RELEASE_LOCK(:name)";
const std::string kPgLock = "SELECT 1 FROM (SELECT pg_advisory_lock(CAST(:key AS bigint))) AS l";
const std::string kPgUnlock = "SELECT CASE WHEN pg_advisory_unlock(CAST(:key AS bigint)) THEN 1 ELSE 0 END";
const std::string kVersionQuery = "SELECT version, CASE WHEN dirty THEN 1 ELSE 0 END FROM schema_migrations LIMIT 1";

// The common part of both drivers: one leased session and the SQL that
// differs per kind.
class SessionDriver : public MigrationDriver {
 public:
  SessionDriver(std::shared_ptr<Database> db, Lease lease) : db_(std::move(db)), lease_(std::move(lease)) {}

  Result<MigrationState> Version() override {
    MigrationState st;
    Error err = db_->RunOn(Context::Background(), lease_,
                           kVersionQuery,
                           [&](soci::session& s, long long& rows) {
                             long long version = -1;
                             int dirty = 0;
                             s << kVersionQuery,
                                 soci::into(version), soci::into(dirty);
                             rows = s.got_data() ? 1 : 0;
                             if (s.got_data()) {
                               st.Version = version;
                               st.Dirty = dirty != 0;
                             }
                             return Error();
                           });
    return {st, err};
  }

  Error SetVersion(long long version, bool dirty) override {
    const std::string insert = insertVersionSQL();
    return db_->RunOn(Context::Background(), lease_, insert, [&](soci::session& s, long long& rows) {
      soci::transaction tr(s);
      s << "DELETE FROM schema_migrations";
      if (version >= 0) {
        int d = dirty ? 1 : 0;
        s << insert, soci::use(version), soci::use(d);
      }
      tr.commit();
      rows = version >= 0 ? 1 : 0;
      return Error();
    });
  }

 protected:
  virtual std::string insertVersionSQL() const = 0;

  Error ensureTable() {
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)";
    return db_->RunOn(Context::Background(), lease_, sql, [&](soci::session& s, long long&) {
      s << sql;
      return Error();
    });
  }

  std::shared_ptr<Database> db_;
  Lease lease_;
};

class MySQLDriver : public SessionDriver {
 public:
  using SessionDriver::SessionDriver;

  Error Init() {
    std::string name;
    soci::indicator ind = soci::i_null;
    Error err = db_->RunOn(Context::Background(), lease_, "SELECT DATABASE()", [&](soci::session& s, long long& rows) {
      s << "SELECT DATABASE()", soci::into(name, ind);
      rows = 1;
      return Error();
    });
    if (err) return err;
    if (ind == soci::i_null || name.empty()) return Error("no database name");
    // Named locks are server-wide: one per database, within the 64 characters allowed.
    lockName_ = (std::string(kLockName) + ":" + name).substr(0, 64);
    return ensureTable();
  }

  Error Lock() override {
    int got = 0;
    soci::indicator ind = soci::i_null;
    std::string lockName = lockName_;
    Error err = db_->RunOn(Context::Background(), lease_, kMyLock, [&](soci::session& s, long long& rows) {
      s << kMyLock, soci::use(lockName), soci::into(got, ind);
      rows = 1;
      return Error();
    });
    if (err) return err;
    if (ind == soci::i_null || got != 1) return Error("can't acquire lock");
    return Error();
  }

  Error Unlock() override {
    std::string lockName = lockName_;
    return db_->RunOn(Context::Background(), lease_, kMyUnlock, [&](soci::session& s, long long& rows) {
      int released = 0;
      soci::indicator ind;
      s << kMyUnlock, soci::use(lockName), soci::into(released, ind);
      rows = 1;
      return Error();
    });
  }

  Error RunScript(const std::string& script) override {
    return db_->RunOn(Context::Background(), lease_, "(migration script)", [&](soci::session& s, long long& rows) {
      MYSQL* conn = static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
      const bool multi = db_->MultiStatements();
      if (multi) mysql_set_server_option(conn, MYSQL_OPTION_MULTI_STATEMENTS_ON);
      Error result;
      if (mysql_real_query(conn, script.data(), script.size()) != 0) {
        result = Error(db_->Mask(mysql_error(conn)));
      } else {
        // Drain every result of a multi-statement text; a later statement
        // that failed reports here.
        while (true) {
          if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
          int next = mysql_next_result(conn);
          if (next == -1) break;
          if (next > 0) {
            result = Error(db_->Mask(mysql_error(conn)));
            break;
          }
        }
      }
      if (multi) mysql_set_server_option(conn, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
      rows = -1;
      return result;
    });
  }

 protected:
  std::string insertVersionSQL() const override {
    return "INSERT INTO schema_migrations (version, dirty) VALUES (:version, :dirty)";
  }

 private:
  std::string lockName_ = kLockName;
};

class PostgresDriver : public SessionDriver {
 public:
  using SessionDriver::SessionDriver;

  Error Init() {
    std::string name;
    Error err = db_->RunOn(Context::Background(), lease_, "SELECT current_database()",
                           [&](soci::session& s, long long& rows) {
                             s << "SELECT current_database()", soci::into(name);
                             rows = 1;
                             return Error();
                           });
    if (err) return err;
    if (name.empty()) return Error("no database name");
    return ensureTable();
  }

  Error Lock() override {
    long long key = kPgLockKey;
    return db_->RunOn(Context::Background(), lease_, kPgLock, [&](soci::session& s, long long& rows) {
      int one = 0;
      s << kPgLock, soci::use(key), soci::into(one);
      rows = 1;
      return Error();
    });
  }

  Error Unlock() override {
    long long key = kPgLockKey;
    return db_->RunOn(Context::Background(), lease_, kPgUnlock, [&](soci::session& s, long long& rows) {
      int released = 0;
      s << kPgUnlock, soci::use(key), soci::into(released);
      rows = 1;
      return Error();
    });
  }

  Error RunScript(const std::string& script) override {
    return db_->RunOn(Context::Background(), lease_, "(migration script)", [&](soci::session& s, long long& rows) {
      PGconn* conn = static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
      // The simple query protocol runs every statement of the text.
      PGresult* res = PQexec(conn, script.c_str());
      Error result;
      ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
        std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        result = Error(db_->Mask(msg));
      }
      if (res) PQclear(res);
      rows = -1;
      return result;
    });
  }

 protected:
  std::string insertVersionSQL() const override {
    return "INSERT INTO schema_migrations (version, dirty) VALUES (:version, CAST(:dirty AS boolean))";
  }
};

template <class D>
Result<std::unique_ptr<MigrationDriver>> newDriver(const std::shared_ptr<Database>& db, Kind kind) {
  if (!db) return {nullptr, Error("database handle is not set")};
  if (db->GetKind() != kind) return {nullptr, Error(fmt::format("database is not {}", KindName(kind)))};
  auto [lease, err] = db->Acquire(Context::Background());
  if (err) return {nullptr, err};
  auto driver = std::make_unique<D>(db, std::move(lease));
  if (Error e = driver->Init()) return {nullptr, e};
  return {std::move(driver), {}};
}

// What an operator does about a version left dirty: the migration's work is
// finished or undone by hand, then the bookkeeping row says so. The next run
// applies what follows the recorded version.
std::string dirtyRepair(const std::vector<MigrationFile>& files, long long version) {
  std::string upFile;
  long long before = -1;
  for (const MigrationFile& f : files) {
    if (f.Version == version) upFile = f.UpPath;
    if (f.Version < version) before = std::max(before, f.Version);
  }
  const std::string undone = before >= 0
                                 ? fmt::format("UPDATE schema_migrations SET version = {}, dirty = false", before)
                                 : std::string("DELETE FROM schema_migrations");
  return fmt::format(
      "schema_migrations marks version {} dirty: its migration stopped part way. To repair, either finish by hand "
      "what {} does and run UPDATE schema_migrations SET dirty = false, or undo what it did and run {}; then "
      "start the collector again",
      version, upFile.empty() ? fmt::format("migration {}", version) : upFile, undone);
}

Result<std::unique_ptr<Migrate>> newSession(Result<std::unique_ptr<MigrationDriver>> driver,
                                            const std::string& sourceURL) {
  if (driver.error) return {nullptr, driver.error};
  auto m = Migrate::New(sourceURL, std::move(driver.value));
  if (m.error) return {nullptr, Error::Wrap("failed to create new migrate instance: ", m.error)};
  return m;
}

}  // namespace

Result<std::vector<MigrationFile>> ReadMigrationDir(const std::string& dir) {
  static const std::regex pattern(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {{}, Error(fmt::format("open {}: {}", dir, ec.message()))};
  std::map<long long, MigrationFile> byVersion;
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    long long version = 0;
    try {
      version = std::stoll(m[1].str());
    } catch (...) {
      return {{}, Error(fmt::format("invalid migration version in {}", name))};
    }
    MigrationFile& f = byVersion[version];
    f.Version = version;
    std::string& slot = m[3] == "up" ? f.UpPath : f.DownPath;
    if (!slot.empty()) {
      return {{}, Error(fmt::format("duplicate migration file: {}", name))};
    }
    slot = entry.path().string();
    if (f.Title.empty()) f.Title = m[2].str();
  }
  std::vector<MigrationFile> files;
  for (auto& [v, f] : byVersion) files.push_back(std::move(f));
  return {std::move(files), {}};
}

Result<std::unique_ptr<Migrate>> Migrate::New(const std::string& sourceURL, std::unique_ptr<MigrationDriver> driver) {
  const std::string scheme = "file://";
  if (sourceURL.rfind(scheme, 0) != 0) return {nullptr, Error(fmt::format("unknown source URL: {}", sourceURL))};
  auto files = ReadMigrationDir(sourceURL.substr(scheme.size()));
  if (files.error) return {nullptr, files.error};
  return {std::unique_ptr<Migrate>(new Migrate(std::move(files.value), std::move(driver))), {}};
}

Result<MigrationState> Migrate::Version() { return driver_->Version(); }

Error Migrate::Up() {
  if (Error err = driver_->Lock()) return err;
  Error err = up();
  Error unlockErr = driver_->Unlock();
  if (!err && unlockErr) return unlockErr;
  return err;
}

Error Migrate::up() {
  auto [state, err] = driver_->Version();
  if (err) return err;
  if (state.Dirty) {
    return Error(fmt::format("Dirty database version {}: an earlier migration stopped part way", state.Version),
                 ErrorKind::kDirty);
  }
  if (state.Version >= 0) {
    bool known = std::any_of(files_.begin(), files_.end(),
                             [&](const MigrationFile& f) { return f.Version == state.Version; });
    if (!known) return Error(fmt::format("no migration found for version {}", state.Version));
  }
  bool applied = false;
  for (const auto& f : files_) {
    if (f.Version <= state.Version || f.UpPath.empty()) continue;
    std::ifstream in(f.UpPath, std::ios::binary);
    if (!in) return Error(fmt::format("open {}: cannot read file", f.UpPath));
    std::stringstream text;
    text << in.rdbuf();
    if (Error e = driver_->SetVersion(f.Version, true)) return e;
    if (Error e = driver_->RunScript(text.str())) {
      return Error(fmt::format("migration {}_{} failed: {}", f.Version, f.Title, e.Text()));
    }
    if (Error e = driver_->SetVersion(f.Version, false)) return e;
    applied = true;
  }
  if (!applied) return Error("no change", ErrorKind::kNoChange);
  return Error();
}

Result<std::unique_ptr<MigrationDriver>> NewMySQLMigrationDriver(const std::shared_ptr<Database>& db) {
  return newDriver<MySQLDriver>(db, Kind::kMySQL);
}

Result<std::unique_ptr<MigrationDriver>> NewPostgresMigrationDriver(const std::shared_ptr<Database>& db) {
  return newDriver<PostgresDriver>(db, Kind::kPostgres);
}

Result<std::unique_ptr<Migrate>> newMysqlMigrateSession(const std::shared_ptr<Database>& db,
                                                        const std::string& sourceURL) {
  return newSession(NewMySQLMigrationDriver(db), sourceURL);
}

Result<std::unique_ptr<Migrate>> newPostgresMigrateSession(const std::shared_ptr<Database>& db,
                                                           const std::string& sourceURL) {
  return newSession(NewPostgresMigrationDriver(db), sourceURL);
}

Error shouldMigrate(const std::shared_ptr<Database>& db, const std::string& sqlPath) {
  if (!db) return Error("database handle is not set");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(sqlPath), ec);
  if (ec) return Error(ec.message());
  abs = abs.lexically_normal();
  std::string dir = abs.string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string kind = KindName(db->GetKind());
  const std::string sourceURL = "file://" + (fs::path(dir) / kind).string();
  LogWithFields(spdlog::level::info, "prepare to migrate db", {{"sqlPath", sourceURL}});

  Result<std::unique_ptr<Migrate>> m;
  if (kind == "mysql") {
    m = newMysqlMigrateSession(db, sourceURL);
  } else if (kind == "postgres") {
    m = newPostgresMigrateSession(db, sourceURL);
  } else {
    return Error(fmt::format("unsupport database: {}", kind));
  }
  if (m.error) {
    // The database answered; the files are what is missing. The error keeps
    // the runner's text and says which setting names that folder.
    std::error_code missing;
    if (!fs::is_directory(fs::path(dir) / kind, missing))
      return Error::Extend(m.error, fmt::format("; fixturePath must name the folder that holds db/{}", kind));
    return m.error;
  }

  Error err = m.value->Up();
  if (err.Is(ErrorKind::kNoChange)) {
    SPDLOG_INFO("database already migrated to latest version, nothing changed");
    return Error();
  }
  if (err) {
    // A migration that failed now, or one that failed before: while the
    // version is dirty every run stops here, so the error says how to repair it.
    auto [state, verr] = m.value->Version();
    if (!verr && state.Dirty) err = Error::Extend(err, "; " + dirtyRepair(m.value->Files(), state.Version));
    return Error::Wrap("failed to migrate: ", err, ErrorKind::kMigrate);
  }
  auto [state, verr] = m.value->Version();
  LogWithFields(spdlog::level::info, "database migrated successfully",
                {{"version", state.Version}, {"dirty", state.Dirty}, {"err", verr.Text()}});
  return Error();
}

}  // namespace oskel::client::db
