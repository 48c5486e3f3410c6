#include "pkg/client/db/async_conn.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cctype>
#include <chrono>
#include <string>

#include "pkg/client/db/connect.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/log_capture.h"
#include "test/support/silent_proxy.h"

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

  // The test's server reached on 127.0.0.1 through `port` (a proxy's), by
  // host and port rather than its connection string.
  AsyncTarget targetThrough(int port) {
    Options o = scratch_->Options();
    o.DSN.clear();
    o.Host = "127.0.0.1";
    o.Port = port;
    auto [target, err] = AsyncTargetFor(o);
    EXPECT_FALSE(err) << err.Text();
    return target;
  }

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
  // Until the server has let the session go.
  const long long session = std::stoll(*id[0][0]);
  const std::string alive = isPg() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :id"
                                   : "SELECT COUNT(*) FROM information_schema.processlist WHERE id = :id";
  ASSERT_TRUE(oskel::testing::Eventually([&] {
    long long n = -1;
    auto e = db_->Run(Context::Background(), alive, [&](auto& s, long long&) {
      if (isPg()) {
        int pid = static_cast<int>(session);
        s << alive, soci::use(pid), soci::into(n);
      } else {
        s << alive, soci::use(session), soci::into(n);
      }
      return Error();
    });
    return !e && n == 0;
  }));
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

// A server that refuses the connection: the error says so in words, as
// the pooled sessions' does.
TEST_P(AsyncConnTest, ARefusedConnectSaysConnectionRefused) {
  oskel::testing::FreePort closed;  // bound, never listening
  auto conn = AsyncConnection::Make(loop_, targetThrough(closed.Port()));
  auto [rows, e] = run(*conn, "SELECT 1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrorKind::kConnect)) << e.Text();
  std::string text = e.Text();
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(text.find("connection refused"), std::string::npos) << e.Text();
}

// A connection whose server went silent gives the statement up after its
// bound, once a second connection finds its session idle on the server (the
// statement never reached it): the statement runs once more on a new
// connection, which answers
// when the server is reachable again, and fails with a clear error when the
// new connection goes silent too.
TEST_P(AsyncConnTest, ASilentServerIsGivenUpOnAndANewConnectionTried) {
  oskel::testing::SilentProxy proxy("127.0.0.1", scratch_->Options().Port);
  AsyncTarget target = targetThrough(proxy.Port());
  target.bounds.connect = std::chrono::milliseconds(1000);
  target.bounds.read = std::chrono::milliseconds(1000);
  target.bounds.readGrace = std::chrono::milliseconds(500);
  auto conn = AsyncConnection::Make(loop_, target);
  const std::string sql = "SELECT id FROM t WHERE id = 1";
  ASSERT_FALSE(run(*conn, sql).error);
  ASSERT_EQ(proxy.Accepted(), 1);

  struct Case {
    const char* name;
    long long timeoutMs;  // the statement's own bound on the server (0: none)
  };
  for (const Case& c : {Case{"without statement timeout", 0}, Case{"with statement timeout", 300}}) {
    SCOPED_TRACE(c.name);
    const int before = proxy.Accepted();
    proxy.SilenceOpen();  // the open connection goes silent, a new one works
    auto [rows, e] = run(*conn, sql, c.timeoutMs);
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(proxy.Accepted(), before + 2);  // the check's connection, which found the session idle, and a new one
  }

  proxy.GoSilent();  // nothing answers, new connections neither
  auto [rows, e] = run(*conn, sql);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrorKind::kConnect)) << e.Text();
  EXPECT_NE(e.Text().find("no answer in 1000ms"), std::string::npos) << e.Text();

  proxy.Resume();
  auto [again, e2] = run(*conn, sql);
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_EQ(again.size(), 1u);
}

