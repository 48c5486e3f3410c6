#include "pkg/db/loop_snapshots.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"
#include "test/support/log_capture.h"
#include "test/support/silent_proxy.h"

namespace oskel::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoopSnapshotsTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    ConnectMigrated();
    db_ = client::db::GlobalDB();
    domain_ = NewOskelDomain(db_);
    auto [target, err] = client::db::AsyncTargetFor(scratch_->Options());
    ASSERT_FALSE(err) << err.Text();
    snapshots_ = std::make_unique<LoopSnapshots>(loop_, target, 100);
  }
  void TearDown() override {
    snapshots_.reset();
    DatabaseTest::TearDown();
  }

  model::AlertSummary addAlert(const std::string& count) {
    model::AlertSummary a;
    a.Count = count;
    a.Messages = "[]";
    a.UpdateAt = model::Time(std::chrono::seconds(1700000000));
    auto [row, err] = domain_->AlertSummary(ctx_)->Create(a);
    EXPECT_FALSE(err) << err.Text();
    return row;
  }

  // Runs the loop until `done()` or the time is up.
  template <class F>
  void runUntil(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    loop_.restart();
    while (!done() && Clock::now() < end) loop_.run_one_for(10ms);
  }

  boost::asio::io_context loop_;
  std::shared_ptr<client::db::Database> db_;
  std::unique_ptr<OskelDomain> domain_;
  std::unique_ptr<LoopSnapshots> snapshots_;
  client::db::Context ctx_ = client::db::Context::Background();
};

TEST_P(LoopSnapshotsTest, ReadsTheNewestRowAndHandsOutTheSameRowWhileUnchanged) {
  LoopSnapshots::Row<model::AlertSummary> first, second, third;
  int answered = 0;
  auto join = [&](LoopSnapshots::Row<model::AlertSummary>& out) {
    snapshots_->Latest<model::AlertSummary>(std::nullopt, [&](const auto& r) {
      out = r;
      ++answered;
    });
  };
  join(first);
  runUntil([&] { return answered == 1; });
  EXPECT_TRUE(first.error.Is(client::db::ErrorKind::kNotFound)) << first.error.Text();

  addAlert(R"({"critical":1})");
  const auto newest = addAlert(R"({"critical":2})");
  join(first);
  runUntil([&] { return answered == 2; });
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(*first.value, newest);

  join(second);
  runUntil([&] { return answered == 3; });
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.value.get(), first.value.get());  // unchanged: the same object

  const auto newer = addAlert(R"({"critical":3})");
  join(third);
  runUntil([&] { return answered == 4; });
  ASSERT_FALSE(third.error);
  EXPECT_EQ(*third.value, newer);
}

// Reading an empty table is a lookup that found no row: the statement log
// writes it as a failed statement, at error level with its fields, as the
// pooled statements do.
TEST_P(LoopSnapshotsTest, AnEmptyTableIsLoggedAsAFailedLookup) {
  oskel::testing::LogCapture log("%l\t%v");

  LoopSnapshots::Row<model::Usage> got;
  bool answered = false;
  snapshots_->Latest<model::Usage>(std::nullopt, [&](const auto& r) {
    got = r;
    answered = true;
  });
  runUntil([&] { return answered; });
  ASSERT_TRUE(answered);
  EXPECT_TRUE(got.error.Is(client::db::ErrorKind::kNotFound)) << got.error.Text();
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("error\ttrace\t{\"error\":\"record not found\",\"elapsed\":\"", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"rows\":0,\"sql\":\"SELECT "), std::string::npos) << lines[0];
}

