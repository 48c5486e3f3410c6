/*
 * Runs ConnectDB, and through it the migration runner, against real databases and checks the
 * schema state, the log and the exact error texts that come out. A fixture class points the
 * default logger at a memory buffer, writes throwaway migration folders and reads
 * schema_migrations back through the global pool, so a test must have connected before it asks for
 * the state. Tests that migrate twice take fresh options for each run, because a connect writes
 * into the options it is given. One test at the end stands outside the fixture and cleans up the
 * global pool itself.
 */
#include "pkg/client/db/migrate.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/client/db/connect.h"
#include "test/support/databases.h"
#include "test/support/free_port.h"

namespace oskel::client::db {
namespace {

namespace fs = std::filesystem;

// Each test runs once per backend, with GetParam() naming the kind. The helpers share sink_, which
// collects the log of the whole test, and dir_, which remembers the folder to delete afterwards.
class MigrateTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    // The buffer keeps the newest 200 lines and drops older ones, so a test that logs more than
    // that can no longer find its first lines.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // Each stored line is the level, a tab and the message, for example "info", tab, "database
    // already migrated". linesAboveInfo and the checks that begin with "info\t" depend on this
    // layout.
    logger->set_pattern("%l\t%v");
    logger->set_level(spdlog::level::debug);
    // Replaces the logger of the whole process. Each test installs a new sink, so lines from an
    // earlier test cannot satisfy a later check.
    spdlog::set_default_logger(logger);
  }
  // The base class finishes with the database first, then the migration folder goes. Tests that
  // never called fixture() leave dir_ empty and skip the removal.
  void TearDown() override {
    DatabaseTest::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> logLines() { return sink_->last_formatted(); }
  bool logged(const std::string& text) { return timesLogged(text) > 0; }
  // Migrate reports its failures in the error it returns, for its caller to
  // log: it writes no line above info of its own. (A statement that fails
  // is still written by the statement log, "trace", as every statement is.)
  std::vector<std::string> linesAboveInfo() {
    std::vector<std::string> out;
    for (const auto& l : logLines()) {
      // The statement log is recognised by the field "trace" between two tabs, whatever its level,
      // so a failed statement logged as an error is not counted.
      const bool statementLog = l.find("\ttrace\t") != std::string::npos;
      // rfind with position 0 is a prefix test: a line starting "info\t" or "debug\t" is dropped,
      // one starting "error\t" is kept unless it belongs to the statement log.
      if (l.rfind("info\t", 0) != 0 && l.rfind("debug\t", 0) != 0 && !statementLog) out.push_back(l);
    }
    return out;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int timesLogged(const std::string& text) {
    int n = 0;
    for (const auto& l : logLines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // A fixture directory holding db/<kind> with the given files.
  std::string fixture(const std::vector<std::pair<std::string, std::string>>& files) {
    // The process id and the backend name keep test processes and backends running side by side
    // out of each other's folders.
    dir_ = fs::temp_directory_path() / ("oskel-migrate-" + std::to_string(::getpid()) + "-" + GetParam().name);
    // Clears what a crashed run with the same process id may have left. It also means a second
    // call within one test discards the first folder.
    fs::remove_all(dir_);
    fs::path kindDir = fs::path(dir_) / "db" / GetParam().name;
    fs::create_directories(kindDir);
    // Each temporary stream is closed at the end of its statement, so the contents are on disk
    // before the migration reads them.
    for (const auto& [name, text] : files) std::ofstream(kindDir / name) << text;
    return dir_;
  }

  // Reads the bookkeeping row directly instead of asking Migrate, as an independent check. It uses
  // the global pool, which ConnectDB sets even when the migration then fails. With no row the
  // defaults remain: version -1, not dirty.
  MigrationState state() {
    auto db = GlobalDB();
    MigrationState st;
    db->Run(Context::Background(), "version", [&](soci::session& s, long long&) {
      int dirty = 0;
      // The CASE turns the flag into 0 or 1, so one int works whether the backend stores a boolean
      // or a small integer.
      s << "SELECT version, CASE WHEN dirty THEN 1 ELSE 0 END FROM schema_migrations", soci::into(st.Version),
          soci::into(dirty);
      st.Dirty = dirty != 0;
      return Error();
    });
    return st;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::string dir_;
};

TEST_P(MigrateTest, FreshDatabaseGetsTheTablesAndASecondRunChangesNothing) {
  Options o = scratch_->Options();
  if (GetParam().name == "postgres") o.Type = "Kingbase";  // spoken to as postgres
  else o.Type = "MySQL";
  Error err = ConnectDB(o, oskel::testing::FixturePath(), true);
  ASSERT_TRUE(err.Ok()) << err.Text();
  // ConnectDB fills in the options it receives: the connection string it built and the advanced
  // settings are there afterwards.
  EXPECT_FALSE(o.DSN.empty());
  EXPECT_TRUE(o.Advanced.has_value());
  EXPECT_TRUE(logged("prepare to migrate db\t{\"sqlPath\":\"file://" + oskel::testing::FixturePath() + "/db/" +
                     GetParam().name + "\"}"));
  EXPECT_TRUE(logged("database migrated successfully\t{\"version\":1,\"dirty\":false,\"err\":\"\"}"));
  auto st = state();
  EXPECT_EQ(st.Version, 1);
  EXPECT_FALSE(st.Dirty);
  for (const char* table : {"resource_summaries", "pod_summaries", "alert_summaries", "product_lists", "usages"}) {
    Error e = GlobalDB()->Run(Context::Background(), table, [&](soci::session& s, long long&) {
      // Starting at -1 tells an empty table, which gives 0, from a count that was never stored.
      int n = -1;
      s << std::string("SELECT COUNT(*) FROM ") + table, soci::into(n);
      EXPECT_EQ(n, 0);
      return Error();
    });
    EXPECT_TRUE(e.Ok()) << table << ": " << e.Text();
  }
  // The password must not appear in any line, including those that report the connection.
  for (const auto& line : logLines()) EXPECT_EQ(line.find(o.Password), std::string::npos) << line;

  sink_->last_formatted();  // (lines stay; look for the new one)
  // Fresh options are needed, since o now carries the connection string built by the first connect
  // and that would replace its separate settings.
  Options again = scratch_->Options();
  err = ConnectDB(again, oskel::testing::FixturePath(), true);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_TRUE(logged("info\tdatabase already migrated to latest version, nothing changed"));
}

TEST_P(MigrateTest, FailedFileLeavesTheVersionDirtyAndLaterRunsRefuse) {
  std::string ext = ".sql";
  // Version 1 succeeds and version 2 fails at its second statement, so the failure comes after one
  // file was already recorded. The down file and the README must both be passed over.
  std::string path = fixture({{"1_first.up" + ext, "CREATE TABLE a (x int);"},
                              {"1_first.down" + ext, "DROP TABLE a;"},
                              {"2_broken.up" + ext, "CREATE TABLE b (x int); THIS IS NOT SQL;"},
                              {"README.md", "not a migration"}});
  const std::string broken = path + "/db/" + GetParam().name + "/2_broken.up.sql";
  // The repair, in the error beside the runner's report, in SQL the
  // operator can run as it stands.
  const std::string repair = "; schema_migrations marks version 2 dirty: its migration stopped part way. To "
                             "repair, either finish by hand what " + broken +
                             " does and run UPDATE schema_migrations SET dirty = false, or undo what it did and run "
                             "UPDATE schema_migrations SET version = 1, dirty = false; then start the collector again";
  Options o = scratch_->Options();
  Error err = ConnectDB(o, path, true);
  ASSERT_FALSE(err.Ok());
  EXPECT_TRUE(err.Is(ErrorKind::kMigrate));
  // The text between this opening and the repair advice is the server's own message, which differs
  // by backend, so only the two ends are compared.
  EXPECT_EQ(err.Text().rfind("failed to migrate: migration 2_broken failed: ", 0), 0u) << err.Text();
  // An ends-with test: when the last occurrence of repair closes the text, the characters from
  // there to the end number exactly repair.size().
  EXPECT_EQ(err.Text().size() - err.Text().rfind(repair), repair.size()) << err.Text();
  EXPECT_EQ(linesAboveInfo(), std::vector<std::string>{});
  // The failed run must leave version 2 recorded as dirty, not fall back to version 1.
  auto st = state();
  EXPECT_EQ(st.Version, 2);
  EXPECT_TRUE(st.Dirty);

  Options again = scratch_->Options();
  err = ConnectDB(again, path, true);
  // Here the full text can be compared, because the run refuses on the dirty flag before any file
  // is executed and no server message is involved.
  EXPECT_EQ(err.Text(), "failed to migrate: Dirty database version 2: an earlier migration stopped part way" + repair);
  EXPECT_TRUE(err.Is(ErrorKind::kDirty));
  EXPECT_EQ(linesAboveInfo(), std::vector<std::string>{});
  for (const auto& line : logLines()) EXPECT_EQ(line.find("force"), std::string::npos) << line;

  // Finished by hand as the line says: the next run goes on from version 2.
  Error fixed = GlobalDB()->Run(Context::Background(), "repair", [](soci::session& s, long long&) {
    // Whether table b survived the failed file depends on how the backend treats DDL in a
    // transaction, so the repair accepts both cases.
    s << "CREATE TABLE IF NOT EXISTS b (x int)";
    s << "UPDATE schema_migrations SET dirty = false";
    return Error();
  });
  ASSERT_TRUE(fixed.Ok()) << fixed.Text();
  // Success with this file added shows that version 2 is not run again, since its broken script is
  // still in the folder and would fail.
  std::ofstream(path + "/db/" + GetParam().name + "/3_next.up.sql") << "CREATE TABLE c (x int);";
  Options repaired = scratch_->Options();
  err = ConnectDB(repaired, path, true);
  EXPECT_TRUE(err.Ok()) << err.Text();
  st = state();
  EXPECT_EQ(st.Version, 3);
  EXPECT_FALSE(st.Dirty);
}

// The first migration failed: undoing it means no version at all, which the
// line says as the row to delete; the next run starts from the beginning.
TEST_P(MigrateTest, DirtyFirstVersionIsRepairedByDeletingTheRow) {
  // With no earlier version to go back to, the advice cannot be an UPDATE to version 0 or -1; the
  // row has to go.
  std::string path = fixture({{"1_broken.up.sql", "CREATE TABLE a (x int); THIS IS NOT SQL;"}});
  const std::string kindDir = path + "/db/" + GetParam().name;
  Options o = scratch_->Options();
  Error err = ConnectDB(o, path, true);
  ASSERT_TRUE(err.Is(ErrorKind::kMigrate)) << err.Text();
  const std::string repair = "; schema_migrations marks version 1 dirty: its migration stopped part way. To repair, "
                             "either finish by hand what " + kindDir +
                             "/1_broken.up.sql does and run UPDATE schema_migrations SET dirty = false, or undo what "
                             "it did and run DELETE FROM schema_migrations; then start the collector again";
  EXPECT_EQ(err.Text().size() - err.Text().rfind(repair), repair.size()) << err.Text();
  Error undone = GlobalDB()->Run(Context::Background(), "repair", [](soci::session& s, long long&) {
    s << "DROP TABLE IF EXISTS a";
    s << "DELETE FROM schema_migrations";
    return Error();
  });
  ASSERT_TRUE(undone.Ok()) << undone.Text();
  // Overwrites the broken script under the same name. With the row deleted, version 1 is pending
  // again and this corrected text is what runs.
  std::ofstream(kindDir + "/1_broken.up.sql") << "CREATE TABLE a (x int);";
  Options again = scratch_->Options();
  err = ConnectDB(again, path, true);
  EXPECT_TRUE(err.Ok()) << err.Text();
  auto st = state();
  EXPECT_EQ(st.Version, 1);
  EXPECT_FALSE(st.Dirty);
}

TEST_P(MigrateTest, MissingDirectoryFailsToCreateTheRunner) {
  const std::string kind = GetParam().name;
  // An empty fixturePath looks at /db/<kind>; a folder without db/ beside
  // it, and one whose db/ lacks this kind, are missing the same way.
  const std::string bare = fixture({});
  // fixture() creates the folder of the kind even for an empty file list, so it is removed again
  // to leave a db/ without it.
  fs::remove_all(fs::path(bare) / "db" / kind);
  struct Case {
    std::string fixturePath, folder;
  } cases[] = {{"", "/db/" + kind}, {bare, bare + "/db/" + kind}, {bare + "/nowhere", bare + "/nowhere/db/" + kind}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixturePath);
    Options o = scratch_->Options();
    Error err = ConnectDB(o, c.fixturePath, true);
    EXPECT_TRUE(logged("\"sqlPath\":\"file://" + c.folder + "\""));
    // The runner's report as it stands, then what to fix.
    EXPECT_EQ(err.Text(), "failed to create new migrate instance: open " + c.folder +
                              ": No such file or directory; fixturePath must name the folder that holds db/" + kind);
    // The buffer is not cleared between cases, so this covers the earlier ones too.
    EXPECT_EQ(linesAboveInfo(), std::vector<std::string>{});
  }
}

// A server that cannot be reached or refuses the login: the error is one
// line (a log line's worth) and names the address that was dialled.
TEST_P(MigrateTest, ConnectFailuresAreOneLineAndNameTheAddress) {
  // The two client libraries word their errors differently: MySQL's names host:port, PostgreSQL's
  // puts the host in quotes and the port after it. The expected address is built to match.
  const bool mysql = GetParam().name == "mysql";
  const std::string prefix = mysql ? "failed to connect mysql: " : "failed to connect pg: ";
  oskel::testing::FreePort closed;  // bound, never listening: a connect is refused
  Options refused = scratch_->Options();
  refused.Port = closed.Port();
  Options badLogin = scratch_->Options();
  badLogin.Password = "Wr0ngPassw0rd";
  const std::string host = badLogin.Host;
  struct Case {
    const char* name;
    Options options;
    std::string address;
  } cases[] = {
      {"refused", refused,
       mysql ? "while connecting to " + host + ":" + std::to_string(closed.Port()) + ": connection refused"
             : "\"" + host + "\", port " + std::to_string(closed.Port()) + " failed: Connection refused"},
      {"wrong password", badLogin,
       mysql ? "while connecting to " + host + ":" + std::to_string(badLogin.Port)
             : "\"" + host + "\", port " + std::to_string(badLogin.Port) + " failed: "},
  };
  // The loop variable is not const because ConnectDB writes into the options.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With migration off, the fixture path is of no interest and "." is enough.
    Error err = ConnectDB(c.options, ".", false);
    ASSERT_FALSE(err.Ok());
    EXPECT_TRUE(err.Is(ErrorKind::kConnect)) << err.Text();
    EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find('\n'), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.address), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("Wr0ngPassw0rd"), std::string::npos) << err.Text();
  }
}

TEST_P(MigrateTest, ServerConnectsWithoutMigrating) {
  Options o = scratch_->Options();
  ASSERT_TRUE(ConnectDB(o, ".", false).Ok());
  EXPECT_FALSE(logged("prepare to migrate db"));
  EXPECT_EQ(GlobalDB()->DBName(), o.Database);
}

// A configured dsn wins over the separate settings; the database name and
// host then come from the parsed string.
TEST_P(MigrateTest, ConfiguredDSNIsUsedUnchanged) {
  const char* dsn = std::getenv((GetParam().prefix + "_DSN").c_str());
  // The test needs a full connection string from the environment, and the _DATABASE, _HOST and
  // _PORT variables must describe the same server.
  if (!dsn) GTEST_SKIP() << GetParam().prefix << "_DSN is not set";
  Options o;
  o.Type = GetParam().name == "mysql" ? "mysql" : "POSTGRES";
  o.DSN = dsn;
  // These separate settings are decoys: had any of them been used instead of the DSN, the connect
  // or the comparisons below would fail.
  o.Host = "192.0.2.1";
  o.Port = 1;
  o.User = "nobody";
  o.Database = "ignored";
  ASSERT_TRUE(ConnectDB(o, ".", false).Ok());
  EXPECT_EQ(o.DSN, dsn);
  EXPECT_EQ(o.Database, std::getenv((GetParam().prefix + "_DATABASE").c_str()));
  const std::string host = std::getenv((GetParam().prefix + "_HOST").c_str());
  const std::string port = std::getenv((GetParam().prefix + "_PORT").c_str());
  // For MySQL the host taken from the DSN keeps its port, as in "db:3306"; for PostgreSQL it is
  // the host alone.
  EXPECT_EQ(o.Host, GetParam().name == "mysql" ? host + ":" + port : host);
  EXPECT_EQ(GlobalDB()->ServerAddress(), o.Host);
}

TEST_P(MigrateTest, WrongPasswordFailsToConnectWithoutShowingIt) {
  Options o = scratch_->Options();
  o.Password = "Wr0ngPassw0rd";
  Error err = ConnectDB(o, ".", false);
  ASSERT_FALSE(err.Ok());
  const std::string prefix = GetParam().name == "mysql" ? "failed to connect mysql: " : "failed to connect pg: ";
  EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("Wr0ngPassw0rd"), std::string::npos) << err.Text();
}

