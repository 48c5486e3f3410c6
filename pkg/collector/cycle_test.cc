// One cycle and the clean-up against real databases: rows of one cycle share
// their stamp, a failing sibling service costs only its own rows, the
// clean-up keeps a row stamped exactly at the cut-off, a cycle after the
// database ended its sessions stores every row once, and a database that
// goes silent ends a cycle with errors.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <thread>

#include "pkg/client/db/connect.h"
#include "test/support/collector_fixture.h"
#include "pkg/db/oskel_domain.h"
#include "pkg/logger/logger.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/silent_proxy.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;
namespace av1 = ::lumarch::io::api::alert::v1alpha1;
namespace qv1 = ::v1alpha1::quorlent;
using namespace std::chrono_literals;

model::Time at(long long s) { return model::Time(std::chrono::seconds(s)); }

class Cycle : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    ConnectMigrated();
    domain_ = db::NewOskelDomain();
    UseClients(fakes_.Dial());

    tv1::clusters::ListClustersResponse list;
    auto* c = list.add_items();
    c->mutable_metadata()->set_name("alpha");
    c->mutable_status()->set_phase(tv1::clusters::Running);
    c->mutable_status()->mutable_pod_summary()->set_total_num(3);
    fakes_.trevik.cluster.script.ListClusters.Reply(list);
    qv1::ListQuorlentsResponse modules;
    modules.add_data()->set_id("lumarch");
    fakes_.pravix.quorlents.script.ListQuorlents.Reply(modules);
    av1::CountAlertResponse counts;
    (*counts.add_data()->add_items()->mutable_sum())["warning"] = 2;
    fakes_.lumarch.alert.script.CountAlert.Reply(counts);
  }
  void TearDown() override {
    collector_.reset();
    DatabaseTest::TearDown();
  }

  // A collector over `clients`, its clock fixed unless `settings` say otherwise.
  void UseClients(Clients clients, Settings settings = testing::FixedClock()) {
    collector_ = std::make_unique<OskelCollector>(config::OskelCollectorOption{}, domain_, std::move(clients),
                                                  std::move(settings));
  }

  db::Context ctx() const { return db::Context::Background(); }

  // A handle of the test's own on the server's test database (not the
  // scratch one), to look at and end the scratch database's sessions.
  std::shared_ptr<client::db::Database> admin() {
    client::db::Options o;
    if (!oskel::testing::BackendOptions(GetParam(), o)) return nullptr;
    auto [db, err] = client::db::OpenDB(o);
    EXPECT_TRUE(err.Ok()) << err.Text();
    return db;
  }

  // The server's ids of the sessions on the scratch database.
  std::vector<long long> sessions(client::db::Database& admin) {
    const std::string sql = GetParam().name == "postgres"
                                ? "SELECT pid::bigint FROM pg_stat_activity WHERE datname = :db"
                                : "SELECT CAST(id AS SIGNED) FROM information_schema.processlist WHERE db = :db";
    std::string name = scratch_->Options().Database;
    std::vector<long long> ids;
    auto err = admin.Run(ctx(), sql, [&](soci::session& s, long long& rows) {
      soci::rowset<soci::row> rs = (s.prepare << sql, soci::use(name));
      for (const auto& r : rs) ids.push_back(r.get<long long>(0));
      rows = static_cast<long long>(ids.size());
      return client::db::Error();
    });
    EXPECT_TRUE(err.Ok()) << err.Text();
    return ids;
  }

  // Ends every session on the scratch database from the server's side, as a
  // restart or an administrator does, and waits until the server has let
  // them go.
  void killSessions() {
    auto a = admin();
    ASSERT_TRUE(a);
    const auto ids = sessions(*a);
    ASSERT_FALSE(ids.empty());
    for (long long id : ids) {
      const std::string sql =
          GetParam().name == "postgres" ? "SELECT pg_terminate_backend(:id)::int" : "KILL CONNECTION :id";
      auto err = a->Run(ctx(), sql, [&](soci::session& s, long long&) {
        if (GetParam().name == "postgres") {
          int pid = static_cast<int>(id), ended = 0;
          s << sql, soci::use(pid), soci::into(ended);
        } else {
          s << sql, soci::use(id);
        }
        return client::db::Error();
      });
      ASSERT_TRUE(err.Ok()) << err.Text();
    }
    ASSERT_TRUE(oskel::testing::Eventually([&] { return sessions(*a).empty(); }));
  }

  // Rows in each of the five tables, read on a handle of its own.
  std::vector<long long> rowCounts() {
    auto options = scratch_->Options();
    auto [db, err] = client::db::OpenDB(options);
    EXPECT_TRUE(err.Ok()) << err.Text();
    std::vector<long long> out;
    if (!db) return out;
    for (const char* table : {"resource_summaries", "pod_summaries", "alert_summaries", "product_lists", "usages"}) {
      const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
      long long n = -1;
      auto e = db->Run(ctx(), sql, [&](soci::session& s, long long&) {
        s << sql, soci::into(n);
        return client::db::Error();
      });
      EXPECT_TRUE(e.Ok()) << e.Text();
      out.push_back(n);
    }
    return out;
  }

  testing::SiblingFakes fakes_;
  std::shared_ptr<const db::OskelDomain> domain_;
  std::unique_ptr<OskelCollector> collector_;
};