// The same ID with another time stamp is another row (a table emptied and
// filled again): it is read whole, not taken for the row held.
TEST_P(LoopSnapshotsTest, TheSameIdWithAnotherTimeStampIsReadWhole) {
  LoopSnapshots::Row<model::AlertSummary> first, second;
  int answered = 0;
  auto join = [&](LoopSnapshots::Row<model::AlertSummary>& out) {
    snapshots_->Latest<model::AlertSummary>(std::nullopt, [&](const auto& r) {
      out = r;
      ++answered;
    });
  };
  const auto held = addAlert(R"({"critical":1})");
  join(first);
  runUntil([&] { return answered == 1; });
  ASSERT_FALSE(first.error) << first.error.Text();
  {
    auto lease = db_->Acquire(ctx_);
    ASSERT_FALSE(lease.error) << lease.error.Text();
    const long long id = held.ID;
    lease.value.Session() << "UPDATE alert_summaries SET update_at = '2024-01-02 03:04:05' WHERE id = :id",
        soci::use(id);
  }
  join(second);
  runUntil([&] { return answered == 2; });
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_NE(second.value.get(), first.value.get());
  EXPECT_EQ(second.value->ID, held.ID);
  EXPECT_NE(second.value->UpdateAt, first.value->UpdateAt);
  EXPECT_EQ(second.value->Count, held.Count);
}

TEST_P(LoopSnapshotsTest, ALockedTableDelaysOnlyItsOwnReaders) {
  addAlert("{}");
  model::ProductList p;
  p.Product = R"([{"id":1}])";
  p.UpdateAt = model::Time(std::chrono::seconds(1700000000));
  ASSERT_FALSE(domain_->Products(ctx_)->Create(p).error);

  // Another session holds the alert table locked.
  auto lease = db_->Acquire(ctx_);
  ASSERT_FALSE(lease.error) << lease.error.Text();
  soci::session& s = lease.value.Session();
  const bool pg = GetParam().name == "postgres";
  if (pg) {
    s << "BEGIN";
    s << "LOCK TABLE alert_summaries IN ACCESS EXCLUSIVE MODE";
  } else {
    s << "LOCK TABLES alert_summaries WRITE";
  }

  int alertsAnswered = 0, alertsTimedOut = 0;
  const auto deadline = Clock::now() + 1500ms;
  for (int i = 0; i < 100; ++i) {
    snapshots_->Latest<model::AlertSummary>(deadline, [&](const auto& r) {
      ++alertsAnswered;
      // The statement's own time limit on the server is set from the same
      // deadline: when it ends the read first, that is the deadline too.
      if (r.error.Is(client::db::ErrorKind::kContext) && r.error.Text() == "context deadline exceeded") {
        ++alertsTimedOut;
      }
    });
  }
  // Refused beyond the bound of waiting calls.
  LoopSnapshots::Row<model::AlertSummary> refused;
  snapshots_->Latest<model::AlertSummary>(deadline, [&](const auto& r) { refused = r; });

  bool productsAnswered = false;
  LoopSnapshots::Row<model::ProductList> products;
  const auto asked = Clock::now();
  snapshots_->Latest<model::ProductList>(std::nullopt, [&](const auto& r) {
    products = r;
    productsAnswered = true;
  });
  runUntil([&] { return productsAnswered; });
  EXPECT_LT(Clock::now() - asked, 1000ms);
  ASSERT_FALSE(products.error) << products.error.Text();
  EXPECT_EQ(products.value->Product, p.Product);
  EXPECT_EQ(alertsAnswered, 0);
  EXPECT_EQ(refused.error.Text(), "too many calls waiting for alert_summaries");

  // The waiting calls leave at their deadline.
  runUntil([&] { return alertsAnswered == 100; }, 5s);
  EXPECT_EQ(alertsTimedOut, 100);
  if (pg) {
    s << "ROLLBACK";
  } else {
    s << "UNLOCK TABLES";
  }
  lease.value.Discard();
  // Once the lock is gone the table answers again.
  bool after = false;
  LoopSnapshots::Row<model::AlertSummary> again;
  snapshots_->Latest<model::AlertSummary>(Clock::now() + 5s, [&](const auto& r) {
    again = r;
    after = true;
  });
  runUntil([&] { return after; });
  EXPECT_FALSE(again.error) << again.error.Text();
}