// A password with a blank, quotes, a backslash, '@' and ':' gets through the
// built connection string and the client library's connect string.
TEST_P(MigrateTest, AwkwardPasswordConnects) {
  // The process id keeps the login apart from those of other test runs on the same server.
  const std::string user = "oskel_sp" + std::to_string(::getpid());
  const std::string password = "p 'q\\r@:x\"y";
  std::string error;
  if (GetParam().name == "mysql") {
    // Removes a login left by an aborted run. The result is ignored, and the CREATE that follows
    // is the one that must succeed.
    oskel::testing::AdminExec(GetParam(), "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'", error);
    ASSERT_TRUE(oskel::testing::AdminExec(
        GetParam(), "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'p ''q\\\\r@:x\"y'", error))
        << error;
  } else {
    oskel::testing::AdminExec(GetParam(), "DROP ROLE IF EXISTS " + user, error);
    // A doubled quote stands for one quote in both dialects, but the backslash differs: PostgreSQL
    // takes it literally in a plain string, while MySQL treats it as an escape and needs two in
    // the SQL, written as four in the C++ literal above.
    ASSERT_TRUE(
        oskel::testing::AdminExec(GetParam(), "CREATE ROLE " + user + " LOGIN PASSWORD 'p ''q\\r@:x\"y'", error))
        << error;
  }
  Options o = scratch_->Options();
  o.User = user;
  o.Password = password;
  // The new login has been granted nothing, so it could not open the scratch database on MySQL.
  if (GetParam().name == "mysql") o.Database = "information_schema";  // open to every user
  auto [db, err] = OpenDB(o);
  // From here on the checks are EXPECT, not ASSERT: an early return would leave the login behind
  // on the server.
  EXPECT_TRUE(err.Ok()) << err.Text();
  if (db) {
    int one = 0;
    Error e = db->Run(Context::Background(), "SELECT 1", [&](soci::session& s, long long&) {
      s << "SELECT 1", soci::into(one);
      return Error();
    });
    EXPECT_TRUE(e.Ok()) << e.Text();
    EXPECT_EQ(one, 1);
  }
  // Lets go of the pool before its login is dropped.
  db.reset();
  oskel::testing::AdminExec(GetParam(),
                            GetParam().name == "mysql" ? "DROP USER '" + user + "'@'127.0.0.1'" : "DROP ROLE " + user,
                            error);
}

