/*
 * Checks the product folding and the language choice directly, then the OskelService handlers over
 * a real database. In the fixture seed_ writes snapshot rows through a domain of its own and
 * service_ reads them back, while a fake theme server answers the footer method. The handlers
 * answer from the newest row of a table, so the order in which a test creates rows decides what
 * the next call returns.
 */
#include "pkg/service/oskel_service.h"

#include <gtest/gtest.h>

#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace oskel::service {
namespace {

// Keeps the order of the items, so comparing the result checks order as well as content.
std::vector<std::string> Titles(const v1::ListProductsResponse& r) {
  std::vector<std::string> out;
  for (const auto& p : r.items()) out.push_back(p.title());
  return out;
}

TEST(FoldProducts, StoredNumbersBecomeProducts) {
  // Four numbers give three products: the result is a folding, not a one-to-one list. Data Service
  // collects two features, in the order checked below.
  auto r = FoldProducts({1, 7, 2, 8}, true);
  ASSERT_EQ(r.items_size(), 3);
  EXPECT_EQ(r.items(0).id(), v1::PRAVIX);
  EXPECT_EQ(r.items(1).id(), v1::TREVIK);
  EXPECT_EQ(r.items(1).features_size(), 3);
  EXPECT_EQ(r.items(2).id(), v1::ZORBEK);
  EXPECT_EQ(r.items(2).title(), "Data Service");
  ASSERT_EQ(r.items(2).features_size(), 2);
  EXPECT_EQ(r.items(2).features(0), v1::RABBITMQ);
  EXPECT_EQ(r.items(2).features(1), v1::ELASTICSEARCH);
  for (const auto& p : r.items()) EXPECT_TRUE(p.status());

  // A single number can stand for a product together with its feature: 13 yields one item carrying
  // just KARMADA.
  auto lone = FoldProducts({13}, true);
  ASSERT_EQ(lone.items_size(), 1);
  EXPECT_EQ(lone.items(0).id(), v1::SOLVANTA);
  EXPECT_EQ(lone.items(0).title(), "Multi-Cloud container Orchestration");
  ASSERT_EQ(lone.items(0).features_size(), 1);
  EXPECT_EQ(lone.items(0).features(0), v1::KARMADA);

  // Three numbers, two titles, this time in Chinese.
  EXPECT_EQ(Titles(FoldProducts({14, 18, 6}, false)), (std::vector<std::string>{"镜像仓库", "可观测性"}));
  // Repeats are not merged here: 2 given twice yields two items.
  EXPECT_EQ(FoldProducts({2, 2}, true).items_size(), 2);
}

TEST(GetRequestLanguage, OnlyEnUsAloneIsEnglish) {
  struct Case {
    std::vector<std::string> values;
    bool english;
  };
  // The value is compared as a whole and not parsed as a language list, so "en-US,en;q=0.9" is not
  // English. Only the first value counts, so "en-US" after "fr" has no effect, and a call without
  // the header gets Chinese.
  const Case cases[] = {{{"en-US"}, true}, {{"en-US,en;q=0.9"}, false}, {{"zh-CN"}, false}, {{}, false},
                        {{"fr", "en-US"}, false}};
  for (const auto& c : cases) {
    rpc::CallContext ctx;
    for (const auto& v : c.values) ctx.AddMetadata("grpcgateway-accept-language", v);
    // The case without values has no first element to print.
    EXPECT_EQ(getRequestLanguage(ctx), c.english) << (c.values.empty() ? "" : c.values[0]);
  }
}

// Handlers over a real database.
class ServiceTest : public oskel::testing::DatabaseTest {
 protected:
  // The order matters: the database is connected and migrated before anything uses it, and the
  // fake server runs before its address is asked for. The service keeps a reference to threshold_,
  // which therefore lives in the fixture.
  void SetUpDatabase() override {
    ConnectMigrated();
    threshold_ = {0.7f, 0.7f, 0.5f};
    fake_.Start();
    auto svc = NewOskelService(db::NewOskelDomain(), threshold_, fake_.Address());
    ASSERT_TRUE(svc.ok());
    service_ = svc.TakeResponse();
    // A second domain, because the first was moved into the service.
    seed_ = db::NewOskelDomain();
  }
  // The service goes first, while the database it works on is still up.
  void TearDown() override {
    service_.reset();
    DatabaseTest::TearDown();
  }

