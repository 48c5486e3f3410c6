#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/otel/batch_span_processor.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/sdk.h"
#include "test/fakes/otlp/fake_otlp_receiver.h"

namespace oskel::otel {
namespace {

namespace trace_pb = opentelemetry::proto::trace::v1;
using namespace std::chrono_literals;

// Collects what the trace machinery reports, for tests.
class CollectingErrorHandler final : public otel::ErrorHandler {
 public:
  void Handle(const std::string& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
    cv_.notify_all();
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Waits (bounded by a guard, not a timing check) for an error holding text.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : errors_)
        if (e.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

std::string Bytes(const TraceId& id) { return std::string(id.AsBytes()); }
std::string Bytes(const SpanId& id) { return std::string(id.AsBytes()); }

struct ExportFixture : ::testing::Test {
  fakes::FakeOtlpReceiver receiver;
  std::shared_ptr<CollectingErrorHandler> errors =
      std::make_shared<CollectingErrorHandler>();

  void SetUp() override { SetErrorHandler(errors); }
  void TearDown() override { SetErrorHandler(nullptr); }

  std::unique_ptr<SpanExporter> Exporter(std::string endpoint = {},
                                         std::chrono::milliseconds timeout = 10s) {
    OtlpGrpcExporterOptions o;
    o.endpoint = endpoint.empty() ? receiver.endpoint() : endpoint;
    o.timeout = timeout;
    std::string error;
    auto exporter = OtlpGrpcExporter::Create(o, &error);
    EXPECT_TRUE(exporter) << error;
    return exporter;
  }

  std::shared_ptr<BatchSpanProcessor> Processor(BatchSpanProcessorOptions o,
                                                std::unique_ptr<SpanExporter> exporter = nullptr) {
    return std::make_shared<BatchSpanProcessor>(exporter ? std::move(exporter) : Exporter(), o);
  }

  std::unique_ptr<SdkTracerProvider> Provider(std::shared_ptr<SpanProcessor> processor,
                                              Resource resource = {}) {
    TracerProviderOptions o;
    o.processor = std::move(processor);
    o.resource = std::move(resource);
    return std::make_unique<SdkTracerProvider>(std::move(o));
  }
};

TEST_F(ExportFixture, SpansArriveWithIdsAttributesStatusAndResource) {
  auto provider = Provider(Processor({}), Resource(Attributes{{"service.name", "oskel"},
                                                              {"service.version", "v1.2.3"}},
                                                   "https://opentelemetry.io/schemas/1.7.0"));
  auto tracer = provider->GetTracer("oskel/collector", "0.1");
  auto root = tracer->StartSpan("collect");
  auto child = tracer->StartSpan(
      "TrevikClusterClient.ListClusters",
      StartSpanOptions().Kind(SpanKind::kClient).Parent(Context().WithSpan(root)).Attrs(
          {{"s", "text"}, {"i", 42}, {"d", 0.5}, {"b", true},
           {"list", std::vector<std::string>{"a", "b"}}}));
  child->AddEvent("retry", {{"attempt", 2}});
  child->SetStatus(StatusCode::kError, "failed to list clusters");
  child->End();
  root->SetStatus(StatusCode::kOk);
  root->End();
  EXPECT_EQ(provider->Shutdown(), "");

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].resource_spans_size(), 1);
  const auto& rs = requests[0].resource_spans(0);
  EXPECT_EQ(rs.schema_url(), "https://opentelemetry.io/schemas/1.7.0");
  std::map<std::string, std::string> resource;
  for (const auto& kv : rs.resource().attributes()) resource[kv.key()] = kv.value().string_value();
  EXPECT_EQ(resource["service.name"], "oskel");
  EXPECT_EQ(resource["service.version"], "v1.2.3");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "oskel/collector");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "0.1");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);

  const auto& c = rs.scope_spans(0).spans(0);
  const auto& r = rs.scope_spans(0).spans(1);
  EXPECT_EQ(c.name(), "TrevikClusterClient.ListClusters");
  EXPECT_EQ(r.name(), "collect");
  EXPECT_EQ(r.trace_id(), Bytes(root->GetContext().trace_id()));
  EXPECT_EQ(r.span_id(), Bytes(root->GetContext().span_id()));
  EXPECT_EQ(r.parent_span_id(), "");
  EXPECT_EQ(c.trace_id(), r.trace_id());
  EXPECT_EQ(c.parent_span_id(), r.span_id());
  EXPECT_EQ(c.span_id().size(), 8u);
  EXPECT_EQ(c.kind(), trace_pb::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(r.kind(), trace_pb::Span::SPAN_KIND_INTERNAL);
  EXPECT_GT(c.start_time_unix_nano(), 0u);
  EXPECT_GE(c.end_time_unix_nano(), c.start_time_unix_nano());
  EXPECT_EQ(c.flags() & 0xff, 1u);

  ASSERT_EQ(c.attributes_size(), 5);
  EXPECT_EQ(c.attributes(0).key(), "s");
  EXPECT_EQ(c.attributes(0).value().string_value(), "text");
  EXPECT_EQ(c.attributes(1).value().int_value(), 42);
  EXPECT_EQ(c.attributes(2).value().double_value(), 0.5);
  EXPECT_TRUE(c.attributes(3).value().bool_value());
  ASSERT_EQ(c.attributes(4).value().array_value().values_size(), 2);
  EXPECT_EQ(c.attributes(4).value().array_value().values(1).string_value(), "b");
  ASSERT_EQ(c.events_size(), 1);
  EXPECT_EQ(c.events(0).name(), "retry");
  EXPECT_EQ(c.events(0).attributes(0).value().int_value(), 2);
  EXPECT_EQ(c.status().code(), trace_pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c.status().message(), "failed to list clusters");
  EXPECT_EQ(r.status().code(), trace_pb::Status::STATUS_CODE_OK);
  EXPECT_TRUE(errors->errors().empty());
}

