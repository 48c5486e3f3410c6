// One cycle and the clean-up against real databases: rows of one cycle share
// their stamp, a failing sibling service costs only its own rows, and the
// clean-up keeps a row stamped exactly at the cut-off.

#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/db/connect.h"
#include "pkg/collector/test_fixture.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"
#include "test/support/free_port.h"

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

  // A collector over `clients`, its clock fixed.
  void UseClients(Clients clients) {
    collector_ = std::make_unique<OskelCollector>(config::OskelCollectorOption{}, domain_, std::move(clients));
    collector_->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
  }

  db::Context ctx() const { return db::Context::Background(); }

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
  collector_->SkipDatabaseConnect();
  collector_->SetTickOverride(std::chrono::hours(1));
  collector_->SetCleanPeriod(std::chrono::milliseconds(1));
  collector_->SetRetention(std::chrono::hours(12));
  // The alert collection fails, so the stale row is that table's only row.
  fakes_.lumarch.alert.script.CountAlert.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  auto stale = domain_->AlertSummary(ctx())->Create({0, "{}", "[]", at(1700000000) - 12h - 1s});
  auto kept = domain_->Products(ctx())->Create({0, "null", at(1700000000) - 12h});
  ASSERT_TRUE(stale.error.Ok() && kept.error.Ok());
  std::thread loop([&] { EXPECT_TRUE(collector_->Run().ok()); });
  for (int i = 0; i < 600 && domain_->AlertSummary(ctx())->GetLatest().error.Ok(); ++i) std::this_thread::sleep_for(50ms);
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

OSKEL_INSTANTIATE_FOR_BACKENDS(Cycle);

}  // namespace
}  // namespace oskel::collector