// A read in flight on a connection gone silent holds its table no longer
// than the silence bound, whatever deadline it began with: found silent, it
// runs once more on a new connection while its call waits, and is dropped
// once its call has left; either way the later calls, with short deadlines,
// are answered from a new connection.
TEST_P(LoopSnapshotsTest, ASilentReadHoldsItsTableNoLongerThanTheSilenceBound) {
  const auto row = addAlert(R"({"critical":1})");
  client::db::Options o = scratch_->Options();
  o.DSN.clear();
  o.Host = "127.0.0.1";
  oskel::testing::SilentProxy proxy("127.0.0.1", o.Port);
  o.Port = proxy.Port();
  auto [target, err] = client::db::AsyncTargetFor(o);
  ASSERT_FALSE(err) << err.Text();
  target.bounds.connect = 5000ms;
  target.bounds.read = 500ms;
  target.bounds.readGrace = 200ms;
  using Row = LoopSnapshots::Row<model::AlertSummary>;
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the long call leaves" : "the long call stays");
    proxy.Resume();
    LoopSnapshots snapshots(loop_, target, 100);
    Row first;
    bool gotFirst = false;
    snapshots.Latest<model::AlertSummary>(Clock::now() + 10s, [&](const Row& r) {
      first = r;
      gotFirst = true;
    });
    runUntil([&] { return gotFirst; });
    ASSERT_FALSE(first.error) << first.error.Text();
    const int before = proxy.Accepted();

    proxy.SilenceOpen();
    Row longOne;
    bool gotLong = false;
    auto ticket = snapshots.Latest<model::AlertSummary>(Clock::now() + 100h, [&](const Row& r) {
      longOne = r;
      gotLong = true;
    });
    loop_.restart();
    loop_.poll();  // its read is sent, into the silence
    ASSERT_FALSE(gotLong);
    if (leaves) snapshots.Cancel<model::AlertSummary>(ticket);
    std::vector<Row> later(5);
    int answered = 0;
    for (auto& out : later) {
      snapshots.Latest<model::AlertSummary>(Clock::now() + 5s, [&](const Row& r) {
        out = r;
        ++answered;
      });
    }
    runUntil([&] { return answered == 5 && gotLong; });
    ASSERT_EQ(answered, 5);
    for (const auto& out : later) {
      ASSERT_FALSE(out.error) << out.error.Text();
      EXPECT_EQ(out.value->ID, row.ID);
    }
    ASSERT_TRUE(gotLong);
    if (leaves) {
      EXPECT_EQ(longOne.error.Text(), "context canceled");
    } else {
      ASSERT_FALSE(longOne.error) << longOne.error.Text();
      EXPECT_EQ(longOne.value->ID, row.ID);
    }
    EXPECT_GE(proxy.Accepted(), before + 2);  // the check's connection and a new one
  }
}

// The loops of a process hold each row once: a loop whose read finds the
// row another loop read takes the same object, for an old row as for a new.
TEST_P(LoopSnapshotsTest, LoopsSharingRowsHoldEachRowOnce) {
  auto [target, err] = client::db::AsyncTargetFor(scratch_->Options());
  ASSERT_FALSE(err) << err.Text();
  auto rows = std::make_shared<SharedRows>();
  boost::asio::io_context otherLoop;
  LoopSnapshots mine(loop_, target, 100, rows), other(otherLoop, target, 100, rows);
  auto latest = [&](LoopSnapshots& s, boost::asio::io_context& loop) {
    LoopSnapshots::Row<model::AlertSummary> out;
    bool got = false;
    s.Latest<model::AlertSummary>(std::nullopt, [&](const auto& r) {
      out = r;
      got = true;
    });
    loop.restart();
    const auto end = Clock::now() + 10s;
    while (!got && Clock::now() < end) loop.run_one_for(10ms);
    EXPECT_TRUE(got);
    return out;
  };
  for (const char* count : {R"({"critical":1})", R"({"critical":2})"}) {
    SCOPED_TRACE(count);
    addAlert(count);
    auto a = latest(mine, loop_);
    auto b = latest(other, otherLoop);
    ASSERT_FALSE(a.error) << a.error.Text();
    ASSERT_FALSE(b.error) << b.error.Text();
    EXPECT_EQ(a.value->Count, count);
    EXPECT_EQ(a.value.get(), b.value.get());
  }
}

OSKEL_INSTANTIATE_FOR_BACKENDS(LoopSnapshotsTest);

}  // namespace
}  // namespace oskel::db