  client::db::Context ctx_ = client::db::Context::Background();
  config::ThresholdOpt threshold_;
  oskel::fakes::PravixServerFake fake_;
  std::unique_ptr<OskelService> service_;
  std::unique_ptr<db::OskelDomain> seed_;
  rpc::CallContext call_;
};

TEST_P(ServiceTest, EmptyTables) {
  // A missing usage row is no error: the reply carries the two thresholds and no figures.
  auto usage = service_->GetResourceUsage(call_, v1::GetResourceUsageRequest());
  ASSERT_TRUE(usage.ok()) << usage.status().error_message();
  ASSERT_EQ(usage->thresholds_size(), 2);
  EXPECT_FLOAT_EQ(usage->thresholds(0), 0.5f);
  EXPECT_FLOAT_EQ(usage->thresholds(1), 0.7f);
  EXPECT_FALSE(usage->has_cpu());
  auto summary = service_->GetResourceSummary(call_, v1::Empty());
  EXPECT_EQ(summary.status().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(summary.status().error_message(), "record not found");
  v1::GetPodSummaryRequest req;
  // The store's error gets a prefix that names the view, unlike the plain text of the resource
  // summary above.
  req.set_type(v1::BY_POD);
  EXPECT_EQ(service_->GetPodSummary(call_, req).status().error_message(),
            "failed to get pod summary through pod view: record not found");
  // One past the last view. The message has no "record not found" in it although the table is
  // empty, so the view is refused on its own account.
  req.set_type(static_cast<v1::displayType>(3));
  EXPECT_EQ(service_->GetPodSummary(call_, req).status().error_message(), "unsupported view");
}

TEST_P(ServiceTest, AnswersFromTheNewestRows) {
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // An older row that must not be used. Both rows carry the same time stamp, so the later one has
  // to win without help from the time. Rows are created with ID 0, which leaves the real ID to the
  // store.
  ASSERT_TRUE(seed_->ResourceSummary(ctx_)->Create({0, "{}", 1, "{}", "{}", "null", now}).error.Ok());
  ASSERT_TRUE(seed_->ResourceSummary(ctx_)
                  ->Create({0, R"({"total":2,"healthy":1})", 5, R"({"total":3})", R"({"total":40,"healthy":39})",
                            R"([{"name":"c1","provider":7,"node_arch":[1,2],"node_os":[5]}])", now})
                  .error.Ok());
  auto s = service_->GetResourceSummary(call_, v1::Empty());
  ASSERT_TRUE(s.ok()) << s.status().error_message();
  EXPECT_EQ(s->cluster_count().total(), 2);
  // The node text has no "healthy" key, which reads as 0.
  EXPECT_EQ(s->node_count().healthy(), 0);
  EXPECT_EQ(s->namespace_count(), 5);
  EXPECT_FLOAT_EQ(s->threshold(), 0.7f);
  ASSERT_EQ(s->cluster_items_size(), 1);
  EXPECT_EQ(s->cluster_items(0).provider(), v1::AWS_EKS);
  EXPECT_EQ(s->cluster_items(0).node_arch_size(), 2);

  ASSERT_TRUE(seed_->PodSummary(ctx_)
                  ->Create({0, R"([{"cluster":"c1","pod_count":{"total":3}}])", "null",
                            R"([{"cluster":"c1","namespace":"n","pod":"p","pod_count":{"total":1,"healthy":1}}])", now})
                  .error.Ok());
  // No type is set, so the namespace view answers, and its stored null gives an empty list rather
  // than an error.
  auto ns = service_->GetPodSummary(call_, v1::GetPodSummaryRequest());
  ASSERT_TRUE(ns.ok()) << ns.status().error_message();
  EXPECT_EQ(ns->items_size(), 0);
  v1::GetPodSummaryRequest by_cluster;
  by_cluster.set_type(v1::BY_CLUSTER);
  auto cl = service_->GetPodSummary(call_, by_cluster);
  ASSERT_TRUE(cl.ok());
  ASSERT_EQ(cl->items_size(), 1);
  EXPECT_EQ(cl->items(0).pod_count().total(), 3);

  ASSERT_TRUE(seed_->AlertSummary(ctx_)
                  ->Create({0, R"({"critical":1,"info":0,"warning":2})", R"(["a line"])", now})
                  .error.Ok());
  auto alerts = service_->GetAlertSummary(call_, v1::Empty());
  ASSERT_TRUE(alerts.ok());
  EXPECT_EQ(alerts->alert_count().at("warning"), 2);
  EXPECT_EQ(alerts->alert_messages(0), "a line");

  ASSERT_TRUE(seed_->Products(ctx_)->Create({0, R"([{"id":1},{"id":7},{"id":2},{"id":8}])", now}).error.Ok());
  // Must precede the call, since the language is taken from the call's metadata.
  call_.AddMetadata("grpcgateway-accept-language", "en-US");
  auto products = service_->ListProducts(call_, v1::Empty());
  ASSERT_TRUE(products.ok());
  EXPECT_EQ(Titles(*products.response()),
            (std::vector<std::string>{"Global management", "Container Management", "Data Service"}));

  // Two texts, current figures and histories by resource name, which the reply merges: the single
  // cpu point appears under cpu, and the null history of memory as no points.
  ASSERT_TRUE(seed_->Usage(ctx_)
                  ->Create({0,
                            R"({"cpu":{"usage":1.5,"total":4},"memory":{"usage":2,"total":8},"pod":{"usage":3,"total":110},"disk":{"usage":0,"total":0}})",
                            R"({"cpu":[{"timestamp":1700000000,"value":"0.4"}],"memory":null})", now})
                  .error.Ok());
  auto usage = service_->GetResourceUsage(call_, v1::GetResourceUsageRequest());
  ASSERT_TRUE(usage.ok()) << usage.status().error_message();
  EXPECT_EQ(usage->thresholds_size(), 2);
  EXPECT_FLOAT_EQ(usage->cpu().usage(), 1.5f);
  EXPECT_FLOAT_EQ(usage->pod().total(), 110);
  ASSERT_EQ(usage->cpu().history_size(), 1);
  EXPECT_EQ(usage->cpu().history(0).value(), "0.4");
  EXPECT_EQ(usage->memory().history_size(), 0);
}

TEST_P(ServiceTest, CorruptRowsAreReportedAsDataCorrupted) {
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Nothing is removed between the steps. Each new row hides the one before it because only the
  // newest is read.
  ASSERT_TRUE(seed_->Products(ctx_)->Create({0, "not json", now}).error.Ok());
  EXPECT_EQ(service_->ListProducts(call_, v1::Empty()).status().error_message(), "data corrupted");
  // A stored null counts as an empty list, and the corrupt row before it leaves no trace.
  ASSERT_TRUE(seed_->Products(ctx_)->Create({0, "null", now}).error.Ok());
  auto none = service_->ListProducts(call_, v1::Empty());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->items_size(), 0);
  ASSERT_TRUE(seed_->ResourceSummary(ctx_)->Create({0, R"({"total":"x"})", 0, "{}", "{}", "null", now}).error.Ok());
  EXPECT_EQ(service_->GetResourceSummary(call_, v1::Empty()).status().error_message(), "data corrupted");
  // 4294967296 is 2^32, one more than 32 bits can hold, so it has to be reported and not cut down
  // to 0.
  ASSERT_TRUE(seed_->AlertSummary(ctx_)->Create({0, R"({"critical":4294967296})", "[]", now}).error.Ok());
  EXPECT_EQ(service_->GetAlertSummary(call_, v1::Empty()).status().error_message(), "data corrupted");
}

// Replies are remembered per row: every newer row is read and decoded
// afresh, a row that does not decode is reported on every call even after a
// good one, and each pod view keeps its own reply.
TEST_P(ServiceTest, NewerRowsReplaceRememberedReplies) {
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // A failed ASSERT in here leaves only the lambda, not the test, so the checks after it would
  // still run on the older row.
  auto summary = [&](const std::string& cluster, std::int32_t namespaces) {
    ASSERT_TRUE(seed_->ResourceSummary(ctx_)->Create({0, cluster, namespaces, "{}", "{}", "null", now}).error.Ok());
  };
  summary(R"({"total":2})", 5);
  // The second round asks again with no new row in between, where a remembered reply may be used,
  // and must say the same.
  for (int i = 0; i < 2; ++i) {
    auto s = service_->GetResourceSummary(call_, v1::Empty());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->cluster_count().total(), 2);
  }
  summary(R"({"total":2})", 6);  // only the namespace number differs
  // The cluster text is unchanged, so a reply remembered by that text alone would still give 5.
  EXPECT_EQ(service_->GetResourceSummary(call_, v1::Empty())->namespace_count(), 6);
  summary(R"({"total":"x"})", 6);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(service_->GetResourceSummary(call_, v1::Empty()).status().error_message(), "data corrupted");
  summary(R"({"total":2})", 6);  // the texts of an earlier row
  // Follows a corrupt row, so the good answer has to come back as soon as a readable row is the
  // newest.
  EXPECT_EQ(service_->GetResourceSummary(call_, v1::Empty())->cluster_count().total(), 2);

