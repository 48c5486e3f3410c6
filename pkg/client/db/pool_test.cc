// The pool against real databases when sessions break: a statement whose
// session broke before it could take effect runs once more on a new session,
// one whose COMMIT was under way does not, connecting to a server that
// went silent gives up, and a statement its timeout ends reports the
// caller's deadline.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pkg/client/db/connect.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/silent_proxy.h"

namespace {

using namespace oskel::client::db;
using namespace std::chrono_literals;

class PoolTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    Options o = scratch_->Options();
    auto [db, err] = OpenDB(o);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
    exec("CREATE TABLE t (n INT)");
  }

  bool isPg() const { return GetParam().name == "postgres"; }

  void exec(const std::string& sql) {
    Error err = db_->Run(Context::Background(), sql, [&](soci::session& s, long long&) {
      s << sql;
      return Error();
    });
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  long long rows() {
    long long n = -1;
    Error err = db_->Run(Context::Background(), "SELECT COUNT(*) FROM t", [&](soci::session& s, long long&) {
      s << "SELECT COUNT(*) FROM t", soci::into(n);
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  // Makes the server end the session running it, in the middle of a statement.
  void endOwnSession(soci::session& s) {
    if (isPg()) {
      int ended = 0;
      s << "SELECT pg_terminate_backend(pg_backend_pid())::int", soci::into(ended);
    } else {
      s << "KILL CONNECTION CONNECTION_ID()";
    }
  }

  std::shared_ptr<Database> db_;
};

// The session breaks after the INSERT was sent but before its COMMIT: the
// server rolls it back, and the statement runs once more on a new session.
// A read that breaks runs once more as well. Nothing is lost or doubled.
TEST_P(PoolTest, AStatementWhoseSessionBrokeBeforeItsCommitRunsOnceMore) {
  int tries = 0;
  Error err = db_->Run(Context::WithTimeout(20s), "INSERT INTO t (n) VALUES (1)", [&](soci::session& s, long long& r) {
    ++tries;
    s << "INSERT INTO t (n) VALUES (1)";
    if (tries == 1) endOwnSession(s);
    r = 1;
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(rows(), 1);

  tries = 0;
  long long n = -1;
  err = db_->Run(Context::WithTimeout(20s), "SELECT COUNT(*) FROM t", [&](soci::session& s, long long&) {
    if (++tries == 1) endOwnSession(s);
    s << "SELECT COUNT(*) FROM t", soci::into(n);
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(n, 1);

  // Every try breaks: the second failure is the answer, there is no third.
  tries = 0;
  err = db_->Run(Context::WithTimeout(20s), "INSERT INTO t (n) VALUES (2)", [&](soci::session& s, long long&) {
    ++tries;
    s << "INSERT INTO t (n) VALUES (2)";
    endOwnSession(s);
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(rows(), 1);
}

// The session ends while the server commits (a deferred trigger ends it): the
// client cannot tell whether the row was stored, so it is not tried again.
TEST_P(PoolTest, AWriteWhoseCommitWasUnderWayIsNotTriedAgain) {
  if (!isPg()) GTEST_SKIP() << "only PostgreSQL runs code of ours at COMMIT (deferred constraint triggers)";
  exec("CREATE FUNCTION end_session() RETURNS trigger AS $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); "
       "RETURN NULL; END $$ LANGUAGE plpgsql");
  exec("CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
       "EXECUTE FUNCTION end_session()");
  int tries = 0;
  Error err = db_->Run(Context::WithTimeout(20s), "INSERT INTO t (n) VALUES (1)", [&](soci::session& s, long long&) {
    ++tries;
    s << "INSERT INTO t (n) VALUES (1)";
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(tries, 1);
}

// A server that accepts and then says nothing: opening a session gives up
// after the connection string's connect timeout, with an error that does not
// show the password.
TEST_P(PoolTest, ConnectingToASilentServerGivesUp) {
  Options target = scratch_->Options();
  oskel::testing::SilentProxy proxy(target.Host, target.Port);
  proxy.GoSilent();
  Options o = oskel::testing::ThroughPort(GetParam(), target, proxy.Port(), 2);
  Result<std::shared_ptr<Database>> opened;
  std::atomic<bool> done{false};
  std::thread open([&] {
    opened = OpenDB(o);
    done = true;
  });
  const bool ended = oskel::testing::Eventually([&] { return done.load(); }, 60s);
  if (!ended) proxy.Resume();  // lets a hung connect end, so the test can report it
  open.join();
  ASSERT_TRUE(ended) << "the connect waited on the silent server";
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.value, nullptr);
  EXPECT_EQ(opened.error.Text().find(target.Password), std::string::npos) << opened.error.Text();
  EXPECT_EQ(proxy.Accepted(), 1);
}

// A statement whose statement timeout, set from its caller's deadline, ends
// it (it waits for a lock) fails with that deadline passing, as a call past
// its deadline before the statement began does.
TEST_P(PoolTest, AStatementItsTimeoutEndsFailsWithTheCallersDeadline) {
  auto lease = db_->Acquire(Context::Background());
  ASSERT_FALSE(lease.error) << lease.error.Text();
  soci::session& s = lease.value.Session();
  if (isPg()) {
    s << "BEGIN";
    s << "LOCK TABLE t IN ACCESS EXCLUSIVE MODE";
  } else {
    s << "LOCK TABLES t WRITE";
  }
  const auto ctx = Context::WithTimeout(300ms);
  long long n = -1;
  Error err = db_->Run(ctx, "SELECT COUNT(*) FROM t", [&](soci::session& session, long long&) {
    session << "SELECT COUNT(*) FROM t", soci::into(n);
    return Error();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kContext)) << err.Text();
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Expired());
  if (isPg()) {
    s << "ROLLBACK";
  } else {
    s << "UNLOCK TABLES";
  }
  EXPECT_EQ(rows(), 0);  // the pool goes on
}

OSKEL_INSTANTIATE_FOR_BACKENDS(PoolTest);

}  // namespace
