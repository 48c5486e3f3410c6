#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"

namespace oskel::db {
namespace {

using namespace std::chrono_literals;
using client::db::ErrorKind;

model::Time at(long long secondsSinceEpoch, long long micros = 0) {
  return model::Time(std::chrono::seconds(secondsSinceEpoch)) + std::chrono::microseconds(micros);
}

class StoreTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_pattern("%l\t%v");
    spdlog::set_default_logger(logger);
    ConnectMigrated();
    domain_ = NewOskelDomain();
  }
  bool logged(const std::string& text) {
    for (const auto& l : sink_->last_formatted()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::unique_ptr<OskelDomain> domain_;
  Context ctx_ = Context::Background();
};

// Every store on an empty table: GetLatest (and the pod views) fail with the
// not-found error, which the statement log records as a failed lookup.
TEST_P(StoreTest, EmptyTablesAreNotFound) {
  std::vector<Error> errors{
      domain_->ResourceSummary(ctx_)->GetLatest().error, domain_->PodSummary(ctx_)->GetLatest().error,
      domain_->PodSummary(ctx_)->GetClusterView().error,  domain_->PodSummary(ctx_)->GetNamespaceView().error,
      domain_->PodSummary(ctx_)->GetPodView().error,      domain_->AlertSummary(ctx_)->GetLatest().error,
      domain_->Products(ctx_)->GetLatest().error,         domain_->Usage(ctx_)->GetLatest().error,
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.Text(), "record not found");
    EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  }
  EXPECT_FALSE(domain_->Usage(ctx_)->GetLatest());  // a result reads true only on success
  EXPECT_TRUE(logged("error\ttrace\t{\"error\":\"record not found\""));
}

// Texts come back byte for byte: multi-byte UTF-8 (four-byte too), quotes,
// backslashes, a bare "null", "{}" and "[]".
TEST_P(StoreTest, RoundTripsEveryColumnByteExact) {
  const std::string nasty = R"([{"name":"集群-1 \"q\" \\ 🚀","provider":3,"node_arch":[1,2]}])";
  model::ResourceSummary rs{0, "{}", -7, R"({"total":3,"healthy":2})", R"({"total":2147483647})", nasty, at(1700000000, 123456)};
  auto [r, err] = domain_->ResourceSummary(ctx_)->Create(rs);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_GT(r.ID, 0);
  auto [got, gerr] = domain_->ResourceSummary(ctx_)->GetLatest();
  ASSERT_TRUE(gerr.Ok()) << gerr.Text();
  rs.ID = r.ID;
  EXPECT_EQ(got, rs);

  model::AlertSummary as{0, R"({"critical":1,"info":0,"warning":4294967296})", R"(["a\tb 🚨 'x'; DROP TABLE usages; --"])", at(1700000001)};
  auto created = domain_->AlertSummary(ctx_)->Create(as);
  ASSERT_TRUE(created.error.Ok()) << created.error.Text();
  EXPECT_TRUE(created);
  as.ID = created.value.ID;
  EXPECT_EQ(domain_->AlertSummary(ctx_)->GetLatest().value, as);

  model::ProductList pl{0, "null", at(1700000002)};
  pl.ID = domain_->Products(ctx_)->Create(pl).value.ID;
  EXPECT_EQ(domain_->Products(ctx_)->GetLatest().value, pl);

  model::Usage us{0, R"({"cpu":{"usage":0.1,"total":16},"memory":{"usage":0,"total":0},"pod":{"usage":3,"total":110},"disk":{"usage":1.5e+10,"total":3.4028235e+38}})",
                  R"({"cpu":[{"timestamp":1700000000,"value":"0.25"}],"memory":null})", at(1700000003, 1)};
  us.ID = domain_->Usage(ctx_)->Create(us).value.ID;
  EXPECT_EQ(domain_->Usage(ctx_)->GetLatest().value, us);
  // The statement carrying the SQL-looking text did nothing but store it.
  EXPECT_TRUE(domain_->Usage(ctx_)->GetLatest().error.Ok());
}

