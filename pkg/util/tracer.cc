/*
 * Resolves the trace endpoint and service name, then builds an exporter, a batching processor and
 * a tracer provider from them. The steps pass settings through the process environment: both
 * values are written there before the option readers run, so that order must stay. The
 * process-wide handler, provider and propagator are set only once the exporter exists. The
 * returned closure owns a share of the provider and is the one place here that shuts it down.
 */
#include "pkg/util/tracer.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "platform/otel/batch_span_processor.h"
#include "platform/otel/otlp_grpc_exporter.h"
#include "platform/otel/propagation.h"
#include "platform/otel/sdk.h"

namespace oskel::util {
namespace {

constexpr char kEndpointEnv[] = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr char kServiceNameEnv[] = "OTEL_SERVICE_NAME";
constexpr char kDefaultEndpoint[] = "http://localhost:4317";
constexpr char kDefaultServiceName[] = "oskel";
constexpr char kSchemaUrl[] = "https://opentelemetry.io/schemas/1.7.0";

}  // namespace

void OtelErrorHandler::Handle(const std::string& error) {
  SPDLOG_ERROR("OTLP Trace: {}", error);
}

// The static is built on first use, so InitTracer can log an exporter failure before any handler
// is installed globally.
const std::shared_ptr<OtelErrorHandler>& otelErrorHandler() {
  static const std::shared_ptr<OtelErrorHandler> handler = std::make_shared<OtelErrorHandler>();
  return handler;
}

TracerShutdown InitTracer(const std::string& host, const std::string& git_version) {
  std::string endpoint;
  if (const char* env = std::getenv(kEndpointEnv))
    endpoint = env;
  else if (!host.empty())
    endpoint = host;
  else
    endpoint = kDefaultEndpoint;
  // FromEnvironment below takes no argument, so an endpoint that came from host or the default
  // reaches the exporter only through this variable.
  setenv(kEndpointEnv, endpoint.c_str(), 1);

  std::string service_name = kDefaultServiceName;
  if (const char* env = std::getenv(kServiceNameEnv)) service_name = env;
  setenv(kServiceNameEnv, service_name.c_str(), 1);

  std::string error;
  auto exporter =
      otel::OtlpGrpcExporter::Create(otel::OtlpGrpcExporterOptions::FromEnvironment(), &error);
  if (!exporter) {
    otelErrorHandler()->Handle("new OTEL gRPC exporter fail: " + error);
    return {};
  }

  SPDLOG_INFO("OTLP trace exporter connect to: {} with service name: {}", endpoint,
               service_name);

  otel::TracerProviderOptions options;
  options.processor = std::make_shared<otel::BatchSpanProcessor>(
      std::move(exporter), otel::BatchSpanProcessorOptions::FromEnvironment());
  options.sampler = std::make_shared<otel::AlwaysOnSampler>();
  // The explicit attributes win the merge: with OTEL_RESOURCE_ATTRIBUTES
  // "service.name=ignored,team=infra", team survives and service.name is service_name.
  options.resource = otel::Resource::FromEnvironment().Merge(otel::Resource(
      otel::Attributes{{"service.name", service_name}, {"service.version", git_version}},
      kSchemaUrl));
  auto provider = std::make_shared<otel::SdkTracerProvider>(std::move(options));

  otel::SetErrorHandler(otelErrorHandler());
  otel::SetTracerProvider(provider);
  otel::SetTextMapPropagator(std::make_shared<otel::CompositePropagator>(
      std::vector<std::shared_ptr<const otel::TextMapPropagator>>{
          std::make_shared<otel::TraceContextPropagator>(),
          std::make_shared<otel::BaggagePropagator>()}));

  // Capturing by value keeps the provider alive until shutdown, even if the global one is replaced
  // first.
  return [provider] {
    std::string failure = provider->Shutdown();
    if (!failure.empty())
      otelErrorHandler()->Handle("failed to shutdown TracerProvider: " + failure);
  };
}

TracerShutdown SetupTracing(const TraceSetup& setup) {
  if (!setup.enabled) return {};
  return InitTracer(setup.host, setup.git_version);
}

}  // namespace oskel::util
