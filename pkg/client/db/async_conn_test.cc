#include "pkg/client/db/async_conn.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/client/db/connect.h"
#include "test/support/databases.h"

namespace {

using namespace oskel::client::db;
using oskel::testing::Backend;

class AsyncConnTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    Options o = scratch_->Options();
    auto [db, err] = OpenDB(o);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
    auto [target, targetErr] = AsyncTargetFor(o);
    ASSERT_FALSE(targetErr) << targetErr.Text();
    target_ = target;
    ASSERT_FALSE(db_->Run(Context::Background(), "CREATE TABLE t (id INT, v VARCHAR(20))", [](auto& s, long long&) {
      s << "CREATE TABLE t (id INT, v VARCHAR(20))";
      return Error();
    }));
    ASSERT_FALSE(db_->Run(Context::Background(), "INSERT", [](auto& s, long long&) {
      s << "INSERT INTO t (id, v) VALUES (1, 'one'), (2, NULL)";
      return Error();
    }));
  }

  bool isPg() const { return GetParam().name == "postgres"; }

  // Runs `sql` on `conn` and the loop until it is answered.
  Result<Rows> run(AsyncConnection& conn, const std::string& sql, long long timeoutMs = 0) {
    Result<Rows> out;
    bool got = false;
    conn.Query(sql, timeoutMs, [&](Result<Rows> r) {
      out = std::move(r);
      got = true;
    });
    loop_.restart();
    while (!got && loop_.run_one_for(std::chrono::seconds(20)) > 0) {
    }
    EXPECT_TRUE(got) << sql;
    return out;
  }

  boost::asio::io_context loop_;
  std::shared_ptr<Database> db_;
  AsyncTarget target_;
};

TEST_P(AsyncConnTest, ReadsRowsNullsAndErrorsAndReusesTheConnection) {
  auto conn = AsyncConnection::Make(loop_, target_);
  for (int round = 0; round < 3; ++round) {  // the same statement again: prepared once
    auto [rows, err] = run(*conn, "SELECT id, v FROM t ORDER BY id");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "one");
    EXPECT_EQ(rows[1][1], std::nullopt);
  }
  auto [none, err0] = run(*conn, "SELECT id FROM t WHERE id > 5");
  EXPECT_FALSE(err0);
  EXPECT_TRUE(none.empty());

  auto [bad, err] = run(*conn, "SELECT nope FROM t");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nope"), std::string::npos) << err.Text();
  // A refused statement leaves the connection usable.
  auto [again, err2] = run(*conn, "SELECT id, v FROM t ORDER BY id");
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(again.size(), 2u);
}

// A statement kept prepared across a table dropped and made again with other
// columns: while the table is gone its reads fail, and then they read the new
// table, numbers and empty texts as text.
TEST_P(AsyncConnTest, AStatementOutlivesItsTableBeingMadeAgain) {
  auto conn = AsyncConnection::Make(loop_, target_);
  const std::string sql = "SELECT * FROM t ORDER BY id";
  ASSERT_FALSE(run(*conn, sql).error);
  auto exec = [&](const std::string& statement) {
    ASSERT_FALSE(db_->Run(Context::Background(), statement, [&](auto& s, long long&) {
      s << statement;
      return Error();
    }));
  };
  exec("DROP TABLE t");
  EXPECT_TRUE(run(*conn, sql).error);
  exec("CREATE TABLE t (id BIGINT, v VARCHAR(20), n DOUBLE PRECISION)");
  exec("INSERT INTO t (id, v, n) VALUES (9007199254740993, '', 2.5)");
  auto [rows, err] = run(*conn, sql);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0], "9007199254740993");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], "2.5");
}

TEST_P(AsyncConnTest, StatementTimeoutIsAppliedAndClamped) {
  auto conn = AsyncConnection::Make(loop_, target_);
  const std::string sleep = isPg() ? "SELECT pg_sleep(2)" : "SELECT SLEEP(2)";
  const auto start = std::chrono::steady_clock::now();
  auto [rows, err] = run(*conn, sleep, 200);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1900));
  // PostgreSQL cancels with an error; MariaDB's SLEEP returns 1 when interrupted.
  if (isPg()) {
    EXPECT_TRUE(err);
  } else if (!err) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
  }
  // A deadline far beyond what the server takes (a year, 2^31 ms and more)
  // is clamped, not refused.
  for (long long ms : {2147483648LL, 31536000000LL, 359999996400000LL}) {
    auto [ok, e] = run(*conn, "SELECT id FROM t WHERE id = 1", ms);
    EXPECT_FALSE(e) << ms << ": " << e.Text();
    EXPECT_EQ(ok.size(), 1u);
  }
}

TEST_P(AsyncConnTest, AConnectionTheServerEndedIsOpenedAgain) {
  auto conn = AsyncConnection::Make(loop_, target_);
  auto [id, err] = run(*conn, isPg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
  ASSERT_FALSE(err) << err.Text();
  const std::string kill = isPg() ? "SELECT pg_terminate_backend(" + *id[0][0] + ")" : "KILL " + *id[0][0];
  ASSERT_FALSE(db_->Run(Context::Background(), "kill", [&](auto& s, long long&) {
    s << kill;
    return Error();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [rows, err2] = run(*conn, "SELECT id FROM t WHERE id = 2");
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(rows.size(), 1u);
}

TEST_P(AsyncConnTest, ABadPasswordFailsWithoutShowingIt) {
  Options o = scratch_->Options();
  o.Password = "wrong-password-123";
  o.DSN.clear();
  auto [db, err] = OpenDB(o);
  // The pool's first contact fails already; the loop's connection says why
  // in its own words, without the password.
  ASSERT_TRUE(err);
  AsyncTarget target = target_;
  if (isPg()) {
    target.conninfo += " password='wrong-password-123'";
  } else {
    target.mysql.Password = "wrong-password-123";
  }
  target.secrets.push_back("wrong-password-123");
  auto conn = AsyncConnection::Make(loop_, target);
  auto [rows, e] = run(*conn, "SELECT 1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrorKind::kConnect)) << e.Text();
  EXPECT_EQ(e.Text().find("wrong-password-123"), std::string::npos) << e.Text();
}

OSKEL_INSTANTIATE_FOR_BACKENDS(AsyncConnTest);

}  // namespace