TEST_F(ExportFixture, FullBatchIsExportedWithoutWaitingForTheInterval) {
  BatchSpanProcessorOptions o;
  o.schedule_delay = 1h;
  o.max_export_batch_size = 3;
  auto processor = Processor(o);
  auto provider = Provider(processor);
  auto tracer = provider->GetTracer("t", "");
  for (int i = 0; i < 3; ++i) tracer->StartSpan("s" + std::to_string(i))->End();
  ASSERT_TRUE(receiver.WaitForSpans(3));
  ASSERT_EQ(receiver.requests().size(), 1u);

  // A partial batch waits for the interval, or for a flush.
  for (int i = 3; i < 5; ++i) tracer->StartSpan("s" + std::to_string(i))->End();
  EXPECT_TRUE(provider->ForceFlush(20s));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].resource_spans(0).scope_spans(0).spans_size(), 2);
  EXPECT_EQ(requests[1].resource_spans(0).scope_spans(0).spans(1).name(), "s4");
}

TEST_F(ExportFixture, PartialBatchIsExportedWhenTheIntervalPasses) {
  BatchSpanProcessorOptions o;
  o.schedule_delay = 20ms;
  auto provider = Provider(Processor(o));
  provider->GetTracer("t", "")->StartSpan("lonely")->End();
  ASSERT_TRUE(receiver.WaitForSpans(1));
  EXPECT_EQ(receiver.spans()[0].name(), "lonely");
}

TEST_F(ExportFixture, FullQueueDropsAndReportsSpans) {
  BatchSpanProcessorOptions o;
  o.max_queue_size = 2;
  o.max_export_batch_size = 1;
  o.schedule_delay = 1h;
  auto processor = Processor(o);
  auto provider = Provider(processor);
  auto tracer = provider->GetTracer("t", "");

  receiver.Hold();
  tracer->StartSpan("in flight")->End();
  ASSERT_TRUE(receiver.WaitForHeld(1));
  for (int i = 0; i < 5; ++i) tracer->StartSpan("queued or dropped")->End();
  EXPECT_EQ(processor->dropped(), 3u);
  receiver.Release();
  EXPECT_EQ(provider->Shutdown(), "");
  EXPECT_EQ(receiver.spans().size(), 3u);
  EXPECT_TRUE(errors->WaitFor("dropped 3 spans: export queue full"));
}

TEST_F(ExportFixture, ShutdownIsBoundedWhenTheReceiverHangs) {
  BatchSpanProcessorOptions o;
  o.max_export_batch_size = 1;
  o.schedule_delay = 1h;
  auto provider = Provider(Processor(o));
  auto tracer = provider->GetTracer("t", "");
  receiver.Hold();
  tracer->StartSpan("stuck")->End();
  ASSERT_TRUE(receiver.WaitForHeld(1));
  tracer->StartSpan("never sent")->End();
  EXPECT_EQ(provider->Shutdown(100ms), "shutdown timed out: 1 spans not exported");
  EXPECT_TRUE(errors->WaitFor("traces export: rpc error: code = Canceled"));
  // Spans ended after the shutdown go nowhere.
  tracer->StartSpan("late")->End();
}

