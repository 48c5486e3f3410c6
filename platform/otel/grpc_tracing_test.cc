/*
 * Checks the spans and metadata that the gRPC tracing code produces, end to end for client calls
 * and by direct calls to StartServerSpan and EndServerSpan for the server side. A test that wants
 * tracing calls EnableTracing first, then shuts the provider down before it reads the exported
 * spans. The provider and propagator are process-wide, so TearDown clears them and the next test
 * starts with tracing off. The metadata carrier test needs none of this and works on a plain
 * multimap.
 */
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include "platform/otel/batch_span_processor.h"
#include "platform/otel/grpc_tracing.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/sdk.h"
#include "test/fakes/otlp/fake_otlp_receiver.h"

namespace oskel::otel {
namespace {

namespace collector_pb = opentelemetry::proto::collector::trace::v1;
namespace trace_pb = opentelemetry::proto::trace::v1;
using namespace std::chrono_literals;

constexpr char kMethod[] = "opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Spans go to `collector`; the traced calls go to `peer`, a second receiver
// that serves as any gRPC service and records the metadata it was sent.
struct GrpcTracingFixture : ::testing::Test {
  fakes::FakeOtlpReceiver collector;
  fakes::FakeOtlpReceiver peer;
  std::shared_ptr<SdkTracerProvider> provider;

  // A failed ASSERT below leaves just this helper, not the test that called it.
  void EnableTracing() {
    OtlpGrpcExporterOptions o;
    o.endpoint = collector.endpoint();
    std::string error;
    auto exporter = OtlpGrpcExporter::Create(o, &error);
    ASSERT_TRUE(exporter) << error;
    TracerProviderOptions po;
    po.processor = std::make_shared<BatchSpanProcessor>(std::move(exporter),
                                                        BatchSpanProcessorOptions{});
    provider = std::make_shared<SdkTracerProvider>(std::move(po));
    SetTracerProvider(provider);
    SetTextMapPropagator(std::make_shared<CompositePropagator>(
        std::vector<std::shared_ptr<const TextMapPropagator>>{
            std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()}));
  }

  void TearDown() override {
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
  }