// Another session holds table t locked while it lives.
class TableLock {
 public:
  TableLock(Database& db, bool pg) : pg_(pg) {
    auto lease = db.Acquire(Context::Background());
    EXPECT_FALSE(lease.error) << lease.error.Text();
    lease_ = std::move(lease.value);
    soci::session& s = lease_.Session();
    if (pg_) {
      s << "BEGIN";
      s << "LOCK TABLE t IN ACCESS EXCLUSIVE MODE";
    } else {
      s << "LOCK TABLES t WRITE";
    }
  }
  void Release() {
    if (released_) return;
    released_ = true;
    soci::session& s = lease_.Session();
    if (pg_) {
      s << "ROLLBACK";
    } else {
      s << "UNLOCK TABLES";
    }
    lease_.Discard();
  }
  ~TableLock() { Release(); }

 private:
  bool pg_;
  bool released_ = false;
  Lease lease_;
};

// A statement waiting for a lock is a slow server, not a silent one: past
// each silence bound its session is found running from the checking
// session, and it is waited for on the same session (keeping its place in
// the lock's queue) until the lock goes and it is answered. Every check
// after the first asks the checking session kept from it: through a proxy,
// which counts the connections.
TEST_P(AsyncConnTest, AStatementWaitingForALockIsWaitedForPastTheSilenceBound) {
  using namespace std::chrono_literals;
  oskel::testing::SilentProxy proxy("127.0.0.1", scratch_->Options().Port);
  AsyncTarget target = targetThrough(proxy.Port());
  target.bounds.connect = 5000ms;
  target.bounds.read = 300ms;
  target.bounds.readGrace = 100ms;
  auto conn = AsyncConnection::Make(loop_, target);
  const std::string session = isPg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  auto before = run(*conn, session);
  ASSERT_FALSE(before.error) << before.error.Text();
  ASSERT_EQ(proxy.Accepted(), 1);

  TableLock lock(*db_, isPg());
  Result<Rows> out;
  bool got = false;
  const auto asked = std::chrono::steady_clock::now();
  conn->Query("SELECT id FROM t WHERE id = 1", 0, [&](Result<Rows> r) {
    out = std::move(r);
    got = true;
  });
  auto runWhile = [&](auto more) {
    loop_.restart();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (more() && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
  };
  // The first check opens the checking session.
  runWhile([&] { return !got && proxy.Accepted() < 2; });
  EXPECT_EQ(proxy.Accepted(), 2) << "the checking session";
  // Several silence bounds pass, each checked.
  runWhile([&] { return !got && std::chrono::steady_clock::now() - asked < 1500ms; });
  EXPECT_FALSE(got) << out.error.Text();
  EXPECT_EQ(proxy.Accepted(), 2) << "the checks after the first need no connection";
  lock.Release();
  runWhile([&] { return !got; });
  ASSERT_TRUE(got) << "the answer once the lock went";
  EXPECT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.value.size(), 1u);
  auto after = run(*conn, session);
  ASSERT_FALSE(after.error) << after.error.Text();
  EXPECT_EQ(after.value[0][0], before.value[0][0]);  // never connected again
}

