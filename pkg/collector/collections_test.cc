// The five collections and their conversions against fake sibling services
// over real gRPC: the figures, the requests, the failure texts and replies
// that lack what the steps read.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "test/support/collector_fixture.h"
#include "pkg/logger/logger.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;
namespace av1 = ::lumarch::io::api::alert::v1alpha1;
namespace mv1 = ::lumarch::io::api::metric::v1alpha1;
namespace qv1 = ::v1alpha1::quorlent;

// Drives the collection methods of an in-process collector directly, over real connections to the
// fakes and with a fixed clock. A test scripts the replies, runs one collection, and compares the
// result, the row converted from it and the requests that the fakes recorded. Nothing is stored in
// a database.
class Collections : public ::testing::Test {
 protected:
  Collections() : collector_(config::OskelCollectorOption{}, nullptr, fakes_.Dial(), testing::FixedClock()) {}
  static void SetUpTestSuite() {
    // The alert lines print their times in the local zone, so the expected texts hold only with a
    // fixed one; tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Must stay ahead of collector_ and the references below: members are initialised in the order
  // of declaration, and the collector's constructor argument dials these fakes. Destruction runs
  // backwards, so the collector goes before its peers.
  testing::SiblingFakes fakes_;
  OskelCollector collector_;
  otel::Context ctx_;
  // Short names for parts of fakes_; scripting through them changes what collector_ receives.
  fakes::FakeTrevikCluster& cluster_ = fakes_.trevik.cluster;
  fakes::FakeTrevikCore& core_ = fakes_.trevik.core;
  fakes::FakeTrevikApiextensions& crd_ = fakes_.trevik.apiextensions;
  fakes::FakeLumarchAlert& alert_ = fakes_.lumarch.alert;
  fakes::FakeLumarchMetric& metric_ = fakes_.lumarch.metric;
  fakes::FakePravixQuorlents& quorlents_ = fakes_.pravix.quorlents;
};

// Both pairs are total first, ready second. The provider is a plain number so that a test can pick
// one freely; 0 is the protobuf default.
tv1::clusters::Cluster makeCluster(const std::string& name, tv1::clusters::ClusterPhase phase, int provider,
                                   std::pair<int, int> nodes, std::pair<int, int> pods) {
  tv1::clusters::Cluster c;
  c.mutable_metadata()->set_name(name);
  c.mutable_spec()->set_provider(static_cast<tv1::clusters::ClusterProvider>(provider));
  c.mutable_status()->set_phase(phase);
  c.mutable_status()->mutable_node_summary()->set_total_num(nodes.first);
  c.mutable_status()->mutable_node_summary()->set_ready_num(nodes.second);
  c.mutable_status()->mutable_pod_summary()->set_total_num(pods.first);
  c.mutable_status()->mutable_pod_summary()->set_ready_num(pods.second);
  return c;
}

void addNode(tv1::core::ListNodesResponse& r, const std::string& name, const std::string& arch, const std::string& runtime) {
  auto* n = r.add_items();
  n->mutable_metadata()->set_name(name);
  n->mutable_status()->mutable_system_info()->set_architecture(arch);
  n->mutable_status()->mutable_system_info()->set_container_runtime_version(runtime);
}

// Builds an instant-query answer with one sample per value, each sample having just the one label.
mv1::PrometheusQueryResult labels(const char* key, std::vector<std::string> values) {
  mv1::PrometheusQueryResult r;
  for (const auto& v : values) (*r.add_vector()->mutable_metric())[key] = v;
  return r;
}

// Protobuf keeps repeated enums as integers; a plain vector can be compared and printed by the
// test macros.
std::vector<int> ints(const google::protobuf::RepeatedField<int>& f) { return {f.begin(), f.end()}; }

// Three clusters: a full one, one whose node list fails, one without a
// namespace summary and with negative summaries.
TEST_F(Collections, ResourceFiguresFollowEachClustersReplies) {
  tv1::clusters::ListClustersResponse list;
  auto c1 = makeCluster("alpha", tv1::clusters::Running, 3, {3, 2}, {10, 8});
  (*c1.mutable_metadata()->mutable_labels())["cluster.trevik.io/virtual"] = "true";
  *list.add_items() = c1;
  *list.add_items() = makeCluster("beta", tv1::clusters::Failed, 0, {5, 5}, {7, 7});
  // Negative figures must count as 0. The nodes then give 3 + 0 in total and 2 + 0 healthy, the
  // pods 10 + 2 and 8 + 0. The label value True also differs from alpha's true in case, and gamma
  // does not get the virtual feature 4.
  auto c3 = makeCluster("gamma", tv1::clusters::Running, 0, {-1, -4}, {2, -1});
  (*c3.mutable_metadata()->mutable_labels())["cluster.trevik.io/virtual"] = "True";
  *list.add_items() = c3;
  cluster_.script.ListClusters.Reply(list);

  // Alpha has 4 namespaces and beta 2, which makes the expected 6. Beta's are counted although its
  // node list fails later, so the namespace figure does not depend on the nodes.
  core_.script.ListClusterNamespaceSummary.Handle([](const auto& req, auto* resp) {
    if (req.cluster() == "gamma") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
    for (int i = 0; i < (req.cluster() == "alpha" ? 4 : 2); ++i) resp->add_data();
    return grpc::Status::OK;
  });
  core_.script.ListNodes.Handle([](const auto& req, auto* resp) {
    // This failure removes beta from the items and the node and pod figures, yet the collection as
    // a whole still succeeds and beta stays in the cluster count.
    if (req.cluster() == "beta") return grpc::Status(grpc::StatusCode::INTERNAL, "nodes gone");
    if (req.cluster() == "alpha") {
      // Containerd and docker map to 1 and 2, while cri-o is not recognised and adds nothing. The
      // nodes give the architectures 1 and 2.
      addNode(*resp, "n1", "amd64", "containerd://1.6.8");
      addNode(*resp, "n2", "arm64", "docker://20.10");
      addNode(*resp, "n3", "amd64", "cri-o://1.24");
    } else {
      // Neither this architecture nor the missing status stops the node step: gamma ends with no
      // architecture and the one runtime.
      addNode(*resp, "z1", "s390x", "containerd://1.7");
      resp->add_items();  // a node without status
    }
    return grpc::Status::OK;
  });
  // The system names reduce to two distinct values from four samples. The processor query adds
  // architecture 3 for the Kunpeng model, which no node reported, and nothing for the Intel one.
  // Gamma's failure leaves its system list empty without dropping the cluster.
  metric_.script.QueryMetric.Handle([](const auto& req, auto* resp) {
    if (req.cluster_name() != "alpha") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no metrics");
    if (req.query() == "node_os_info")
      *resp = labels("name", {"Ubuntu 22.04.3 LTS", "ubuntu", "CentOS Linux", "CentOS Linux 7"});
    else
      *resp = labels("model_name", {"Kunpeng 920", "Intel Xeon"});
    return grpc::Status::OK;
  });
  // The reply is the same for each cluster, so gamma also gets the features 3 and 2. A definition
  // name that merely continues with a further suffix adds no feature.
  crd_.script.ListCustomResourceDefinitions.Handle([](const auto&, auto* resp) {
    for (const char* n : {"istiooperators.install.istio.io", "ciliumidentities.cilium.io", "other.example.io",
                          "localvolumes.yorvidstor.io.extra"})
      resp->add_items()->mutable_metadata()->set_name(n);
    resp->add_items();  // a definition without metadata
    return grpc::Status::OK;
  });
  core_.script.ListPods.Handle([](const auto& req, auto* resp) {
    if (req.cluster() != "alpha") return grpc::Status::OK;
    // Images are split at colons and the second part is searched. In x:zanr:tag that part is zanr,
    // a match; in the registry:5000 image it is 5000/kube-apiserver, so the marker in the third
    // part goes unseen; the last image has no second part. Three matches give 5,5,5.
    for (const char* image : {"reg.io/kube-apiserver:v1.25-zanr.1", "a:zanr", "x:zanr:tag", "registry:5000/kube-apiserver:v1.25-zanr",
                              "no-colon-zanr"})
      resp->add_items()->mutable_spec()->add_containers()->set_image(image);
    resp->add_items();  // a pod without containers
    return grpc::Status::OK;
  });

  auto out = collector_.collectResource(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_TRUE(out.ok()) << out.error->text;
  const auto& r = out.value;
  EXPECT_EQ(r.cluster_count().total(), 3);
  // Alpha and gamma are Running; beta is Failed and counts in the total only.
  EXPECT_EQ(r.cluster_count().healthy(), 2);
  EXPECT_EQ(r.namespace_count(), 6);  // gamma's summary failed
  // beta's nodes failed: it adds nothing to the node and pod figures.
  EXPECT_EQ(r.node_count().total(), 3);
  EXPECT_EQ(r.node_count().healthy(), 2);
  EXPECT_EQ(r.pod_count().total(), 12);
  EXPECT_EQ(r.pod_count().healthy(), 8);
  ASSERT_EQ(r.cluster_items_size(), 2);

  const auto& a = r.cluster_items(0);
  EXPECT_EQ(a.name(), "alpha");
  EXPECT_EQ(a.provider(), 3);
  EXPECT_EQ(ints(a.node_arch()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ints(a.node_container_runtime()), (std::vector<int>{1, 2}));
  std::vector<int> os = ints(a.node_os());
  // The order of the systems is not promised, so the test sorts them; the architectures, runtimes
  // and features are compared in the order given.
  std::sort(os.begin(), os.end());
  EXPECT_EQ(os, (std::vector<int>{4, 5}));
  // istio, cilium, three images marked in their second part, then virtual.
  EXPECT_EQ(ints(a.cluster_features()), (std::vector<int>{3, 2, 5, 5, 5, 4}));

  const auto& g = r.cluster_items(1);
  EXPECT_EQ(g.name(), "gamma");
  EXPECT_TRUE(g.node_arch().empty());
  EXPECT_EQ(ints(g.node_container_runtime()), (std::vector<int>{1}));
  EXPECT_TRUE(g.node_os().empty());
  EXPECT_EQ(ints(g.cluster_features()), (std::vector<int>{3, 2}));

  // The requests carry the fields the service expects.
  EXPECT_EQ(cluster_.script.ListClusters.LastRequest().page_size(), -1);
  for (const auto& q : core_.script.ListNodes.Requests()) EXPECT_EQ(q.page_size(), -1);
  for (const auto& q : crd_.script.ListCustomResourceDefinitions.Requests()) EXPECT_EQ(q.page_size(), -1);
  for (const auto& q : core_.script.ListPods.Requests()) {
    EXPECT_EQ(q.namespace_(), "kube-system");
    EXPECT_EQ(q.name(), "kube-apiserver");
    EXPECT_EQ(q.page_size(), 0);
  }
  // The cluster parameter is a oneof, so this makes sure that the name was set and not another
  // member of it.
  EXPECT_EQ(metric_.script.QueryMetric.LastRequest().cluster_param_case(), mv1::PrometheusQueryRequest::kClusterName);

  auto row = convertResourceToModel(r);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.Cluster, R"({"total":3,"healthy":2})");
  EXPECT_EQ(row.value.NamespaceNum, 6);
  // The first 70 characters end inside the node_container_runtime key, well ahead of node_os,
  // whose order may vary.
  EXPECT_EQ(row.value.ClusterList.substr(0, 70),
            std::string(R"([{"name":"alpha","provider":3,"node_arch":[1,2,3],"node_container_runtime":[1,2],)").substr(0, 70));
}

TEST_F(Collections, ResourceListFailureAndEmptyPlatform) {
  // Without the cluster list there is nothing to work through, so this failure ends the
  // collection, unlike a failure within one cluster.
  cluster_.script.ListClusters.Fail(grpc::StatusCode::UNAVAILABLE, "trevik down");
  auto failed = collector_.collectResource(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed);  // a result reads true only on success
  EXPECT_EQ(failed.error->text, "failed to list cluster: rpc error: code = Unavailable desc = trevik down");

  cluster_.script.ListClusters.Reply({});
  auto empty = collector_.collectResource(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty);
  auto row = convertResourceToModel(empty.value);
  ASSERT_TRUE(row.ok());
  // Members equal to 0 are left out of the JSON, so an empty count is a bare object, while a list
  // without entries becomes null.
  EXPECT_EQ(row.value.Cluster, "{}");
  EXPECT_EQ(row.value.Node, "{}");
  EXPECT_EQ(row.value.Pod, "{}");
  EXPECT_EQ(row.value.NamespaceNum, 0);
  EXPECT_EQ(row.value.ClusterList, "null");
}

TEST_F(Collections, NodeProbeSampleWithoutLabelGivesNothing) {
  metric_.script.QueryMetric.Handle([](const auto& req, auto* resp) {
    *resp = labels(req.query() == "node_os_info" ? "name" : "model_name", {"Debian 12", "Kylin V10", "Kunpeng"});
    // One sample without the expected label voids the whole answer, even though the samples before
    // it are readable.
    resp->add_vector();  // lacks the label
    return grpc::Status::OK;
  });
  auto& m = *collector_.clients().LumarchMetricClient;
  EXPECT_TRUE(collector_.getNodeOsInfo(ctx_, m, "c").empty());
  EXPECT_TRUE(collector_.getExtraNodeCpuInfo(ctx_, m, "c").empty());
  // The same kind of answer without the faulty sample yields all four systems, which shows that
  // the label alone made the difference above.
  metric_.script.QueryMetric.Reply(labels("name", {"Debian 12", "Kylin V10", "UOS", "OpenEuler 22"}));
  auto os = collector_.getNodeOsInfo(ctx_, m, "c");
  std::sort(os.begin(), os.end());
  EXPECT_EQ(os, (std::vector<oskelv1::NodeOS>{oskelv1::Kylin, oskelv1::UOS, oskelv1::OpenEuler, oskelv1::Debian}));
}

// 101 clusters, the last with a 250-pod namespace, a namespace without pods,
// one without a cluster name, and one whose pod list fails.
TEST_F(Collections, PodViewsCapsCountsAndGaps) {
  tv1::clusters::ListClustersResponse list;
  // Cluster ci has i pods, half of them ready, rounded down: c7 gives 7 and 3. Being the 101st,
  // c100 falls outside the cluster view, which stops at 100 entries, but its namespaces are still
  // collected.
  for (int i = 0; i < 101; ++i)
    *list.add_items() = makeCluster("c" + std::to_string(i), tv1::clusters::Running, 0, {1, 1}, {i, i / 2});
  list.add_items();  // a cluster without metadata or status
  cluster_.script.ListClusters.Reply(list);

  core_.script.ListClusterNamespaces.Handle([](const auto& req, auto* resp) {
    // A cluster whose namespaces cannot be listed is passed over and the others go on.
    if (req.cluster() == "c1") return grpc::Status(grpc::StatusCode::INTERNAL, "no namespaces");
    if (req.cluster() != "c100") return grpc::Status::OK;
    // Only big and orphan reach the namespace view: empty has no pods, and the full list of broken
    // fails.
    for (const char* n : {"big", "empty", "orphan", "broken"}) {
      auto* ns = resp->add_items();
      ns->mutable_metadata()->set_name(n);
      if (std::string(n) != "orphan") ns->mutable_metadata()->set_cluster("c100");
    }
    return grpc::Status::OK;
  });
  core_.script.ListPods.Handle([](const auto& req, auto* resp) {
    // Phase 0 is the request for all pods. The healthy lists of this namespace would succeed, so
    // the test shows that the full list alone decides whether it appears.
    if (req.namespace_() == "broken" && req.phase() == 0) return grpc::Status(grpc::StatusCode::INTERNAL, "pods gone");
    if (req.namespace_() == "empty") return grpc::Status::OK;  // no pagination at all
    // Healthy pods are the Running and the Succeeded totals together, for big 200 + 20 = 220 of
    // 250.
    if (req.phase() == tv1::core::PodStatus::Running) {
      resp->mutable_pagination()->set_total(req.namespace_() == "big" ? 200 : 1);
    } else if (req.phase() == tv1::core::PodStatus::Succeeded) {
      resp->mutable_pagination()->set_total(req.namespace_() == "big" ? 20 : 0);
    } else if (req.namespace_() == "big") {
      resp->mutable_pagination()->set_total(250);
      for (int i = 0; i < 100; ++i) {
        auto* p = resp->add_items();
        p->mutable_metadata()->set_name("p" + std::to_string(i));
        // Odd pods are Failed, so p0 counts 1 of 1 and p1 counts 0 of 1 in the pod view.
        p->mutable_status()->set_phase(i % 2 ? tv1::core::PodStatus::Failed : tv1::core::PodStatus::Running);
      }
    } else {
      resp->mutable_pagination()->set_total(1);
      resp->add_items();  // a pod without metadata or status
    }
    return grpc::Status::OK;
  });

  auto out = collector_.collectPods(ctx_);
  ASSERT_TRUE(out.ok()) << out.error->text;
  const auto& s = out.value;
  ASSERT_EQ(s.clusterData.size(), 100u);
  EXPECT_EQ(s.clusterData[7].cluster, "c7");
  EXPECT_EQ(s.clusterData[7].pod_count, (model::ResourceCount{7, 3}));

  ASSERT_EQ(s.namespaceData.size(), 2u);
  EXPECT_EQ(s.namespaceData[0].cluster, "c100");
  EXPECT_EQ(s.namespaceData[0].namespace_, "big");
  EXPECT_EQ(s.namespaceData[0].pod_count, (model::ResourceCount{250, 220}));
  EXPECT_EQ(s.namespaceData[1].cluster, "");
  EXPECT_EQ(s.namespaceData[1].namespace_, "orphan");
  EXPECT_EQ(s.namespaceData[1].pod_count, (model::ResourceCount{1, 1}));

  // The pod view holds the hundred pods of big, although the namespace total is 250, as it takes
  // pods from the one page that was returned.
  ASSERT_EQ(s.podData.size(), 100u);
  EXPECT_EQ(s.podData[0].pod, "p0");
  EXPECT_EQ(s.podData[0].pod_count, (model::ResourceCount{1, 1}));
  EXPECT_EQ(s.podData[1].pod_count, (model::ResourceCount{1, 0}));

  // The orphan's full list goes to the empty cluster, its healthy lists to c100.
  bool sawOrphanAll = false;
  for (const auto& q : core_.script.ListPods.Requests()) {
    EXPECT_EQ(q.page_size(), 100);
    if (q.namespace_() == "orphan") {
      if (q.phase() == 0) {
        EXPECT_EQ(q.cluster(), "");
        sawOrphanAll = true;
      } else {
        EXPECT_EQ(q.cluster(), "c100");
      }
    }
  }
  EXPECT_TRUE(sawOrphanAll);
  EXPECT_EQ(core_.script.ListClusterNamespaces.LastRequest().page_size(), 100);

  auto row = convertPodSummaryToModel(s);
  ASSERT_TRUE(row.ok());
  // An empty cluster name is left out, so the orphan's object starts with its namespace.
  EXPECT_EQ(row.value.NamespaceView,
            R"([{"cluster":"c100","namespace":"big","pod_count":{"total":250,"healthy":220}},{"namespace":"orphan","pod_count":{"total":1,"healthy":1}}])");
  // The first 120 characters cover the whole entry of p0 and the beginning of p1's, up to its
  // namespace.
  EXPECT_EQ(row.value.PodView.substr(0, 120),
            std::string(R"([{"cluster":"c100","namespace":"big","pod":"p0","pod_count":{"total":1,"healthy":1}},{"cluster":"c100","namespace":"big","pod":"p1","pod_count":{"total":1}})").substr(0, 120));
  EXPECT_EQ(convertPodSummaryToModel({}).value.ClusterView, "null");

  cluster_.script.ListClusters.Fail(grpc::StatusCode::UNAVAILABLE, "x");
  EXPECT_EQ(collector_.collectPods(ctx_).error->text, "failed to list cluster: rpc error: code = Unavailable desc = x");
}

TEST_F(Collections, ProductsKeepKnownModulesInOrder) {
  // The line about an unrecognised product shows only at debug level, so the logger is exchanged
  // before the output is captured.
  logger::Install(logger::New("debug"));
  qv1::ListQuorlentsResponse list;
  // The known ids become 1, 12 and again 1: order and repeats are kept. The bare zorbek is not the
  // same as zorbek-kafka and gets a log line, while oskel is dropped without one.
  for (const char* id : {"pravix", "oskel", "zorbek-kafka", "zorbek", "davezorir", "pravix"}) {
    auto* q = list.add_data();
    q->set_id(id);
    q->set_title(std::string("T-") + id);
  }
  quorlents_.script.ListQuorlents.Reply(list);
  ::testing::internal::CaptureStdout();
  auto out = collector_.collectProduct(ctx_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The logger is shared by the whole process; it is set back before the first assertion, so that
  // a failure cannot leave later tests at debug level.
  logger::Install(logger::New("info"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(convertProductToModelProduct(out.value).value.Product, R"([{"id":1},{"id":12},{"id":1}])");
  EXPECT_NE(log.find("unrecognized product id zorbek title T-zorbek"), std::string::npos) << log;
  EXPECT_EQ(log.find("oskel title"), std::string::npos) << log;

  quorlents_.script.ListQuorlents.Reply({});
  EXPECT_EQ(convertProductToModelProduct(collector_.collectProduct(ctx_).value).value.Product, "null");
  quorlents_.script.ListQuorlents.Fail(grpc::StatusCode::UNAVAILABLE, "pravix down");
  EXPECT_EQ(collector_.collectProduct(ctx_).error->text,
            "failed to list products: rpc error: code = Unavailable desc = pravix down");
}

TEST_F(Collections, AlertCountsAndLines) {
  av1::CountAlertResponse counts;
  // The reference writes into the first item of the first data entry. The key other is not one of
  // the three stored severities and vanishes from the row, and the missing warning becomes 0.
  auto& sum = *counts.add_data()->add_items()->mutable_sum();
  sum["critical"] = 3;
  sum["info"] = 1;
  sum["other"] = 9;
  alert_.script.CountAlert.Reply(counts);
  av1::ListAlertsResponse alerts;
  auto* a = alerts.add_items();
  a->set_update_at(1709647629);
  a->set_rule_name("cpu-high");
  a->set_description("CPU above 90%");
  // This alert lacks a time and a description, so its line starts at the epoch and ends with the
  // colon.
  auto* b = alerts.add_items();
  b->set_rule_name("r");
  alert_.script.ListAlerts.Reply(alerts);

  auto out = collector_.collectAlertSummary(ctx_);
  ASSERT_TRUE(out.ok()) << out.error->text;
  auto row = convertAlertSummaryToModel(out.value);
  EXPECT_EQ(row.value.Count, R"({"critical":3,"info":1,"warning":0})");
  EXPECT_EQ(row.value.Messages, R"(["2024-03-05T14:07:09 cpu-high:CPU above 90%","1970-01-01T00:00:00 r:"])");
  // The count ends at the fixed clock's present, 1700000000.
  EXPECT_EQ(alert_.script.CountAlert.LastRequest().end(), 1700000000);
  EXPECT_EQ(alert_.script.ListAlerts.LastRequest().page_size(), 5);
  ASSERT_EQ(alert_.script.ListAlerts.LastRequest().sorts_size(), 1);
  EXPECT_EQ(alert_.script.ListAlerts.LastRequest().sorts(0), "severity,asc");
}

TEST_F(Collections, AlertRepliesWithoutDataOrItems) {
  // No alerts at all: the sums lack the keys and the list is empty.
  av1::CountAlertResponse noKeys;
  noKeys.add_data()->add_items();
  alert_.script.CountAlert.Reply(noKeys);
  auto none = collector_.collectAlertSummary(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(convertAlertSummaryToModel(none.value).value.Count, R"({"critical":0,"info":0,"warning":0})");
  EXPECT_EQ(convertAlertSummaryToModel(none.value).value.Messages, "[]");

  // A data entry without items still means no alerts and gives zeros; the reply below, which has
  // no data entry at all, is an error.
  av1::CountAlertResponse noItems;
  noItems.add_data();
  alert_.script.CountAlert.Reply(noItems);
  auto zero = collector_.collectAlertSummary(ctx_);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(convertAlertSummaryToModel(zero.value).value.Count, R"({"critical":0,"info":0,"warning":0})");

  alert_.script.CountAlert.Reply({});
  auto empty = collector_.collectAlertSummary(ctx_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error->text.rfind("failed to count alert: ", 0), 0u);
  // The two calls belong to the two successful collections above, since the count is asked first
  // and its failure ends the collection.
  EXPECT_EQ(alert_.script.ListAlerts.Calls(), 2u);  // not asked after the empty count

  alert_.script.CountAlert.Fail(grpc::StatusCode::INTERNAL, "boom");
  EXPECT_EQ(collector_.collectAlertSummary(ctx_).error->text,
            "failed to count alert: rpc error: code = Internal desc = boom");
  alert_.script.CountAlert.Reply(noKeys);
  alert_.script.ListAlerts.Fail(grpc::StatusCode::INTERNAL, "list");
  EXPECT_EQ(collector_.collectAlertSummary(ctx_).error->text,
            "failed to list alert: rpc error: code = Internal desc = list");
}

// The whole text must be a number, so a blank before or after it gives 0. A value beyond the float
// range, such as 1e39, also gives 0 and not infinity, while 3.4e38 still fits. NaN and an infinity
// spelled out are accepted.
TEST(ParseStringToFloat32, Values) {
  struct Case {
    const char* text;
    float want;
  } cases[] = {
      {"12.5", 12.5f}, {"-3", -3.0f}, {"1e39", 0.0f}, {"-1e39", 0.0f}, {"abc", 0.0f}, {"", 0.0f},
      {" 1", 0.0f},    {"1 ", 0.0f},  {"3.4e38", 3.4e38f}, {"0.1", 0.1f}, {"1e-50", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStringToFloat32(c.text), c.want) << c.text;
  // NaN is not equal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(parseStringToFloat32("NaN")));
  EXPECT_TRUE(std::isinf(parseStringToFloat32("+Inf")));
}

// Each text becomes one entry, so its position decides which query it answers; the two marks keep
// a place filled while leaving the value out.
mv1::BatchQueryResponse instant(std::vector<std::string> values) {
  mv1::BatchQueryResponse r;
  for (const auto& v : values) {
    auto* d = r.add_data();
    if (v == "-") continue;           // an entry without data
    if (v == "[]") { d->mutable_data(); continue; }  // an empty vector
    d->mutable_data()->add_vector()->mutable_values()->set_value(v);
  }
  return r;
}

TEST_F(Collections, UsageFillsFieldsByQuery) {
  // Nine entries answer eight queries. The eighth, the disk total, has an empty vector and reads
  // 0, and the surplus 7 is ignored.
  metric_.script.BatchQueryMetric.Reply(instant({"1.5", "2048", "30", "8", "4096", "110", "500", "[]", "7"}));
  mv1::BatchQueryRangeResponse range;
  auto* cpu = range.add_data()->mutable_data()->add_matrix();
  // The times run backwards, 1700000000, 1699999880 and 1699999760, and the row must keep that
  // order. The values stay strings, as they came.
  for (int i = 0; i < 3; ++i) {
    auto* p = cpu->add_values();
    p->set_timestamp(1700000000 - 120 * i);
    p->set_value(std::to_string(i) + ".25");
  }
  range.add_data()->mutable_data();  // memory: an empty matrix
  range.add_data();                   // one entry more than asked for
  metric_.script.BatchQueryRangeMetric.Reply(range);

  auto out = collector_.collectUsage(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_TRUE(out.ok()) << out.error->text;
  auto row = convertUsageToModel(out.value);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.Usage,
            R"({"cpu":{"usage":1.5,"total":8},"memory":{"usage":2048,"total":4096},"pod":{"usage":30,"total":110},"disk":{"usage":500,"total":0}})");
  EXPECT_EQ(row.value.UsageRange,
            R"({"cpu":[{"timestamp":1700000000,"value":"0.25"},{"timestamp":1699999880,"value":"1.25"},{"timestamp":1699999760,"value":"2.25"}],"memory":null})");

  const auto q = metric_.script.BatchQueryMetric.LastRequest();
  ASSERT_EQ(q.query_list_size(), 8);
  // Index 3 is the cpu capacity, and the fourth reply, 8, is the cpu total in the row; reordering
  // the queries without the fields would mix up the figures.
  EXPECT_EQ(q.query_list(3), "sum(kube_node_status_capacity{resource=\"cpu\"})");
  const auto rq = metric_.script.BatchQueryRangeMetric.LastRequest();
  // The range covers the last hour before the fixed clock at one point every 120 seconds.
  EXPECT_EQ(rq.param().start(), 1700000000 - 3600);
  EXPECT_EQ(rq.param().end(), 1700000000);
  EXPECT_EQ(rq.param().step(), 120.0);
  EXPECT_EQ(rq.query_list_size(), 2);
}

TEST_F(Collections, UsageShortRepliesOverflowAndNaN) {
  // Fewer entries than queries; one entry without data; 1e39 reads 0.
  metric_.script.BatchQueryMetric.Reply(instant({"1e39", "-", "5"}));
  auto short_ = collector_.collectUsage(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_TRUE(short_.ok());
  EXPECT_EQ(convertUsageToModel(short_.value).value.Usage,
            R"({"cpu":{"usage":0,"total":0},"memory":{"usage":0,"total":0},"pod":{"usage":5,"total":0},"disk":{"usage":0,"total":0}})");
  EXPECT_EQ(convertUsageToModel(short_.value).value.UsageRange, R"({"cpu":null,"memory":null})");

  // The parser lets NaN through, so the collection succeeds; the conversion refuses it, because
  // JSON has no way to write NaN.
  metric_.script.BatchQueryMetric.Reply(instant({"NaN"}));
  auto nan = collector_.collectUsage(ctx_, *collector_.clients().LumarchMetricClient);
  ASSERT_TRUE(nan.ok());
  auto row = convertUsageToModel(nan.value);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error->text, "json: unsupported value: NaN");

  metric_.script.BatchQueryRangeMetric.Fail(grpc::StatusCode::UNAVAILABLE, "range");
  EXPECT_EQ(collector_.collectUsage(ctx_, *collector_.clients().LumarchMetricClient).error->text,
            "rpc error: code = Unavailable desc = range");
  metric_.script.BatchQueryMetric.Fail(grpc::StatusCode::UNAVAILABLE, "instant");
  // Remembers the count so far to prove that a failed instant query ends the collection before the
  // range query is sent.
  const auto rangeCalls = metric_.script.BatchQueryRangeMetric.Calls();
  EXPECT_EQ(collector_.collectUsage(ctx_, *collector_.clients().LumarchMetricClient).error->text,
            "rpc error: code = Unavailable desc = instant");
  EXPECT_EQ(metric_.script.BatchQueryRangeMetric.Calls(), rangeCalls);
}

// A peer that never answers: every call ends at its deadline, so a
// collection comes back and holds no call open.
TEST_F(Collections, HangingPeerCallsEndAtTheirDeadline) {
  // A second collector with a deadline of 300 milliseconds keeps the test short; it dials the same
  // fakes, so the scripts below apply to it.
  Settings settings = testing::FixedClock();
  settings.callTimeout = std::chrono::milliseconds(300);
  OskelCollector hurried(config::OskelCollectorOption{}, nullptr, fakes_.Dial(), settings);
  tv1::clusters::ListClustersResponse list;
  *list.add_items() = makeCluster("a", tv1::clusters::Running, 0, {1, 1}, {1, 1});
  cluster_.script.ListClusters.Reply(list);
  core_.script.ListClusterNamespaceSummary.Hang();
  core_.script.ListNodes.Hang();
  metric_.script.BatchQueryMetric.Hang();
  quorlents_.script.ListQuorlents.Hang();

  // The deadline turns a hanging call into an ordinary failure within one cluster: the collection
  // succeeds, and the cluster is left out because its nodes never came.
  auto res = hurried.collectResource(ctx_, *hurried.clients().LumarchMetricClient);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value.cluster_items_size(), 0);
  // Usage and products depend on their first call, so here the deadline error is the result of the
  // collection itself.
  auto usage = hurried.collectUsage(ctx_, *hurried.clients().LumarchMetricClient);
  ASSERT_FALSE(usage.ok());
  EXPECT_NE(usage.error->text.find("DeadlineExceeded"), std::string::npos) << usage.error->text;
  auto products = hurried.collectProduct(ctx_);
  ASSERT_FALSE(products.ok());
  EXPECT_NE(products.error->text.find("DeadlineExceeded"), std::string::npos);
}

// A clean-up that outlasts several collection ticks leaves one tick waiting:
// the loop serves it once and the next follows on the original beat.
TEST(NextTick, DropsTheTicksThatPassedMeanwhile) {
  using T = std::chrono::steady_clock::time_point;
  // Makes a time point n seconds after the clock's epoch, so the cases read as plain numbers.
  const auto s = [](int n) { return T(std::chrono::seconds(n)); };
  const auto p = std::chrono::seconds(10);
  // The arguments are the tick being served, the period and the present time. With tick 10 and
  // present 55, the ticks at 20, 30, 40 and 50 have passed and the next is 60.
  EXPECT_EQ(nextTick(s(10), p, s(10)), s(20));   // served on time
  EXPECT_EQ(nextTick(s(10), p, s(55)), s(60));   // four ticks passed: one served, three dropped
  EXPECT_EQ(nextTick(s(10), p, s(59)), s(60));
  // A tick that falls exactly on the present counts as passed, so the result is later than now.
  EXPECT_EQ(nextTick(s(10), p, s(60)), s(70));
  EXPECT_EQ(nextTick(s(30), p, s(20)), s(30));   // not due yet
}

TEST(CallTimeout, SeveralTicksAndAtLeastAMinute) {
  // The cases fit five intervals with a floor of one minute: 1 would give 5 seconds and is raised
  // to 60, 12 gives exactly 60, and 60 gives 300.
  EXPECT_EQ(CallTimeoutFor(1), std::chrono::seconds(60));
  EXPECT_EQ(CallTimeoutFor(12), std::chrono::seconds(60));
  EXPECT_EQ(CallTimeoutFor(60), std::chrono::seconds(300));
}

}  // namespace
}  // namespace oskel::collector
