#pragma once
// Fresh databases on the loopback test servers that scripts/databases
// starts. The servers are found through OSKEL_TEST_{PG,MYSQL}_* variables.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/client/db/options.h"

// Skips a test whose database server is not configured, with the message
// streamed after it; with OSKEL_REQUIRE_DB set (CI) the test fails instead.
#define OSKEL_SKIP_OR_FAIL_WITHOUT_DB() \
  if (::oskel::testing::DatabaseRequired()) FAIL(); else GTEST_SKIP()

namespace oskel::testing {

bool DatabaseRequired();

struct Backend {
  std::string name;    // "mysql" or "postgres": the test parameter
  std::string prefix;  // OSKEL_TEST_MYSQL or OSKEL_TEST_PG
};

const std::vector<Backend>& Backends();

// Options from the environment (database = the server's test database), or
// none when the variables are absent.
bool BackendOptions(const Backend& backend, client::db::Options& out);

// A database made for one test and dropped when this goes away.
class ScratchDatabase {
 public:
  // Fails the current test (and leaves Ok() false) when it cannot be made.
  explicit ScratchDatabase(const Backend& backend);
  ~ScratchDatabase();
  bool Ok() const { return ok_; }
  // Options that point at the scratch database, separate settings only.
  client::db::Options Options() const { return options_; }

 private:
  Backend backend_;
  client::db::Options admin_;
  client::db::Options options_;
  std::string name_;
  bool ok_ = false;
};

// `options` pointed at 127.0.0.1:`port` instead (a proxy in front of the
// server), as a connection string with a connect timeout of `connectSeconds`.
client::db::Options ThroughPort(const Backend& backend, const client::db::Options& options, int port,
                                int connectSeconds);

// Runs one statement on the server's test database as the test user.
bool AdminExec(const Backend& backend, const std::string& sql, std::string& error);

// The folder that holds the migration files' db/<kind> folders: the
// checkout's root, whatever the working directory of the test.
std::string FixturePath();

// The skip message when a backend's variables are absent.
std::string MissingBackendMessage(const Backend& backend);

// A test run once on each backend (see OSKEL_INSTANTIATE_FOR_BACKENDS), each
// time on a scratch database of its own. Skips the test when the backend is
// not configured (fails it with OSKEL_REQUIRE_DB set).
class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Makes the scratch database, then calls SetUpDatabase.
  void SetUp() final;
  // Forgets the process's global database and drops the scratch one; a
  // fixture overriding it calls it last.
  void TearDown() override;

  // The fixture's own set-up, once the scratch database exists; a fatal
  // failure in it ends the test before its body.
  virtual void SetUpDatabase() {}

  // Migrates the scratch database and makes it the process's global database.
  void ConnectMigrated();

  std::unique_ptr<ScratchDatabase> scratch_;
};

}  // namespace oskel::testing

// Runs every TEST_P of `fixture` (a DatabaseTest) on each backend, named
// after it ("Backends/StoreTest.X/mysql").
#define OSKEL_INSTANTIATE_FOR_BACKENDS(fixture)                                          \
  INSTANTIATE_TEST_SUITE_P(Backends, fixture, ::testing::ValuesIn(::oskel::testing::Backends()), \
                           [](const auto& info) { return info.param.name; })