// A statement waiting for a lock whose check cannot get a connection (the
// server takes no more, a listener accepts and never answers) is kept on
// its session: a second connection failing says nothing about the first.
// Every check tries a new connection; the statement is answered once the
// lock goes, on its own session.
TEST_P(AsyncConnTest, AStatementWaitingForALockIsKeptWhenItsCheckCannotConnect) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    void (oskel::testing::SilentProxy::*refuse)();
  };
  for (const Case& c : {Case{"new connections closed", &oskel::testing::SilentProxy::RefuseNew},
                        Case{"new connections silent", &oskel::testing::SilentProxy::SilenceNew}}) {
    SCOPED_TRACE(c.name);
    oskel::testing::SilentProxy proxy("127.0.0.1", scratch_->Options().Port);
    AsyncTarget target = targetThrough(proxy.Port());
    target.bounds.connect = 500ms;
    target.bounds.read = 300ms;
    target.bounds.readGrace = 100ms;
    auto conn = AsyncConnection::Make(loop_, target);
    const std::string session = isPg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
    auto before = run(*conn, session);
    ASSERT_FALSE(before.error) << before.error.Text();
    ASSERT_EQ(proxy.Accepted(), 1);

    TableLock lock(*db_, isPg());
    (proxy.*c.refuse)();
    Result<Rows> out;
    bool got = false;
    conn->Query("SELECT id FROM t WHERE id = 1", 0, [&](Result<Rows> r) {
      out = std::move(r);
      got = true;
    });
    loop_.restart();
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Three checks, each a connection that never became a session.
    while (!got && proxy.Accepted() < 4 && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
    EXPECT_FALSE(got) << out.error.Text();
    EXPECT_GE(proxy.Accepted(), 4);
    lock.Release();
    while (!got && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
    ASSERT_TRUE(got) << "the answer once the lock went";
    EXPECT_FALSE(out.error) << out.error.Text();
    EXPECT_EQ(out.value.size(), 1u);
    proxy.Resume();
    auto after = run(*conn, session);
    ASSERT_FALSE(after.error) << after.error.Text();
    EXPECT_EQ(after.value[0][0], before.value[0][0]);  // the same session throughout
  }
}

// A statement that its statement timeout ends, set as its caller asked, ends
// with the caller's deadline passing, in the words the deadline has
// elsewhere; one the server cancels for another reason (asked to, from
// another session) keeps the server's word.
TEST_P(AsyncConnTest, AStatementItsTimeoutEndsReportsTheCallersDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    long long timeoutMs;
    bool cancelled;  // cancelled from another session while it waits
    bool deadline;
  };
  for (const Case& c : {Case{"its timeout", 300, false, true}, Case{"cancelled", 60000, true, false}}) {
    SCOPED_TRACE(c.name);
    auto conn = AsyncConnection::Make(loop_, target_);
    auto id = run(*conn, isPg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
    ASSERT_FALSE(id.error) << id.error.Text();
    const long long session = std::stoll(*id.value[0][0]);
    TableLock lock(*db_, isPg());
    Result<Rows> out;
    bool got = false;
    conn->Query("SELECT id FROM t WHERE id = 1", c.timeoutMs, [&](Result<Rows> r) {
      out = std::move(r);
      got = true;
    });
    // Whether the statement waits for the lock on the server.
    auto waiting = [&] {
      const std::string sql = isPg() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :id AND wait_event_type = 'Lock'"
                                     : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id AND "
                                       "STATE LIKE 'Waiting for table%'";
      long long n = 0;
      auto e = db_->Run(Context::Background(), sql, [&](auto& s, long long&) {
        if (isPg()) {
          int pid = static_cast<int>(session);
          s << sql, soci::use(pid), soci::into(n);
        } else {
          s << sql, soci::use(session), soci::into(n);
        }
        return Error();
      });
      EXPECT_FALSE(e) << e.Text();
      return n == 1;
    };
    loop_.restart();
    const auto end = std::chrono::steady_clock::now() + 20s;
    if (c.cancelled) {
      while (!got && !waiting() && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
      ASSERT_FALSE(got) << out.error.Text();
      const std::string cancel =
          isPg() ? "SELECT pg_cancel_backend(" + std::to_string(session) + ")" : "KILL QUERY " + std::to_string(session);
      ASSERT_FALSE(db_->Run(Context::Background(), cancel, [&](auto& s, long long&) {
        s << cancel;
        return Error();
      }));
    }
    while (!got && std::chrono::steady_clock::now() < end) loop_.run_one_for(10ms);
    ASSERT_TRUE(got);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error.Is(ErrorKind::kContext), c.deadline) << out.error.Text();
    if (c.deadline) {
      EXPECT_EQ(out.error.Text(), "context deadline exceeded");
    } else {
      EXPECT_NE(out.error.Text().find(isPg() ? "canceling statement due to user request" : "1317"), std::string::npos)
          << out.error.Text();
    }
    lock.Release();
    // The connection goes on.
    auto after = run(*conn, "SELECT id FROM t WHERE id = 1", c.timeoutMs);
    EXPECT_FALSE(after.error) << after.error.Text();
  }
}

// A statement nobody waits for any more, on a connection gone silent, is
// checked at the silence bound however long its statement timeout, and
// fails without a second try: the next statement begins at once, on a new
// connection.
TEST_P(AsyncConnTest, ASilentStatementNobodyWaitsForIsDroppedAtTheSilenceBound) {
  using namespace std::chrono_literals;
  oskel::testing::SilentProxy proxy("127.0.0.1", scratch_->Options().Port);
  AsyncTarget target = targetThrough(proxy.Port());
  target.bounds.connect = 5000ms;
  target.bounds.read = 300ms;
  auto conn = AsyncConnection::Make(loop_, target);
  const std::string sql = "SELECT id FROM t WHERE id = 1";
  ASSERT_FALSE(run(*conn, sql).error);
  proxy.SilenceOpen();
  Result<Rows> dropped;
  bool gotDropped = false;
  conn->Query(sql, 100LL * 3600 * 1000, [&](Result<Rows> r) {
    dropped = std::move(r);
    gotDropped = true;
  });
  conn->Want({false, std::nullopt});
  auto [rows, e] = run(*conn, sql);  // asked after it, answered by a new connection
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_TRUE(gotDropped);
  EXPECT_EQ(dropped.error.Text(), std::string(isPg() ? "pg" : "mysql") + ": no answer from the database in 300ms");
  EXPECT_EQ(proxy.Accepted(), 3);  // the first connection, the check's, the new one
}

// Every statement is written to the statement log as the pooled sessions
// write theirs: failures at error, slow ones at warn, none when silent.
TEST_P(AsyncConnTest, StatementsAreLoggedAtTheConfiguredLevel) {
  const std::string slow = isPg() ? "SELECT pg_sleep(0.05)" : "SELECT SLEEP(0.05)";
  const std::string bad = "SELECT nope FROM t";

  struct Case {
    StatementLogLevel level;
    bool slowLogged, badLogged;
  };
  for (const Case& c : {Case{StatementLogLevel::kWarn, true, true}, Case{StatementLogLevel::kError, false, true},
                        Case{StatementLogLevel::kSilent, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    oskel::testing::LogCapture log;
    AsyncTarget target = target_;
    target.log = {c.level, std::chrono::milliseconds(1)};
    auto conn = AsyncConnection::Make(loop_, target);
    ASSERT_FALSE(run(*conn, slow).error);
    EXPECT_TRUE(run(*conn, bad).error);
    bool slowLine = false, badLine = false;
    for (const auto& line : log.Lines()) {
      if (line.find(slow) != std::string::npos) slowLine = line.find("warn") != std::string::npos;
      if (line.find(bad) != std::string::npos) badLine = line.find("\"error\"") != std::string::npos;
    }
    EXPECT_EQ(slowLine, c.slowLogged);
    EXPECT_EQ(badLine, c.badLogged);
  }
}

// After an answer larger than the connection's bound its session ends (the
// client library's buffers stay at the largest answer's size while it
// lives): the next statement runs on a new one. Small answers keep it.
TEST_P(AsyncConnTest, AHugeAnswerEndsItsSession) {
  auto conn = AsyncConnection::Make(loop_, target_);
  const std::string id = isPg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()";
  auto first = run(*conn, id);
  ASSERT_FALSE(first.error) << first.error.Text();
  auto second = run(*conn, id);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.value[0][0], first.value[0][0]);
  auto [huge, err] = run(*conn, "SELECT REPEAT('x', 2000000)");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(huge[0][0]->size(), 2000000u);
  auto third = run(*conn, id);
  ASSERT_FALSE(third.error);
  EXPECT_NE(third.value[0][0], first.value[0][0]);
}

OSKEL_INSTANTIATE_FOR_BACKENDS(AsyncConnTest);

}  // namespace