// The newest row is the highest ID, not the newest time stamp: an earlier
// cycle that inserts last wins.
TEST_P(StoreTest, LatestIsHighestIDNotNewestTime) {
  auto store = domain_->PodSummary(ctx_);
  model::PodSummary later{0, R"([{"cluster":"b"}])", "null", "null", at(1700000100)};
  model::PodSummary earlier{0, R"([{"cluster":"a","pod_count":{"total":1}}])", R"([{"cluster":"a","namespace":"n"}])",
                            R"([{"cluster":"a","namespace":"n","pod":"p","pod_count":{"total":1,"healthy":1}}])", at(1700000000)};
  auto first = store->Create(later);
  auto second = store->Create(earlier);
  ASSERT_TRUE(first.error.Ok() && second.error.Ok());
  EXPECT_GT(second.value.ID, first.value.ID);
  auto [latest, err] = store->GetLatest();
  ASSERT_TRUE(err.Ok());
  EXPECT_EQ(latest.ID, second.value.ID);
  EXPECT_EQ(latest.UpdateAt, earlier.UpdateAt);

  auto cv = store->GetClusterView();
  auto nv = store->GetNamespaceView();
  auto pv = store->GetPodView();
  EXPECT_EQ(cv.value, (model::PodSummary{0, earlier.ClusterView, "", "", {}}));
  EXPECT_EQ(nv.value, (model::PodSummary{0, "", earlier.NamespaceView, "", {}}));
  EXPECT_EQ(pv.value, (model::PodSummary{0, "", "", earlier.PodView, {}}));
}

TEST_P(StoreTest, DeleteOutdatedKeepsTheCutOffRow) {
  auto store = domain_->ResourceSummary(ctx_);
  const model::Time cut = at(1700043200, 500000);
  struct Case {
    model::Time stamp;
    bool kept;
  };
  const Case cases[] = {{cut - 1s, false}, {cut - 1us, false}, {cut, true}, {cut + 1s, true}};
  std::vector<long long> ids;
  for (const auto& c : cases) ids.push_back(store->Create({0, "{}", 0, "{}", "{}", "null", c.stamp}).value.ID);
  ASSERT_TRUE(store->DeleteOutdated(cut).Ok());
  auto db = client::db::GlobalDB();
  for (size_t i = 0; i < ids.size(); ++i) {
    int n = -1;
    db->Run(ctx_, "count", [&](soci::session& s, long long&) {
      s << "SELECT COUNT(*) FROM resource_summaries WHERE id = :id", soci::use(ids[i]), soci::into(n);
      return Error();
    });
    EXPECT_EQ(n, cases[i].kept ? 1 : 0) << "row " << i;
  }
}

TEST_P(StoreTest, NullViewsReadAsEmpty) {
  auto db = client::db::GlobalDB();
  Error err = db->Run(ctx_, "insert", [&](soci::session& s, long long&) {
    std::string t = db->TimeParam(at(1700000000));
    s << "INSERT INTO pod_summaries (cluster_view, update_at) VALUES ('[]', :t)", soci::use(t);
    return Error();
  });
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto [row, gerr] = domain_->PodSummary(ctx_)->GetLatest();
  ASSERT_TRUE(gerr.Ok()) << gerr.Text();
  EXPECT_EQ(row.ClusterView, "[]");
  EXPECT_EQ(row.NamespaceView, "");
  EXPECT_EQ(domain_->PodSummary(ctx_)->GetPodView().value.PodView, "");
}