TEST_F(ExportFixture, ExportFailuresGoToTheErrorHandler) {
  BatchSpanProcessorOptions o;
  o.max_export_batch_size = 1;
  auto provider = Provider(Processor(o));
  auto tracer = provider->GetTracer("t", "");

  receiver.FailWith(grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector overloaded"));
  tracer->StartSpan("a")->End();
  EXPECT_TRUE(errors->WaitFor("traces export: rpc error: code = Unavailable desc = collector overloaded"));

  receiver.FailWith(grpc::Status::OK);
  receiver.PartialSuccess(2, "spans too old");
  tracer->StartSpan("b")->End();
  EXPECT_TRUE(errors->WaitFor("OTLP partial success: spans too old (2 spans rejected)"));
}

TEST_F(ExportFixture, ReceiverThatIsDownFailsExportsNotCreation) {
  int closed_port;
  {
    fakes::FakeOtlpReceiver gone;
    closed_port = gone.port();
  }
  BatchSpanProcessorOptions o;
  o.max_export_batch_size = 1;
  auto exporter = Exporter("http://127.0.0.1:" + std::to_string(closed_port), 200ms);
  ASSERT_TRUE(exporter);
  auto provider = Provider(Processor(o, std::move(exporter)));
  provider->GetTracer("t", "")->StartSpan("lost")->End();
  EXPECT_TRUE(errors->WaitFor("traces export: rpc error: code = DeadlineExceeded"));
}

TEST_F(ExportFixture, SpansEndedOnManyThreadsAllArriveOnce) {
  BatchSpanProcessorOptions o;
  o.max_export_batch_size = 100;
  o.schedule_delay = 5ms;
  auto provider = Provider(Processor(o));
  auto tracer = provider->GetTracer("t", "");
  constexpr int kThreads = 4, kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto span = tracer->StartSpan("work");
        span->SetAttribute("i", i);
        span->End();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(provider->Shutdown(), "");
  std::set<std::string> ids;
  for (const auto& span : receiver.spans()) ids.insert(span.span_id());
  EXPECT_EQ(ids.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(receiver.spans().size(), size_t{kThreads * kPerThread});
  EXPECT_TRUE(errors->errors().empty());
}

TEST(OtlpGrpcTargetTest, EndpointForms) {
  struct Case {
    std::string endpoint, target;
  } ok[] = {
      {"", "localhost:4317"},
      {"http://localhost:4317", "localhost:4317"},
      {"https://collector.example:443/", "collector.example:443"},
      {"HTTP://collector", "collector:4317"},
      {"collector:55680", "collector:55680"},
      {"http://[::1]:4317", "[::1]:4317"},
      {"[::1]", "[::1]:4317"},
      {"http://127.0.0.1:4317/v1/traces", "127.0.0.1:4317"},
  };
  for (const auto& c : ok) {
    std::string error;
    EXPECT_EQ(OtlpGrpcTarget(c.endpoint, &error), c.target) << c.endpoint << ": " << error;
  }
  for (const std::string bad : {"ftp://collector:21", "http://:4317", "http://host:0",
                                "http://host:70000", "http://host:port", "::1:4317",
                                "http://[::1", "http://ho st:1", "http://user:secret@host:4317"}) {
    std::string error;
    EXPECT_EQ(OtlpGrpcTarget(bad, &error), "") << bad;
    EXPECT_FALSE(error.empty()) << bad;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST_F(ExportFixture, EnvironmentHeadersReachTheReceiver) {
  setenv("OTEL_EXPORTER_OTLP_HEADERS", "X-Tenant=acme,api-key=s%20cret,bad key=x,grpc-timeout=1S", 1);
  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.endpoint().c_str(), 1);
  auto options = OtlpGrpcExporterOptions::FromEnvironment();
  unsetenv("OTEL_EXPORTER_OTLP_HEADERS");
  unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  EXPECT_EQ(options.endpoint, receiver.endpoint());
  EXPECT_EQ(options.headers.size(), 2u);
  for (const auto& e : errors->errors()) EXPECT_EQ(e.find("cret"), std::string::npos) << e;
  EXPECT_EQ(errors->errors().size(), 2u);

  std::string error;
  auto exporter = OtlpGrpcExporter::Create(options, &error);
  ASSERT_TRUE(exporter) << error;
  auto provider = Provider(Processor({}, std::move(exporter)));
  provider->GetTracer("t", "")->StartSpan("s")->End();
  provider->Shutdown();
  auto md = receiver.metadata();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].find("x-tenant")->second, "acme");
  EXPECT_EQ(md[0].find("api-key")->second, "s cret");
}

}  // namespace
}  // namespace oskel::otel