TEST_P(Cycle, ObservabilityFailureCostsOnlyAlertAndUsageRows) {
  // The observability service is unreachable: its clients dial a port that is
  // bound but never listens, so every call is refused.
  oskel::testing::FreePort closed;
  UseClients(testing::SiblingFakes::On(testing::SiblingFakes::Connected(fakes_.trevik.Address()),
                                       testing::SiblingFakes::Channel("127.0.0.1:" + std::to_string(closed.Port())),
                                       testing::SiblingFakes::Connected(fakes_.pravix.Address())));
  collector_->Collect();
  auto resource = domain_->ResourceSummary(ctx())->GetLatest();
  ASSERT_TRUE(resource.error.Ok()) << resource.error.Text();
  EXPECT_EQ(resource.value.Cluster, R"({"total":1,"healthy":1})");
  EXPECT_EQ(resource.value.Pod, R"({"total":3})");
  EXPECT_EQ(resource.value.UpdateAt, at(1700000000));
  auto pods = domain_->PodSummary(ctx())->GetLatest();
  ASSERT_TRUE(pods.error.Ok());
  EXPECT_EQ(pods.value.ClusterView, R"([{"cluster":"alpha","pod_count":{"total":3}}])");
  EXPECT_EQ(pods.value.UpdateAt, at(1700000000));
  auto products = domain_->Products(ctx())->GetLatest();
  ASSERT_TRUE(products.error.Ok());
  EXPECT_EQ(products.value.Product, R"([{"id":6}])");
  EXPECT_EQ(domain_->AlertSummary(ctx())->GetLatest().error.Text(), "record not found");
  EXPECT_EQ(domain_->Usage(ctx())->GetLatest().error.Text(), "record not found");
}

TEST_P(Cycle, RowsOfOneCycleShareTheirStamp) {
  collector_->Collect();
  auto alerts = domain_->AlertSummary(ctx())->GetLatest();
  ASSERT_TRUE(alerts.error.Ok()) << alerts.error.Text();
  EXPECT_EQ(alerts.value.Count, R"({"critical":0,"info":0,"warning":2})");
  EXPECT_EQ(alerts.value.Messages, "[]");
  auto usage = domain_->Usage(ctx())->GetLatest();
  ASSERT_TRUE(usage.error.Ok());
  EXPECT_EQ(usage.value.UsageRange, R"({"cpu":null,"memory":null})");
  for (auto stamp : {alerts.value.UpdateAt, usage.value.UpdateAt, domain_->ResourceSummary(ctx())->GetLatest().value.UpdateAt,
                     domain_->PodSummary(ctx())->GetLatest().value.UpdateAt, domain_->Products(ctx())->GetLatest().value.UpdateAt})
    EXPECT_EQ(stamp, at(1700000000));
}

TEST_P(Cycle, CleanUpKeepsTheRowAtTheCutOff) {
  const model::Time cut = at(1700000000);
  auto older = domain_->Products(ctx())->Create({0, "null", cut - 1s});
  auto exact = domain_->Products(ctx())->Create({0, "null", cut});
  auto oldUsage = domain_->Usage(ctx())->Create({0, "{}", "{}", cut - 1s});
  auto oldAlert = domain_->AlertSummary(ctx())->Create({0, "{}", "[]", cut - 1h});
  ASSERT_TRUE(older.error.Ok() && exact.error.Ok() && oldUsage.error.Ok() && oldAlert.error.Ok());

  collector_->cleanOutdatedData(cut);
  EXPECT_EQ(domain_->Products(ctx())->GetLatest().value.ID, exact.value.ID);
  EXPECT_FALSE(domain_->Products(ctx())->Delete(std::to_string(older.value.ID)).Ok());  // already gone
  EXPECT_EQ(domain_->Usage(ctx())->GetLatest().error.Text(), "record not found");
  EXPECT_EQ(domain_->AlertSummary(ctx())->GetLatest().error.Text(), "record not found");
}

