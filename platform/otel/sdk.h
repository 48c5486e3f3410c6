#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/otel/attribute.h"
#include "platform/otel/span_context.h"
#include "platform/otel/tracer.h"

namespace oskel::otel {

// The entity producing spans (service name, version, ...).
class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attributes, std::string schema_url = {})
      : attributes_(std::move(attributes)), schema_url_(std::move(schema_url)) {}

  const Attributes& attributes() const { return attributes_; }
  const std::string& schema_url() const { return schema_url_; }
  const AttributeValue* Get(std::string_view key) const;

  // This resource with the attributes of other laid over it; other's schema
  // URL wins when it has one.
  Resource Merge(const Resource& other) const;

  // The attributes of OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
  // percent-decoded) and OTEL_SERVICE_NAME (as service.name, which wins).
  // Malformed entries are skipped and reported to the error handler.
  static Resource FromEnvironment();

 private:
  Attributes attributes_;
  std::string schema_url_;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  bool operator==(const InstrumentationScope&) const = default;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  Attributes attributes;
  uint32_t dropped_attributes = 0;
};

// What an ended span hands to the processors.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parent_span_id;
  bool parent_remote = false;
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;
  Attributes attributes;
  uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

// How an export went; converts to true on success.
struct ExportResult {
  bool ok = true;
  std::string error;  // when !ok
  explicit operator bool() const { return ok; }
  static ExportResult Ok() { return {}; }
  static ExportResult Failure(std::string error) { return {false, std::move(error)}; }
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, giving up at deadline. Called from one thread at a time.
  virtual ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                              std::chrono::steady_clock::time_point deadline) = 0;
  virtual void Shutdown() = 0;
  // Makes an export in progress on another thread give up now. Used by a
  // shutdown whose time is over.
  virtual void Cancel() {}
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes a sampled, ended span. Never blocks on export.
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  // Exports what was ended before the call. False when timeout passed first.
  virtual bool ForceFlush(std::chrono::milliseconds timeout) = 0;
  // Flushes, then stops taking spans and shuts the exporter down. Returns an
  // error text, empty on success. Later calls do nothing.
  virtual std::string Shutdown(std::chrono::milliseconds timeout) = 0;
};

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision ShouldSample(const SpanContext& parent, const TraceId& trace_id,
                                        std::string_view name, SpanKind kind) const = 0;
};

// Samples every span.
class AlwaysOnSampler final : public Sampler {
 public:
  SamplingDecision ShouldSample(const SpanContext&, const TraceId&, std::string_view,
                                SpanKind) const override {
    return SamplingDecision::kRecordAndSample;
  }
};

// Non-zero random identifiers from a generator seeded per thread by the
// operating system's random source.
class IdGenerator {
 public:
  static TraceId NewTraceId();
  static SpanId NewSpanId();
};

struct SpanLimits {
  size_t attribute_count = 128;
  size_t event_count = 128;
  size_t event_attribute_count = 128;
};

struct TracerProviderOptions {
  std::shared_ptr<SpanProcessor> processor;  // may be null: spans are recorded, not exported
  std::shared_ptr<const Sampler> sampler = std::make_shared<AlwaysOnSampler>();
  Resource resource;
  SpanLimits limits;
};

// The recording provider: hands ended spans to its processor.
class SdkTracerProvider final : public TracerProvider {
 public:
  explicit SdkTracerProvider(TracerProviderOptions options);
  ~SdkTracerProvider() override;

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override;
  bool Enabled() const override { return true; }

  const Resource& resource() const;
  bool ForceFlush(std::chrono::milliseconds timeout);
  // Flushes and shuts the processor down; spans ended afterwards are dropped.
  // Returns an error text, empty on success.
  std::string Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Tracer>> tracers_;
};

}  // namespace oskel::otel