OSKEL_INSTANTIATE_FOR_BACKENDS(MigrateTest);

// Several statements in one file need multiStatements=true in a MySQL DSN.
TEST(MySQLMigrate, DSNWithoutMultiStatementsFailsOnAMultiStatementFile) {
  // The DSN below is in MySQL's form, so the first backend in the list has to be MySQL.
  const auto& backend = oskel::testing::Backends()[0];
  Options probe;
  if (!oskel::testing::BackendOptions(backend, probe)) {
    OSKEL_SKIP_OR_FAIL_WITHOUT_DB() << oskel::testing::MissingBackendMessage(backend);
  }
  oskel::testing::ScratchDatabase scratch(backend);
  ASSERT_TRUE(scratch.Ok());
  Options o = scratch.Options();
  // Built by hand to leave out multiStatements. The connect itself succeeds, and the failure shows
  // only when the first migration file sends several statements at once.
  o.DSN = o.User + ":" + o.Password + "@tcp(" + o.Host + ":" + std::to_string(o.Port) + ")/" + o.Database +
          "?charset=utf8mb4";
  Error err = ConnectDB(o, oskel::testing::FixturePath(), true);
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Text().rfind("failed to migrate: migration 1_create_snapshot_tables failed: ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find(o.Password), std::string::npos);
  // No fixture tears this test down, so it drops the global pool itself, before scratch goes out
  // of scope.
  SetGlobalDB(nullptr);
}

}  // namespace
}  // namespace oskel::client::db
