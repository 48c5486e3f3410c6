#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/otel/context.h"
#include "platform/otel/span.h"

namespace oskel::otel {

struct StartSpanOptions {
  SpanKind kind = SpanKind::kInternal;
  // The parent; when unset the thread's current context is the parent. A
  // context without a valid span starts a new trace.
  std::optional<Context> parent;
  Attributes attributes;
  // Defaults to now.
  std::optional<std::chrono::system_clock::time_point> start_time;

  // Chainable setters: StartSpanOptions().Kind(SpanKind::kClient).Parent(ctx).
  StartSpanOptions& Kind(SpanKind k) { kind = k; return *this; }
  StartSpanOptions& Parent(Context c) { parent = std::move(c); return *this; }
  StartSpanOptions& Attrs(Attributes a) { attributes = std::move(a); return *this; }
  StartSpanOptions& StartTime(std::chrono::system_clock::time_point t) {
    start_time = t;
    return *this;
  }
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<Span> StartSpan(std::string_view name,
                                          StartSpanOptions options = {}) = 0;

  // Makes span the active span of this thread until the returned scope ends,
  // so that spans started meanwhile (and outgoing gRPC calls) become its
  // children.
  static Scope WithActiveSpan(std::shared_ptr<Span> span) {
    return Scope(Context::Current().WithSpan(std::move(span)));
  }
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // name and version identify the instrumentation scope.
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name,
                                            std::string_view version = {}) = 0;
  // False for the no-op provider: spans are not recorded and nothing is
  // exported or propagated. Fixed for the provider's life: it is read once,
  // when the provider is installed.
  virtual bool Enabled() const = 0;
};

// Starts non-recording spans that keep their parent's context; a span with
// no valid parent is the shared invalid span, so nothing is allocated.
class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> StartSpan(std::string_view name, StartSpanOptions options) override;
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view) override;
  bool Enabled() const override { return false; }
};

// Process-wide provider. Until one is set (normally once, at start, before
// other threads trace) it is the no-op provider. Passing null restores it.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// A tracer of the process-wide provider. It follows later changes of the
// provider, so it may be taken (and kept) before the provider is set.
std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {});

// Whether the process-wide provider records and exports spans.
bool TracingEnabled();

}  // namespace oskel::otel