TEST_P(StoreTest, ConcurrentCreatesEachGetTheirOwnID) {
  std::vector<std::thread> threads;
  std::vector<long long> ids(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto store = NewOskelDomain()->AlertSummary(Context::Background());
      ids[i] = store->Create({0, "{}", "[]", at(1700000000 + i)}).value.ID;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_GT(ids.front(), 0);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_LE(client::db::GlobalDB()->IdleConnections(), 10);
}

TEST_P(StoreTest, ExpiredContextFailsBeforeTheStatement) {
  auto store = domain_->Usage(Context::WithTimeout(-1s));
  EXPECT_EQ(store->GetLatest().error.Text(), "context deadline exceeded");
  auto cancelled = domain_->Usage(Context::WithCancel([] { return true; }));
  EXPECT_EQ(cancelled->GetLatest().error.Text(), "context canceled");
}

TEST_P(StoreTest, DeleteByID) {
  auto store = domain_->Usage(ctx_);
  auto [row, err] = store->Create({0, "{}", "{}", at(1700000000)});
  ASSERT_TRUE(err.Ok());
  EXPECT_TRUE(store->Delete(std::to_string(row.ID)).Ok());
  EXPECT_EQ(store->Delete(std::to_string(row.ID)).Text(), "Usage " + std::to_string(row.ID) + " not found");
  EXPECT_EQ(store->Delete("1 OR 1=1").Text(), "invalid Usage id \"1 OR 1=1\"");
}

OSKEL_INSTANTIATE_FOR_BACKENDS(StoreTest);

}  // namespace
}  // namespace oskel::db

namespace oskel::db {
namespace {

// Pool limits: with every connection lent out, a caller waits until its
// context ends; sessions past their lifetime are closed, not reused.
TEST_P(StoreTest, PoolWaitsForAFreeConnectionWithinTheContext) {
  client::db::Options o = scratch_->Options();
  auto [db, err] = client::db::OpenDB(o, client::db::PoolLimits{1, 1, std::chrono::seconds(300)});
  ASSERT_TRUE(err.Ok()) << err.Text();
  {
    auto held = db->Acquire(Context::Background());
    ASSERT_TRUE(held.error.Ok());
    auto waiting = db->Acquire(Context::WithTimeout(20ms));
    EXPECT_EQ(waiting.error.Text(), "context deadline exceeded");
    EXPECT_EQ(NewOskelDomain(db)->Usage(Context::WithTimeout(20ms))->GetLatest().error.Text(),
              "context deadline exceeded");
    EXPECT_EQ(db->OpenConnections(), 1);
  }
  auto again = db->Acquire(Context::WithTimeout(5s));
  EXPECT_TRUE(again.error.Ok()) << again.error.Text();

  auto [shortLived, serr] = client::db::OpenDB(o, client::db::PoolLimits{4, 4, std::chrono::seconds(0)});
  ASSERT_TRUE(serr.Ok());
  EXPECT_EQ(NewOskelDomain(shortLived)->Usage(ctx_)->GetLatest().error.Text(), "record not found");
  EXPECT_EQ(shortLived->OpenConnections(), 0);
  EXPECT_EQ(shortLived->IdleConnections(), 0);
}

// The statement log: message "trace", fields error (failed only), elapsed,
// rows and sql; statements with their placeholders, never values or secrets.
TEST_P(StoreTest, StatementLogLines) {
  client::db::Options o = scratch_->Options();
  o.Advanced = client::db::AdvancedSettings{{"logLevel", "info"}};
  auto [db, err] = client::db::OpenDB(o);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto store = NewOskelDomain(db)->Products(ctx_);
  ASSERT_TRUE(store->Create({0, R"([{"id":1}])", at(1700000000)}).error.Ok());
  EXPECT_TRUE(logged("info\ttrace\t{\"elapsed\":\""));
  EXPECT_TRUE(logged("ms\",\"rows\":1,\"sql\":\"INSERT INTO "));
  EXPECT_FALSE(logged("[{\\\"id\\\":1}]"));  // values are not logged

  Error failed = db->Run(ctx_, "SELECT nothing FROM no_such_table", [](soci::session& s, long long&) {
    s << "SELECT nothing FROM no_such_table";
    return Error();
  });
  EXPECT_FALSE(failed.Ok());
  EXPECT_TRUE(logged("error\ttrace\t{\"error\":\""));
  EXPECT_TRUE(logged("\"sql\":\"SELECT nothing FROM no_such_table\"}"));
  for (const auto& line : sink_->last_formatted()) EXPECT_EQ(line.find(o.Password), std::string::npos) << line;

  // "advanced" without a level logs as the default does: an empty table's
  // lookup is a failed statement, at error level.
  client::db::Options noLevel = scratch_->Options();
  noLevel.Advanced = client::db::AdvancedSettings{{"slowThreshold", "100ms"}};
  auto [ndb, nerr] = client::db::OpenDB(noLevel);
  ASSERT_TRUE(nerr.Ok()) << nerr.Text();
  sink_->last_formatted();
  EXPECT_EQ(NewOskelDomain(ndb)->Usage(ctx_)->GetLatest().error.Text(), "record not found");
  EXPECT_TRUE(logged("error\ttrace\t{\"error\":\"record not found\",\"elapsed\":\""));

  // Silent when asked to be.
  client::db::Options quiet = scratch_->Options();
  quiet.Advanced = client::db::AdvancedSettings{{"logLevel", "silent"}};
  auto [qdb, qerr] = client::db::OpenDB(quiet);
  ASSERT_TRUE(qerr.Ok());
  size_t before = sink_->last_formatted().size();
  EXPECT_EQ(NewOskelDomain(qdb)->Usage(ctx_)->GetLatest().error.Text(), "record not found");
  EXPECT_EQ(sink_->last_formatted().size(), before);
}

}  // namespace
}  // namespace oskel::db

