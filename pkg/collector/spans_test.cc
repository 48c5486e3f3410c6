// The spans of the collections: names, kinds, parents and failure marks.

#include <gtest/gtest.h>

#include <mutex>

#include "test/support/collector_fixture.h"
#include "platform/otel/sdk.h"
#include "test/support/span_recorder.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;

// Runs collections against in-process fakes and checks the spans they leave in a recorder. The
// constructor installs a tracer provider that feeds the recorder, and the destructor removes it
// again, because the provider is shared state that would otherwise reach into the next test. Each
// test first scripts the replies, then runs the collection and last looks the spans up by name.
// Parent links are compared by span id, which shows the nesting whatever order the spans were
// recorded in.
class Spans : public ::testing::Test {
 protected:
  Spans() : collector_(config::OskelCollectorOption{}, nullptr, fakes_.Dial()) {
    recorder_ = std::make_shared<oskel::testing::SpanRecorder>();
    otel::TracerProviderOptions o;
    o.processor = recorder_;
    otel::SetTracerProvider(std::make_shared<otel::SdkTracerProvider>(std::move(o)));
  }
  ~Spans() override { otel::SetTracerProvider(nullptr); }

  // Must stay declared before collector_: members are built in this order, and the constructor
  // calls fakes_.Dial() to make the collector's clients.
  testing::SiblingFakes fakes_;
  OskelCollector collector_;
  std::shared_ptr<oskel::testing::SpanRecorder> recorder_;
};

TEST_F(Spans, PodCallsNestUnderTheirClustersNamespaceSpan) {
  tv1::clusters::ListClustersResponse list;
  list.add_items()->mutable_metadata()->set_name("alpha");
  fakes_.trevik.cluster.script.ListClusters.Reply(list);
  fakes_.trevik.core.script.ListClusterNamespaces.Handle([](const auto&, auto* resp) {
    resp->add_items()->mutable_metadata()->set_name("apps");
    return grpc::Status::OK;
  });
  // The pod failure must not fail the collection: collectPods is still expected to be ok, and the
  // error is looked for on the span.
  fakes_.trevik.core.script.ListPods.Fail(grpc::StatusCode::INTERNAL, "pods gone");

  // An empty parent context makes this span the top of its trace, which the check for an invalid
  // parent id confirms.
  auto root = otel::GetTracer("collectPods")->StartSpan("collectPods", otel::StartSpanOptions().Parent(otel::Context()));
  ASSERT_TRUE(collector_.collectPods(otel::Context().WithSpan(root)).ok());
  root->End();

  const auto* rootData = recorder_->Find("collectPods");
  const auto* clusters = recorder_->Find("TrevikClusterClient.ListClusters");
  const auto* namespaces = recorder_->Find("TrevikClusterClient.ListClusterNamespaces, cluster: alpha");
  const auto* healthy = recorder_->Find("TrevikClusterClient.ListNamespaceHealthyPods, namespace: apps");
  const auto* total = recorder_->Find("TrevikClusterClient.ListNamespaceTotalPods, namespace: apps");
  // Find gives a null pointer for a name it does not hold, so the test has to stop here before the
  // pointers are used.
  ASSERT_TRUE(rootData && clusters && namespaces && healthy && total);
  EXPECT_FALSE(rootData->parent_span_id.IsValid());
  // The cluster and namespace calls are siblings under the root, while both pod calls sit one
  // level deeper, under the namespace span.
  EXPECT_EQ(clusters->parent_span_id, rootData->context.span_id());
  EXPECT_EQ(namespaces->parent_span_id, rootData->context.span_id());
  EXPECT_EQ(healthy->parent_span_id, namespaces->context.span_id());
  EXPECT_EQ(total->parent_span_id, namespaces->context.span_id());
  EXPECT_EQ(clusters->kind, otel::SpanKind::kClient);
  EXPECT_EQ(total->status, otel::StatusCode::kError);
  EXPECT_EQ(total->status_description, "rpc error: code = Internal desc = pods gone");
  EXPECT_EQ(clusters->scope->name, "collectPods");
}

TEST_F(Spans, NamespaceSummarySpanIsInternalAndUsageSpansHaveTheirTracers) {
  tv1::clusters::ListClustersResponse list;
  list.add_items()->mutable_metadata()->set_name("alpha");
  fakes_.trevik.cluster.script.ListClusters.Reply(list);
  // Only the range query is scripted to fail. The instant query before it goes through, so
  // collectUsage gets as far as the second call and then returns its error.
  fakes_.lumarch.metric.script.BatchQueryRangeMetric.Fail(grpc::StatusCode::UNAVAILABLE, "range");
  otel::Context ctx;
  ASSERT_TRUE(collector_.collectResource(ctx, *collector_.clients().LumarchMetricClient).ok());
  ASSERT_FALSE(collector_.collectUsage(ctx, *collector_.clients().LumarchMetricClient).ok());

  const auto* summary = recorder_->Find("TrevikCoreClient.ListClusterNamespaceSummary, cluster: alpha");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->kind, otel::SpanKind::kInternal);
  EXPECT_EQ(summary->scope->name, "collectResource");
  const auto* batch = recorder_->Find("lumarchMetricClient.BatchQueryMetric");
  const auto* range = recorder_->Find("lumarchMetricClient.BatchQueryRangeMetric");
  ASSERT_TRUE(batch && range);
  EXPECT_EQ(batch->scope->name, "BatchQueryMetric");
  // A successful call leaves the status unset; it is not marked as ok.
  EXPECT_EQ(batch->status, otel::StatusCode::kUnset);
  EXPECT_EQ(range->scope->name, "BatchQueryRangeMetric");
  EXPECT_EQ(range->status, otel::StatusCode::kError);
}

}  // namespace
}  // namespace oskel::collector
