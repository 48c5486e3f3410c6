/*
 * Runs InitTracer and SetupTracing against an in-process OTLP receiver and checks what arrives
 * there, what is logged and what is left in the environment. The code under test changes
 * process-wide state, so the fixture clears the variables and swaps in a capturing logger before
 * each test, then resets the globals after it. Spans are batched, so tests call the returned
 * shutdown function before they look at the receiver.
 */
#include "pkg/util/tracer.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "platform/otel/propagation.h"
#include "platform/otel/tracer.h"
#include "test/fakes/otlp/fake_otlp_receiver.h"

namespace oskel::util {
namespace {

struct InitTracerFixture : ::testing::Test {
  fakes::FakeOtlpReceiver receiver;
  std::ostringstream log;

  void SetUp() override {
    // InitTracer writes two of these variables itself, so without this a value from one test would
    // decide the endpoint or service name of the next.
    for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_SERVICE_NAME",
                          "OTEL_RESOURCE_ATTRIBUTES", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"})
      unsetenv(v);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    // The pattern yields the level, a space and the message, which is why the log assertions below
    // start with "info " or "error ".
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }

  void TearDown() override {
    // The two tests that expect tracing to be off rely on this reset when they run after others in
    // the same process.
    otel::SetTracerProvider(nullptr);
    otel::SetTextMapPropagator(nullptr);
    otel::SetErrorHandler(nullptr);
    // The capturing sink refers to the fixture's log stream, so the default logger has to let go
    // of it before the fixture is destroyed.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("null"));
  }

  std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  std::map<std::string, std::string> ResourceOfFirstRequest() {
    std::map<std::string, std::string> out;
    auto requests = receiver.requests();
    // With no request the map stays empty and lookups give empty strings, so the test fails on a
    // comparison instead of indexing an empty list.
    if (requests.empty()) return out;
    for (const auto& kv : requests[0].resource_spans(0).resource().attributes())
      out[kv.key()] = kv.value().string_value();
    return out;
  }
};

TEST_F(InitTracerFixture, EnvironmentEndpointWinsOverHost) {
  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.endpoint().c_str(), 1);
  // The host points away from the receiver; if it were used, the span would not arrive and the
  // size check below would fail.
  auto shutdown = InitTracer("http://127.0.0.1:1", "v1.4.2");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), receiver.endpoint());
  EXPECT_TRUE(otel::TracingEnabled());
  otel::GetTracer("test")->StartSpan("span")->End();
  // Shutdown flushes the batch, so the span count is only meaningful after this call.
  shutdown();

  ASSERT_EQ(receiver.spans().size(), 1u);
  auto resource = ResourceOfFirstRequest();
  EXPECT_EQ(resource["service.name"], "oskel");
  EXPECT_EQ(resource["service.version"], "v1.4.2");
  EXPECT_EQ(receiver.requests()[0].resource_spans(0).schema_url(),
            "https://opentelemetry.io/schemas/1.7.0");
  EXPECT_EQ(Env("OTEL_SERVICE_NAME"), "oskel");
  EXPECT_NE(log.str().find("info OTLP trace exporter connect to: " + receiver.endpoint() +
                           " with service name: oskel"),
            std::string::npos)
      << log.str();
}

TEST_F(InitTracerFixture, HostIsUsedWithoutTheVariableAndServiceNameComesFromEnvironment) {
  setenv("OTEL_SERVICE_NAME", "oskel-collector", 1);
  // The two service attributes here must lose to the explicit ones, while team, which InitTracer
  // does not set, must come through.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=ignored,team=infra,service.version=old", 1);
  auto shutdown = InitTracer(receiver.endpoint(), "v2");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), receiver.endpoint());
  otel::GetTracer("test")->StartSpan("span")->End();
  shutdown();
  auto resource = ResourceOfFirstRequest();
  EXPECT_EQ(resource["service.name"], "oskel-collector");
  EXPECT_EQ(resource["service.version"], "v2");
  EXPECT_EQ(resource["team"], "infra");
}

TEST_F(InitTracerFixture, EndpointDefaults) {
  struct Case {
    const char* env;  // null: unset
    std::string host, expected;
  } cases[] = {
      {nullptr, "", "http://localhost:4317"},
      {"", "http://collector:4317", ""},  // set, even empty, wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.env)
      setenv("OTEL_EXPORTER_OTLP_ENDPOINT", c.env, 1);
    else
      unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    auto shutdown = InitTracer(c.host, "v");
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), c.expected);
    EXPECT_EQ(otel::GetTextMapPropagator()->Fields(),
              (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
    shutdown();  // nothing buffered: no connection is needed
  }
}

TEST_F(InitTracerFixture, ExporterFailureInstallsNothing) {
  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector:21", 1);
  auto shutdown = InitTracer("", "v");
  EXPECT_FALSE(shutdown);
  EXPECT_FALSE(otel::TracingEnabled());
  EXPECT_TRUE(otel::GetTextMapPropagator()->Fields().empty());
  EXPECT_NE(log.str().find("error OTLP Trace: new OTEL gRPC exporter fail: unsupported scheme"),
            std::string::npos)
      << log.str();
  // The connect line is logged after the exporter check, so a failed creation must not produce it.
  EXPECT_EQ(log.str().find("connect to"), std::string::npos);
}

TEST_F(InitTracerFixture, ExportErrorsAreLogged) {
  // The exporter is created without trouble here; the failure comes from the export call and
  // reaches the log through the installed global error handler.
  receiver.FailWith(grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector down"));
  auto shutdown = InitTracer(receiver.endpoint(), "v");
  ASSERT_TRUE(shutdown);
  otel::GetTracer("test")->StartSpan("span")->End();
  shutdown();
  EXPECT_NE(log.str().find(
                "error OTLP Trace: traces export: rpc error: code = Unavailable desc = collector down"),
            std::string::npos)
      << log.str();
}

TEST_F(InitTracerFixture, DisabledInstallsNothing) {
  auto shutdown = SetupTracing({.enabled = false, .host = receiver.endpoint(), .git_version = "v"});
  EXPECT_FALSE(shutdown);
  EXPECT_FALSE(otel::TracingEnabled());
  // The disabled path returns before InitTracer, so not even the endpoint variable is written.
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), "<unset>");
  otel::MapCarrier carrier;
  auto span = otel::GetTracer("test")->StartSpan("span");
  otel::GetTextMapPropagator()->Inject(otel::Context().WithSpan(span), carrier);
  EXPECT_TRUE(carrier.values().empty());

  // A disabled call leaves nothing behind that would stop a later enabled one from installing
  // tracing.
  auto enabled = SetupTracing({.enabled = true, .host = receiver.endpoint(), .git_version = "v"});
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(otel::TracingEnabled());
  enabled();
}

}  // namespace
}  // namespace oskel::util