  // Makes a channel with the interceptors for this one call and returns its status; the deadline
  // turns a hang into a failure after 20 seconds.
  grpc::Status Call() {
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        peer.address(), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
        grpctrace::ClientInterceptors());
    auto stub = collector_pb::TraceService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    collector_pb::ExportTraceServiceRequest request;
    collector_pb::ExportTraceServiceResponse response;
    return stub->Export(&ctx, request, &response);
  }
};

// Makes one successful and one failing call under an active span with baggage, then compares what
// was exported with what the peer received.
TEST_F(GrpcTracingFixture, ClientSpanIsChildOfTheActiveSpanAndTravelsInMetadata) {
  EnableTracing();
  auto parent = GetTracer("test")->StartSpan("TrevikClusterClient.ListClusters");
  {
    Scope scope(Context().WithSpan(parent).WithBaggage(Baggage().Set("tenant", "acme")));
    ASSERT_TRUE(Call().ok());
    peer.FailWith(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cluster"));
    EXPECT_EQ(Call().error_code(), grpc::StatusCode::NOT_FOUND);
  }
  parent->End();
  // Spans are batched, so they are read after Shutdown has pushed them to the collector.
  EXPECT_EQ(provider->Shutdown(), "");

  auto spans = collector.spans();
  // Two client spans and their parent, in the order they ended. The exporter's own calls add none.
  ASSERT_EQ(spans.size(), 3u);
  const auto md = peer.metadata();
  ASSERT_EQ(md.size(), 2u);
  const std::string trace_hex = parent->GetContext().trace_id().ToHex();
  for (int i = 0; i < 2; ++i) {
    // The calls run one after the other, so span i and metadata i belong to the same call.
    const auto& client = spans[i];
    EXPECT_EQ(client.name(), kMethod);
    EXPECT_EQ(client.kind(), trace_pb::Span::SPAN_KIND_CLIENT);
    EXPECT_EQ(client.trace_id(), std::string(parent->GetContext().trace_id().AsBytes()));
    EXPECT_EQ(client.parent_span_id(), std::string(parent->GetContext().span_id().AsBytes()));
    // The protobuf field holds the raw id bytes, while traceparent carries them as hex.
    const std::string span_hex =
        SpanId(*reinterpret_cast<const SpanId::Bytes*>(client.span_id().data())).ToHex();
    // The peer sees the client span as its parent, and the baggage.
    ASSERT_EQ(md[i].count("traceparent"), 1u);
    EXPECT_EQ(md[i].find("traceparent")->second, "00-" + trace_hex + "-" + span_hex + "-01");
    EXPECT_EQ(md[i].find("baggage")->second, "tenant=acme");
    std::map<std::string, const opentelemetry::proto::common::v1::AnyValue*> attrs;
    for (const auto& kv : client.attributes()) attrs[kv.key()] = &kv.value();
    EXPECT_EQ(attrs["rpc.system"]->string_value(), "grpc");
    EXPECT_EQ(attrs["rpc.service"]->string_value(), "opentelemetry.proto.collector.trace.v1.TraceService");
    EXPECT_EQ(attrs["rpc.method"]->string_value(), "Export");
  }
  // Success leaves the status unset. NOT_FOUND is an error on a client span, though EndServerSpan
  // would not mark it on a server one.
  EXPECT_EQ(spans[0].status().code(), trace_pb::Status::STATUS_CODE_UNSET);
  EXPECT_EQ(spans[1].status().code(), trace_pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(spans[1].status().message(), "no such cluster");
  EXPECT_EQ(spans[2].name(), "TrevikClusterClient.ListClusters");
}

TEST_F(GrpcTracingFixture, WithoutTracingCallsCarryNoTraceMetadata) {
  // Even a context taken from an incoming request is not passed on.
  Context remote = TraceContextPropagator().Extract(
      MapCarrier(std::map<std::string, std::string>{
          {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}),
      Context());
  // The active context has both a valid span and baggage, so missing headers show that nothing was
  // injected, not that there was nothing to inject.
  Scope scope(remote.WithBaggage(Baggage().Set("tenant", "acme")));
  ASSERT_TRUE(Call().ok());
  const auto md = peer.metadata();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].count("traceparent"), 0u);
  EXPECT_EQ(md[0].count("tracestate"), 0u);
  EXPECT_EQ(md[0].count("baggage"), 0u);
  EXPECT_TRUE(collector.requests().empty());
}

// The returned refs point into `pairs`, so the caller must keep that vector alive and unchanged
// while it uses the map.
std::multimap<grpc::string_ref, grpc::string_ref> Metadata(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::multimap<grpc::string_ref, grpc::string_ref> md;
  for (const auto& [k, v] : pairs) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
  return md;
}

// Covers a server fault, a refusal and a call with no remote parent, in that order, which is also
// the order of the exported spans.
TEST_F(GrpcTracingFixture, ServerSpanContinuesTheCallersTrace) {
  EnableTracing();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"baggage", "tenant=acme"}};
  auto md = Metadata(pairs);
  auto failed = grpctrace::StartServerSpan(md, "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion");
  EXPECT_EQ(failed.context.baggage().Get("tenant"), "acme");
  EXPECT_EQ(failed.context.span().get(), failed.span.get());
  grpctrace::EndServerSpan(*failed.span, grpc::Status(grpc::StatusCode::INTERNAL, "db down"));
  auto refused = grpctrace::StartServerSpan(md, "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion");
  grpctrace::EndServerSpan(*refused.span,
                           grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "method not allowed"));
  std::vector<std::pair<std::string, std::string>> none;
  auto empty_md = Metadata(none);
  auto root = grpctrace::StartServerSpan(empty_md, "/x.Y/Z");
  grpctrace::EndServerSpan(*root.span, grpc::Status::OK);
  provider->Shutdown();

  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name(), "oskel.io.api.oskel.v1alpha1.Oskel/GetVersion");
  EXPECT_EQ(spans[0].kind(), trace_pb::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(TraceId(*reinterpret_cast<const TraceId::Bytes*>(spans[0].trace_id().data())).ToHex(),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(SpanId(*reinterpret_cast<const SpanId::Bytes*>(spans[0].parent_span_id().data())).ToHex(),
            "00f067aa0ba902b7");
  // Comparing with the full mask needs both bits: one says the remote flag is known, the other
  // that it is set.
  EXPECT_EQ(spans[0].flags() & 0x300u, 0x300u);  // the parent is remote
  EXPECT_EQ(spans[0].status().code(), trace_pb::Status::STATUS_CODE_ERROR);
  // PERMISSION_DENIED does not count as a server fault, so the span is not marked as an error.
  EXPECT_EQ(spans[1].status().code(), trace_pb::Status::STATUS_CODE_UNSET);
  EXPECT_EQ(spans[2].parent_span_id(), "");
}

TEST_F(GrpcTracingFixture, ServerSpanWithoutTracingIsFree) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  auto md = Metadata(pairs);
  auto s = grpctrace::StartServerSpan(md, "/x.Y/Z");
  // The shared non-recording span is handed out even though the metadata holds a valid
  // traceparent, which stays unread.
  EXPECT_EQ(s.span.get(), NonRecordingSpan::Invalid().get());
  EXPECT_FALSE(s.context.span_context().IsValid());
  grpctrace::EndServerSpan(*s.span, grpc::Status::OK);
}

TEST(MetadataCarrierTest, LeavesOutWhatGrpcWouldRejectAndReplaces) {
  std::multimap<std::string, std::string> md;
  grpctrace::ClientMetadataCarrier carrier(md);
  carrier.Set("traceparent", "first");
  carrier.Set("traceparent", "second");
  // The capital letter makes the key invalid; below, the tab and the non-ASCII bytes make the
  // values invalid, so no baggage entry appears.
  carrier.Set("Upper", "v");
  carrier.Set("baggage", "tab\there");
  carrier.Set("baggage", "caf\xc3\xa9");
  EXPECT_EQ(md, (std::multimap<std::string, std::string>{{"traceparent", "second"}}));
  EXPECT_EQ(carrier.Get("traceparent"), "second");
}

}  // namespace
}  // namespace oskel::otel
