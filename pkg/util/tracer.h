#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/otel/error_handler.h"

namespace oskel::util {

// The trace settings both programs map their configuration onto.
struct TraceSetup {
  bool enabled = false;      // openTelemetry.trace.enabled
  std::string host;          // openTelemetry.trace.host
  std::string git_version;   // the build's git version, as service.version
};

// Stops export after flushing what is buffered; failures are logged.
using TracerShutdown = std::function<void()>;

// Logs every failure of the trace machinery as "OTLP Trace: <error>" at
// error level through the default logger.
class OtelErrorHandler final : public otel::ErrorHandler {
 public:
  void Handle(const std::string& error) override;
};

// The one handler instance of the process.
const std::shared_ptr<OtelErrorHandler>& otelErrorHandler();

// Sets up OTLP/gRPC export and installs the process-wide tracer provider,
// propagators (W3C trace context, then baggage) and error handler.
//
// The endpoint is OTEL_EXPORTER_OTLP_ENDPOINT when set (even empty), else
// host when not empty, else "http://localhost:4317"; the service name is
// OTEL_SERVICE_NAME when set, else "oskel". Both are written back into
// those variables. Returns an empty function, and installs nothing, when the
// exporter cannot be made. Call once, at start, before other threads trace.
TracerShutdown InitTracer(const std::string& host, const std::string& git_version);

// InitTracer when setup.enabled; otherwise installs nothing, so spans are
// no-ops and calls carry no trace context, and returns an empty function.
TracerShutdown SetupTracing(const TraceSetup& setup);

}  // namespace oskel::util