  v1::GetPodSummaryRequest by_cluster;
  by_cluster.set_type(v1::BY_CLUSTER);
  ASSERT_TRUE(seed_->PodSummary(ctx_)->Create({0, R"([{"cluster":"a"}])", "null", "null", now}).error.Ok());
  EXPECT_EQ(service_->GetPodSummary(call_, by_cluster)->items_size(), 1);
  EXPECT_EQ(service_->GetPodSummary(call_, v1::GetPodSummaryRequest())->items_size(), 0);  // another view
  ASSERT_TRUE(seed_->PodSummary(ctx_)->Create({0, R"([{"cluster":"a"},{"cluster":"b"}])", "null", "null", now}).error.Ok());
  // One item here would be the reply remembered for the previous pod row.
  EXPECT_EQ(service_->GetPodSummary(call_, by_cluster)->items_size(), 2);
}

TEST_P(ServiceTest, FooterThemeComesFromTheThemeServiceWithoutCredentials) {
  ::v1alpha1::theme::GetFooterThemeConfigResponse reply;
  reply.set_id("1");
  reply.set_css("footer{}");
  reply.set_updated_at("2024");
  // The fake has to be given its reply before the handler calls it.
  fake_.theme.script.GetFooterThemeConfig.Reply(reply);
  call_.AddMetadata("authorization", "Bearer secret");
  auto r = service_->GetFooterThemeConfig(call_, v1::Empty());
  ASSERT_TRUE(r.ok()) << r.status().error_message();
  EXPECT_EQ(r->css(), "footer{}");
  EXPECT_EQ(r->updated_at(), "2024");
  // The caller's authorization entry is set on the incoming call above and must not travel on to
  // the theme service.
  for (const auto& md : fake_.theme.script.GetFooterThemeConfig.Metadata()) EXPECT_EQ(md.count("authorization"), 0u);
  fake_.theme.script.GetFooterThemeConfig.Fail(grpc::StatusCode::NOT_FOUND, "no theme");
  auto failed = service_->GetFooterThemeConfig(call_, v1::Empty());
  // The theme service's code and text reach the caller unchanged, whereas store errors come out as
  // UNKNOWN.
  EXPECT_EQ(failed.status().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.status().error_message(), "no theme");
}

// The TEST_P bodies above run only through this instantiation, once for each backend it names.
OSKEL_INSTANTIATE_FOR_BACKENDS(ServiceTest);

}  // namespace
}  // namespace oskel::service
