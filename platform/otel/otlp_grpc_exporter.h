#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/otel/sdk.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace oskel::otel {

struct OtlpGrpcExporterOptions {
  // "[http://|https://]host[:port][/]"; the port defaults to 4317 and an
  // empty value means "http://localhost:4317". The connection is always
  // plaintext.
  std::string endpoint = "http://localhost:4317";
  // Extra request metadata; keys lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};

  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, else OTEL_EXPORTER_OTLP_ENDPOINT;
  // OTEL_EXPORTER_OTLP_(TRACES_)HEADERS ("k=v,k2=v2", percent-decoded) and
  // OTEL_EXPORTER_OTLP_(TRACES_)TIMEOUT (milliseconds). Headers that gRPC
  // would not accept as metadata, and a bad timeout, are reported and ignored.
  static OtlpGrpcExporterOptions FromEnvironment();
};

// Parses an endpoint into a gRPC target "host:port"; empty with *error set
// when it is malformed.
std::string OtlpGrpcTarget(const std::string& endpoint, std::string* error);

// Builds the export request for a batch: spans grouped by resource, then by
// instrumentation scope, in the order first seen.
void BuildExportRequest(const std::vector<std::unique_ptr<SpanData>>& batch,
                        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);

// Sends batches to an OTLP/gRPC receiver over plaintext. The channel
// connects in the background: a receiver that is down fails exports, not
// creation.
class OtlpGrpcExporter final : public SpanExporter {
 public:
  // Null with *error set when the options are unusable.
  static std::unique_ptr<OtlpGrpcExporter> Create(const OtlpGrpcExporterOptions& options,
                                                  std::string* error);
  ~OtlpGrpcExporter() override;

  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                      std::chrono::steady_clock::time_point deadline) override;
  void Shutdown() override;
  void Cancel() override;

  struct Impl;

 private:
  explicit OtlpGrpcExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace oskel::otel