// Run runs the first cycle itself before any tick, and a clean-up tick takes
// its cut-off from the collector's clock.
TEST_P(Cycle, RunCollectsFirstThenServesTheCleanUpTick) {
  Settings settings = testing::FixedClock();
  settings.connectDatabase = false;
  settings.tick = std::chrono::hours(1);
  settings.cleanPeriod = std::chrono::milliseconds(1);
  settings.retention = std::chrono::hours(12);
  UseClients(fakes_.Dial(), settings);
  // The alert collection fails, so the stale row is that table's only row.
  fakes_.lumarch.alert.script.CountAlert.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  auto stale = domain_->AlertSummary(ctx())->Create({0, "{}", "[]", at(1700000000) - 12h - 1s});
  auto kept = domain_->Products(ctx())->Create({0, "null", at(1700000000) - 12h});
  ASSERT_TRUE(stale.error.Ok() && kept.error.Ok());
  std::thread loop([&] { EXPECT_TRUE(collector_->Run().ok()); });
  EXPECT_TRUE(oskel::testing::Eventually([&] { return !domain_->AlertSummary(ctx())->GetLatest().error.Ok(); }, 30s));
  collector_->Stop();
  loop.join();
  collector_->WaitForCycles();
  EXPECT_EQ(domain_->AlertSummary(ctx())->GetLatest().error.Text(), "record not found");
  // The first cycle's rows are there, newer than the row at the cut-off, which stays.
  auto usage = domain_->Usage(ctx())->GetLatest();
  ASSERT_TRUE(usage.error.Ok());
  EXPECT_EQ(usage.value.UpdateAt, at(1700000000));
  EXPECT_GT(domain_->Products(ctx())->GetLatest().value.ID, kept.value.ID);
  EXPECT_TRUE(domain_->Products(ctx())->Delete(std::to_string(kept.value.ID)).Ok());
}

// The database ended the pooled sessions between two cycles (a restart, an
// administrator's kill): the next cycle writes its five rows, each once.
TEST_P(Cycle, ACycleAfterTheSessionsWereKilledStoresEveryRowOnce) {
  collector_->Collect();
  ASSERT_EQ(rowCounts(), (std::vector<long long>{1, 1, 1, 1, 1}));
  killSessions();
  collector_->Collect();
  EXPECT_EQ(rowCounts(), (std::vector<long long>{2, 2, 2, 2, 2}));
  killSessions();
  collector_->cleanOutdatedData(at(1700000000) + 1s);
  EXPECT_EQ(rowCounts(), (std::vector<long long>{0, 0, 0, 0, 0}));
}

// An interval of decades: the calls' deadline lies past what the clocks hold,
// which is no deadline, not one already past.
TEST_P(Cycle, AnIntervalOfDecadesStillStoresEveryRow) {
  config::OskelCollectorOption option;
  option.TickerInterval = 1900000000;
  collector_ = std::make_unique<OskelCollector>(option, domain_, fakes_.Dial(), testing::FixedClock());
  collector_->Collect();
  EXPECT_EQ(rowCounts(), (std::vector<long long>{1, 1, 1, 1, 1}));
}

// The database goes silent (no byte, no end) under an open pool: each insert
// of the cycle ends with an error line once its deadline and the grace have
// passed, and the cycle ends.
TEST_P(Cycle, ASilentDatabaseEndsTheCycleWithErrorLines) {
  auto target = scratch_->Options();
  oskel::testing::SilentProxy proxy(target.Host, target.Port);
  // New sessions through the silent proxy give up after two seconds.
  auto options = oskel::testing::ThroughPort(GetParam(), target, proxy.Port(), 2);
  auto err = client::db::ConnectDB(options, ".", false);
  ASSERT_TRUE(err.Ok()) << err.Text();
  Settings settings = testing::FixedClock();
  settings.callTimeout = 1s;
  UseClients(fakes_.Dial(), settings);
  collector_->Collect();
  ASSERT_EQ(rowCounts(), (std::vector<long long>{1, 1, 1, 1, 1}));

  proxy.GoSilent();
  logger::Install(logger::New("info"));
  ::testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    collector_->Collect();
    done = true;
  });
  const bool ended = oskel::testing::Eventually([&] { return done.load(); }, 60s);
  if (!ended) proxy.Resume();  // lets a hung cycle end, so the test can report it
  cycle.join();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "the cycle waited on the silent database";
  for (const char* line : {"failed to insert new resource data to db", "failed to insert new pod summary data to db",
                           "failed to insert new alert summary data to db", "failed to insert new product data to db",
                           "failed to insert new usage data to db"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("no answer from the database"), std::string::npos) << log;
  EXPECT_EQ(log.find(target.Password), std::string::npos);
  proxy.Resume();
  // Nothing of the silent cycle was stored.
  EXPECT_EQ(rowCounts(), (std::vector<long long>{1, 1, 1, 1, 1}));
}

OSKEL_INSTANTIATE_FOR_BACKENDS(Cycle);

}  // namespace
}  // namespace oskel::collector