namespace oskel::db {
namespace {

// The server connects without migrating; until the tables exist its reads
// fail with the database's error, not with "record not found".
TEST_P(StoreTest, ReadsBeforeMigrationFail) {
  oskel::testing::ScratchDatabase bare(GetParam());
  ASSERT_TRUE(bare.Ok());
  client::db::Options o = bare.Options();
  auto [db, err] = client::db::OpenDB(o);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto [row, gerr] = NewOskelDomain(db)->ResourceSummary(ctx_)->GetLatest();
  EXPECT_FALSE(gerr.Ok());
  EXPECT_FALSE(gerr.Is(ErrorKind::kNotFound)) << gerr.Text();
  EXPECT_NE(gerr.Text().find("resource_summaries"), std::string::npos) << gerr.Text();
}

// A statement outliving the caller's deadline is stopped by the server, and
// the session goes back to the pool without the timeout.
TEST_P(StoreTest, DeadlineBoundsTheStatement) {
  auto db = client::db::GlobalDB();
  const bool pg = GetParam().name == "postgres";
  const std::string sleep = pg ? "SELECT CAST(pg_sleep(5) AS text)" : "SELECT SLEEP(5)";
  Error err = db->Run(Context::WithTimeout(300ms), sleep, [&](soci::session& s, long long&) {
    std::string out;
    soci::indicator ind;
    s << sleep, soci::into(out, ind);
    // MariaDB ends an interrupted SLEEP with the value 1 instead of an error.
    if (!pg && out == "1") return Error("interrupted");
    return Error();
  });
  EXPECT_FALSE(err.Ok());
  // The next statement without a deadline is not cut short.
  EXPECT_EQ(domain_->Usage(ctx_)->GetLatest().error.Text(), "record not found");

  // A session keeps its timeout between calls: a later call with a longer
  // deadline gets the longer bound, on whichever pooled session it lands.
  const std::string shortSleep = pg ? "SELECT CAST(pg_sleep(0.5) AS text)" : "SELECT SLEEP(0.5)";
  for (auto deadline : {200ms, 5000ms}) {
    Error e = db->Run(Context::WithTimeout(deadline), shortSleep, [&](soci::session& s, long long&) {
      std::string out;
      soci::indicator ind;
      s << shortSleep, soci::into(out, ind);
      if (!pg && out == "1") return Error("interrupted");
      return Error();
    });
    EXPECT_EQ(e.Ok(), deadline == 5000ms) << deadline.count() << " ms: " << e.Text();
  }
}

}  // namespace
}  // namespace oskel::db
