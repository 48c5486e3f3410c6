#include "platform/otel/tracer.h"

#include <atomic>

namespace oskel::otel {
namespace {

struct GlobalProvider {
  std::atomic<std::shared_ptr<TracerProvider>> provider;
  std::atomic<uint64_t> generation{0};
  // Whether the provider installed records spans, for the check every call
  // makes, without taking a reference to the provider.
  std::atomic<bool> enabled{false};
};

// Never destroyed: a provider still installed at exit must not flush (and
// talk gRPC) from a static destructor. Whoever wants buffered spans sent
// shuts the provider down before exiting.
GlobalProvider& Global() {
  static GlobalProvider* global = new GlobalProvider;
  return *global;
}

const std::shared_ptr<TracerProvider>& NoopProvider() {
  static const std::shared_ptr<TracerProvider> noop = std::make_shared<NoopTracerProvider>();
  return noop;
}

// A tracer of whatever provider is process-wide at the time a span starts.
class GlobalTracer final : public Tracer {
 public:
  GlobalTracer(std::string_view name, std::string_view version)
      : name_(name), version_(version) {}

  std::shared_ptr<Span> StartSpan(std::string_view name, StartSpanOptions options) override {
    return Delegate()->StartSpan(name, std::move(options));
  }

 private:
  struct Cached {
    uint64_t generation;
    std::shared_ptr<Tracer> tracer;
  };

  std::shared_ptr<Tracer> Delegate() {
    const uint64_t generation = Global().generation.load(std::memory_order_acquire);
    auto cached = cached_.load(std::memory_order_acquire);
    if (cached && cached->generation == generation) return cached->tracer;
    auto fresh = std::make_shared<const Cached>(
        Cached{generation, GetTracerProvider()->GetTracer(name_, version_)});
    cached_.store(fresh, std::memory_order_release);
    return fresh->tracer;
  }

  const std::string name_;
  const std::string version_;
  std::atomic<std::shared_ptr<const Cached>> cached_;
};

}  // namespace

std::shared_ptr<Span> NoopTracer::StartSpan(std::string_view, StartSpanOptions options) {
  const Context parent = options.parent ? *options.parent : Context::Current();
  const auto& span = parent.span();
  if (!span->GetContext().IsValid()) return NonRecordingSpan::Invalid();
  return std::make_shared<NonRecordingSpan>(span->GetContext());
}

std::shared_ptr<Tracer> NoopTracerProvider::GetTracer(std::string_view, std::string_view) {
  static const std::shared_ptr<Tracer> tracer = std::make_shared<NoopTracer>();
  return tracer;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  const bool enabled = provider && provider->Enabled();
  Global().provider.store(std::move(provider), std::memory_order_release);
  Global().enabled.store(enabled, std::memory_order_release);
  Global().generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  auto provider = Global().provider.load(std::memory_order_acquire);
  return provider ? provider : NoopProvider();
}

std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) {
  return std::make_shared<GlobalTracer>(name, version);
}

bool TracingEnabled() { return Global().enabled.load(std::memory_order_acquire); }

}  // namespace oskel::otel
