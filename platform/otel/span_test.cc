/*
 * Tests span parentage, limits, status rules, shutdown, the process-wide provider, id generation
 * and settings read from the environment. The fixture tests run spans through a provider of their
 * own into a SpanRecorder and then inspect the SpanData that arrived there. The other tests touch
 * state shared by the whole process, such as the installed provider, the error handler or
 * environment variables, and clear what they set so that later tests start from the defaults.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/otel/batch_span_processor.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/sdk.h"
#include "platform/otel/tracer.h"
#include "test/support/span_recorder.h"

namespace oskel::otel {
namespace {

using oskel::testing::SpanRecorder;

// Member order matters: the provider's initializer reads processor, and tracer is obtained from
// provider, so each must be declared after what it uses.
struct SdkFixture : ::testing::Test {
  std::shared_ptr<SpanRecorder> processor = std::make_shared<SpanRecorder>();
  SdkTracerProvider provider{[&] {
    TracerProviderOptions o;
    o.processor = processor;
    o.resource = Resource(Attributes{{"service.name", "test"}});
    // Small limits let a test overflow them with a handful of calls.
    o.limits.attribute_count = 3;
    o.limits.event_count = 2;
    return o;
  }()};
  std::shared_ptr<Tracer> tracer = provider.GetTracer("scope", "1.0");
};

TEST_F(SdkFixture, ChildrenFollowTheActiveSpanOrAnExplicitParent) {
  auto root = tracer->StartSpan("root");
  EXPECT_TRUE(root->IsRecording());
  EXPECT_TRUE(root->GetContext().IsSampled());
  std::shared_ptr<Span> child, grandchild, other_root, explicit_child;
  {
    auto scope = Tracer::WithActiveSpan(root);
    child = tracer->StartSpan("child", StartSpanOptions().Kind(SpanKind::kClient));
    {
      auto inner = Tracer::WithActiveSpan(child);
      grandchild = tracer->StartSpan("grandchild");
    }
    // An explicit empty parent starts a new trace even under an active span.
    other_root = tracer->StartSpan("other", StartSpanOptions().Parent(Context()));
  }
  // Outside every scope there is no current span again.
  explicit_child = tracer->StartSpan("explicit", StartSpanOptions().Parent(Context().WithSpan(grandchild)));
  // Both scopes have ended by now, so this span finds no active parent and becomes a root.
  auto detached = tracer->StartSpan("detached");
  for (auto* s : {&explicit_child, &detached, &other_root, &grandchild, &child, &root}) (*s)->End();

  // Stops the test here if a span is missing; otherwise by_name[...] below would insert a null
  // pointer and dereference it.
  ASSERT_EQ(processor->Ended().size(), 6u);
  // Keyed by name so the checks don't depend on the order of ending. The pointers are borrowed
  // from the recorder, and span names must be unique.
  std::map<std::string, const SpanData*> by_name;
  for (const auto* s : processor->Ended()) by_name[s->name] = s;
  const TraceId trace = root->GetContext().trace_id();
  EXPECT_FALSE(by_name["root"]->parent_span_id.IsValid());
  EXPECT_EQ(by_name["child"]->context.trace_id(), trace);
  EXPECT_EQ(by_name["child"]->parent_span_id, root->GetContext().span_id());
  EXPECT_EQ(by_name["child"]->kind, SpanKind::kClient);
  EXPECT_EQ(by_name["grandchild"]->parent_span_id, child->GetContext().span_id());
  EXPECT_EQ(by_name["explicit"]->parent_span_id, grandchild->GetContext().span_id());
  EXPECT_EQ(by_name["explicit"]->context.trace_id(), trace);
  EXPECT_NE(by_name["other"]->context.trace_id(), trace);
  EXPECT_FALSE(by_name["other"]->parent_span_id.IsValid());
  EXPECT_FALSE(by_name["detached"]->parent_span_id.IsValid());
  EXPECT_EQ(by_name["root"]->scope->name, "scope");
  EXPECT_EQ(by_name["root"]->scope->version, "1.0");
  EXPECT_EQ(*by_name["root"]->resource->Get("service.name"), AttributeValue("test"));
}

TEST_F(SdkFixture, StatusAttributesEventsAndEnd) {
  // The attribute given at start takes one of the three slots. Replacing "a" reuses that slot, "b"
  // and "c" fill the other two, and "d" is dropped, which gives dropped_attributes 1.
  auto span = tracer->StartSpan("s", StartSpanOptions().Attrs({{"a", 1}}));
  span->SetAttribute("a", "replaced");
  span->SetAttribute("b", true);
  span->SetAttribute("c", 2.5);
  span->SetAttribute("d", "over the limit");
  span->AddEvent("e1", {{"k", "v"}});
  span->AddEvent("e2");
  // Third event against a limit of two, so it is only counted in dropped_events.
  span->AddEvent("e3");
  span->SetStatus(StatusCode::kError, "boom");
  span->SetStatus(StatusCode::kUnset);  // ignored
  span->UpdateName("renamed");
  span->End();
  // Must leave no trace: the attributes and the dropped count checked below stay as they were at
  // End.
  span->SetAttribute("late", 1);
  span->End();  // only once
  EXPECT_FALSE(span->IsRecording());

  ASSERT_EQ(processor->Ended().size(), 1u);
  const SpanData& d = *processor->Ended()[0];
  EXPECT_EQ(d.name, "renamed");
  EXPECT_EQ(d.attributes, (Attributes{{"a", "replaced"}, {"b", true}, {"c", 2.5}}));
  EXPECT_EQ(d.dropped_attributes, 1u);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].attributes, (Attributes{{"k", "v"}}));
  EXPECT_EQ(d.dropped_events, 1u);
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_description, "boom");
  // Not a strict comparison, because two clock readings this close together can be equal.
  EXPECT_LE(d.start_time, d.end_time);
}

TEST_F(SdkFixture, OkIsFinalAndCarriesNoDescription) {
  auto span = tracer->StartSpan("s");
  // The description is discarded because it is kept only with Error.
  span->SetStatus(StatusCode::kOk, "ignored");
  span->SetStatus(StatusCode::kError, "too late");
  span->End();
  ASSERT_EQ(processor->Ended().size(), 1u);
  EXPECT_EQ(processor->Ended()[0]->status, StatusCode::kOk);
  EXPECT_EQ(processor->Ended()[0]->status_description, "");
}

TEST_F(SdkFixture, DroppedSpanIsEndedAndShutdownStopsRecording) {
  { auto span = tracer->StartSpan("dropped without End"); }
  ASSERT_EQ(processor->Ended().size(), 1u);
  EXPECT_EQ(processor->Ended()[0]->name, "dropped without End");

  // Started before the shutdown but ended after it, so it must not reach the processor; the count
  // stays at 1.
  auto open = tracer->StartSpan("open");
  provider.Shutdown();
  open->End();
  auto after = tracer->StartSpan("after");
  EXPECT_FALSE(after->IsRecording());
  after->End();
  EXPECT_EQ(processor->Ended().size(), 1u);
}

TEST(NoopTracerTest, CostsNothingAndKeepsRemoteParent) {
  // Null brings back the no-op provider, whatever an earlier test installed.
  SetTracerProvider(nullptr);
  EXPECT_FALSE(TracingEnabled());
  auto tracer = GetTracer("noop");
  auto span = tracer->StartSpan("s");
  // Comparing pointers shows that the shared invalid span was returned and nothing was allocated.
  // This relies on no span being active on this thread.
  EXPECT_EQ(span.get(), NonRecordingSpan::Invalid().get());
  EXPECT_FALSE(span->IsRecording());
  span->SetAttribute("a", 1);
  span->End();

  SpanContext remote(IdGenerator::NewTraceId(), IdGenerator::NewSpanId(), 1, true);
  auto child = tracer->StartSpan(
      "child", StartSpanOptions().Parent(Context().WithSpan(std::make_shared<NonRecordingSpan>(remote))));
  // The no-op tracer passes the parent's context on unchanged instead of making a new span id, so
  // the remote flag matches as well.
  EXPECT_EQ(child->GetContext(), remote);
}

TEST(GlobalTracerTest, FollowsTheProviderSetLater) {
  SetTracerProvider(nullptr);
  auto tracer = GetTracer("early");  // taken before the provider exists
  // Makes the tracer cache a no-op delegate. Installing a provider raises the generation, so the
  // next StartSpan must notice the stale cache and fetch a new delegate.
  EXPECT_FALSE(tracer->StartSpan("before")->IsRecording());

  auto processor = std::make_shared<SpanRecorder>();
  TracerProviderOptions o;
  o.processor = processor;
  SetTracerProvider(std::make_shared<SdkTracerProvider>(std::move(o)));
  EXPECT_TRUE(TracingEnabled());
  tracer->StartSpan("after")->End();
  SetTracerProvider(nullptr);
  // Goes to the no-op provider again, so the recorder still holds just "after".
  tracer->StartSpan("reset")->End();
  ASSERT_EQ(processor->Ended().size(), 1u);
  EXPECT_EQ(processor->Ended()[0]->name, "after");
  EXPECT_EQ(processor->Ended()[0]->scope->name, "early");
}

TEST(IdGeneratorTest, IdsAreValidAndDistinctAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 5000;
  // Sized up front so that each thread appends only to its own element, which needs no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(IdGenerator::NewTraceId().ToHex());
        ids[t].push_back(IdGenerator::NewSpanId().ToHex());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Holds 4 * 5000 * 2 = 40000 ids. Trace ids have 32 characters and span ids 16, so the two kinds
  // cannot collide with each other.
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      // Some digit other than '0' means the id is not the invalid all-zero value.
      EXPECT_NE(id.find_first_not_of('0'), std::string::npos);
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
}

TEST(ResourceTest, EnvironmentAndMerge) {
  // Covers a space after a comma, a percent-encoded space, an entry without '=' that is skipped,
  // and a service.name that loses to OTEL_SERVICE_NAME.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod, team=a%20b,broken,service.name=env", 1);
  setenv("OTEL_SERVICE_NAME", "svc", 1);
  Resource env = Resource::FromEnvironment();
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
  EXPECT_EQ(env.attributes(), (Attributes{{"deployment.environment", "prod"},
                                          {"team", "a b"},
                                          {"service.name", "svc"}}));
  // The argument's service.name replaces "svc", its new key is added, and keys found only in env
  // survive.
  Resource merged =
      env.Merge(Resource(Attributes{{"service.name", "oskel"}, {"service.version", "v1"}}, "url"));
  EXPECT_EQ(merged.attributes(), (Attributes{{"deployment.environment", "prod"},
                                             {"team", "a b"},
                                             {"service.name", "oskel"},
                                             {"service.version", "v1"}}));
  EXPECT_EQ(merged.schema_url(), "url");
}

// Collects reported errors for counting. It appends without a lock, so errors must arrive from one
// thread at a time.
class RecordingHandler final : public ErrorHandler {
 public:
  void Handle(const std::string& error) override { errors.push_back(error); }
  std::vector<std::string> errors;
};

TEST(BatchOptionsTest, EnvironmentOverridesAndBadValuesAreReported) {
  auto handler = std::make_shared<RecordingHandler>();
  // Installed before the environment is read, since bad values are reported during that read.
  SetErrorHandler(handler);
  setenv("OTEL_BSP_SCHEDULE_DELAY", "250", 1);
  setenv("OTEL_BSP_MAX_QUEUE_SIZE", "-1", 1);
  setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "ten", 1);
  setenv("OTEL_BSP_EXPORT_TIMEOUT", "99999999999999", 1);
  auto o = BatchSpanProcessorOptions::FromEnvironment();
  for (const char* v : {"OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_MAX_QUEUE_SIZE",
                        "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_BSP_EXPORT_TIMEOUT"})
    unsetenv(v);
  // The local shared_ptr keeps the handler alive, so its errors can still be read after it is
  // uninstalled.
  SetErrorHandler(nullptr);
  EXPECT_EQ(o.schedule_delay, std::chrono::milliseconds(250));
  // The negative, non-numeric and oversized values each fall back to a default and report one
  // error, three in all; the valid 250 reports none.
  EXPECT_EQ(o.max_queue_size, 2048u);
  EXPECT_EQ(o.max_export_batch_size, 512u);
  EXPECT_EQ(o.export_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(handler->errors.size(), 3u);
}

}  // namespace
}  // namespace oskel::otel
