/*
 * Creates trace and span ids, describes the process as a Resource, and records spans for a
 * processor. A provider hands out tracers, a tracer's StartSpan asks the sampler and builds either
 * a recording span or a non-recording one, and End passes the finished data to the processor once.
 * Provider, tracers and spans share one State, so a span may outlive its provider. Shutdown sets a
 * flag in that State; later spans record nothing, and spans that end later are dropped.
 */
#include "platform/otel/sdk.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <pthread.h>
#include <sys/random.h>

#include "platform/otel/env_list.h"
#include "platform/otel/error_handler.h"
#include "platform/text/text.h"

namespace oskel::otel {

// ---- identifiers

namespace {

// Bumped in a forked child so that it does not reuse its parent's buffered
// random bytes.
std::atomic<uint64_t> fork_generation{0};

// Registered as the child handler only, so the parent keeps its pool.
void OnFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Buffers random bytes so that a system call is needed only once per 4096 bytes: 256 trace ids of
// 16 bytes, or 512 span ids of 8. It has no lock and relies on being thread_local in NewId.
struct RandomPool {
  uint8_t bytes[4096];
  size_t pos = sizeof(bytes);
  // Differs from the counter's starting value of 0, so the first Take adopts the current
  // generation.
  uint64_t generation = ~uint64_t{0};

  void Take(uint8_t* out, size_t n) {
    const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
    if (gen != generation) {
      generation = gen;
      // Marks the buffer as used up, which forces the Refill below. Without it parent and child
      // would hand out the same ids after a fork.
      pos = sizeof(bytes);
    }
    if (sizeof(bytes) - pos < n) Refill();
    std::memcpy(out, bytes + pos, n);
    pos += n;
  }

  void Refill() {
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
      // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
      // goes on from filled until the buffer is full.
      ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Keeps the bytes already obtained and fills only the rest.
        FallbackFill(filled);
        break;
      }
      filled += static_cast<size_t>(got);
    }
    pos = 0;
  }

  // getrandom is unavailable only on very old kernels; random_device then
  // reads /dev/urandom.
  void FallbackFill(size_t from) {
    std::random_device rd;
    for (size_t i = from; i < sizeof(bytes); i += 4) {
      uint32_t v = rd();
      // The last copy is shortened to stay inside the buffer: from offset 4090 it writes 4 bytes,
      // then 2 at 4094.
      std::memcpy(bytes + i, &v, std::min<size_t>(4, sizeof(bytes) - i));
    }
  }
};

template <typename IdT>
IdT NewId() {
  // Runs once per id type and before the pool's first draw, so no bytes are buffered before the
  // fork handler is in place.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, OnFork);
    return true;
  }();
  (void)registered;
  // Each thread has one pool per id type, since this is a template.
  thread_local RandomPool pool;
  typename IdT::Bytes bytes;
  // Draws again in the rare case that the bytes form an invalid id, which receivers would reject.
  do {
    pool.Take(bytes.data(), bytes.size());
  } while (!IdT(bytes).IsValid());
  return IdT(bytes);
}

}  // namespace

TraceId IdGenerator::NewTraceId() { return NewId<TraceId>(); }
SpanId IdGenerator::NewSpanId() { return NewId<SpanId>(); }

// ---- resource

const AttributeValue* Resource::Get(std::string_view key) const {
  // A linear search; the returned pointer refers into this Resource and must not outlive it.
  for (const auto& [k, v] : attributes_)
    if (k == key) return &v;
  return nullptr;
}

// Starts from this resource and lays other over it. An empty schema URL in other does not erase
// the one here.
Resource Resource::Merge(const Resource& other) const {
  Resource out = *this;
  for (const auto& [k, v] : other.attributes_) SetAttribute(out.attributes_, k, v);
  if (!other.schema_url_.empty()) out.schema_url_ = other.schema_url_;
  return out;
}

Resource Resource::FromEnvironment() {
  Attributes attrs;
  if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    for (const EnvListEntry& e : SplitEnvList(raw, text::kBlanks)) {
      if (!e.value || e.key.empty()) {
        HandleError("invalid OTEL_RESOURCE_ATTRIBUTES entry \"" + std::string(e.entry) +
                    "\": missing key or value");
        continue;
      }
      // Decoding comes after splitting, so an escaped separator stays part of its key or value.
      SetAttribute(attrs, text::PercentDecode(e.key), text::PercentDecode(*e.value));
    }
  }
  // Read after the list, so a service.name given there is already in attrs when this one is set.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"))
    SetAttribute(attrs, "service.name", std::string(name));
  return Resource(std::move(attrs));
}

// ---- spans

struct SdkTracerProvider::State {
  // May be null, in which case ended spans are discarded. Everything here but shut_down is set in
  // the provider's constructor and then only read, so spans and tracers use it without a lock.
  std::shared_ptr<SpanProcessor> processor;
  std::shared_ptr<const Sampler> sampler;
  std::shared_ptr<const Resource> resource;
  SpanLimits limits;
  std::atomic<bool> shut_down{false};
};

namespace {

// mu_ guards data_, and a null data_ means the span has ended; after that the setters do nothing.
class RecordingSpan final : public Span {
 public:
  // context_ is declared before data_ and so is copied before the move empties data.
  RecordingSpan(std::shared_ptr<SdkTracerProvider::State> state, std::unique_ptr<SpanData> data)
      : state_(std::move(state)), context_(data->context), data_(std::move(data)) {}
  // A span whose last reference goes away without End is still exported.
  ~RecordingSpan() override { End(); }

  // Reads the constant copy, so it needs no lock and still works after End, for instance when
  // injecting headers.
  SpanContext GetContext() const override { return context_; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return data_ != nullptr;
  }

  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (!data_) return;
    if (!otel::SetAttribute(data_->attributes, key, std::move(value),
                            state_->limits.attribute_count))
      ++data_->dropped_attributes;
  }

  void AddEvent(std::string_view name, Attributes attributes) override {
    // Taken before the lock, so waiting for another thread does not delay the event's time.
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    if (!data_) return;
    if (data_->events.size() >= state_->limits.event_count) {
      ++data_->dropped_events;
      return;
    }
    SpanEvent event{std::string(name), now, {}, 0};
    for (auto& [k, v] : attributes) {
      if (!otel::SetAttribute(event.attributes, k, std::move(v),
                              state_->limits.event_attribute_count))
        ++event.dropped_attributes;
    }
    data_->events.push_back(std::move(event));
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok is final, and Unset cannot clear an earlier status. Error may be replaced by Ok or by
    // another Error.
    if (!data_ || code == StatusCode::kUnset || data_->status == StatusCode::kOk) return;
    data_->status = code;
    data_->status_description = code == StatusCode::kError ? std::string(description) : "";
  }

  void UpdateName(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (data_) data_->name = std::string(name);
  }

  void End() override {
    auto now = std::chrono::system_clock::now();
    std::unique_ptr<SpanData> data;
    {
      std::lock_guard lock(mu_);
      if (!data_) return;
      // Taking the data under the lock makes sure that of several concurrent End calls just one
      // delivers it.
      data = std::move(data_);
    }
    // The system clock can be set back and callers may pass a start time of their own, so this
    // keeps the duration from going negative.
    data->end_time = std::max(now, data->start_time);
    // A span that is recorded but not sampled gets this far and is dropped here.
    if (!data->context.IsSampled() || !state_->processor ||
        state_->shut_down.load(std::memory_order_acquire))
      return;
    // Called after mu_ is released, so a slow processor does not block other users of this span.
    state_->processor->OnEnd(std::move(data));
  }

 private:
  const std::shared_ptr<SdkTracerProvider::State> state_;
  const SpanContext context_;
  mutable std::mutex mu_;
  std::unique_ptr<SpanData> data_;  // null once ended
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider::State> state,
            std::shared_ptr<const InstrumentationScope> scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}

  std::shared_ptr<Span> StartSpan(std::string_view name, StartSpanOptions options) override {
    const Context parent = options.parent ? *options.parent : Context::Current();
    const SpanContext parent_sc = parent.span_context();
    // After shutdown the parent's own context is passed on, so the trace continues downstream
    // without a span from here.
    if (state_->shut_down.load(std::memory_order_acquire)) {
      if (!parent_sc.IsValid()) return NonRecordingSpan::Invalid();
      return std::make_shared<NonRecordingSpan>(parent_sc);
    }
    // A root span starts a new trace; a child stays in its parent's.
    const TraceId trace_id = parent_sc.IsValid() ? parent_sc.trace_id() : IdGenerator::NewTraceId();
    const SpanId span_id = IdGenerator::NewSpanId();
    const SamplingDecision decision =
        state_->sampler->ShouldSample(parent_sc, trace_id, name, options.kind);
    const uint8_t flags = decision == SamplingDecision::kRecordAndSample ? kTraceFlagSampled : 0;
    SpanContext context(trace_id, span_id, flags, false, parent_sc.trace_state());
    // Dropped spans still get a new span id and the parent's state, with the sampled flag clear,
    // so that the decision travels on to callees.
    if (decision == SamplingDecision::kDrop)
      return std::make_shared<NonRecordingSpan>(std::move(context));

    auto data = std::make_unique<SpanData>();
    data->name = std::string(name);
    data->context = std::move(context);
    if (parent_sc.IsValid()) {
      data->parent_span_id = parent_sc.span_id();
      data->parent_remote = parent_sc.IsRemote();
    }
    data->kind = options.kind;
    data->start_time = options.start_time.value_or(std::chrono::system_clock::now());
    for (auto& [k, v] : options.attributes) {
      if (!otel::SetAttribute(data->attributes, k, std::move(v), state_->limits.attribute_count))
        ++data->dropped_attributes;
    }
    data->scope = scope_;
    // The resource and scope are shared by pointer, not copied for each span.
    data->resource = state_->resource;
    return std::make_shared<RecordingSpan>(state_, std::move(data));
  }

 private:
  const std::shared_ptr<SdkTracerProvider::State> state_;
  const std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

// ---- provider

SdkTracerProvider::SdkTracerProvider(TracerProviderOptions options)
    : state_(std::make_shared<State>()) {
  state_->processor = std::move(options.processor);
  // Ensures StartSpan can call the sampler without a null check.
  state_->sampler =
      options.sampler ? std::move(options.sampler) : std::make_shared<AlwaysOnSampler>();
  state_->resource = std::make_shared<const Resource>(std::move(options.resource));
  state_->limits = options.limits;
}

SdkTracerProvider::~SdkTracerProvider() { Shutdown(); }

// Tracers are cached by name and version, so repeated calls return the same one. mu_ guards the
// map.
std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name,
                                                     std::string_view version) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(name), std::string(version));
  auto it = tracers_.find(key);
  if (it != tracers_.end()) return it->second;
  // Copies from key, which must happen before key is moved into the map below.
  auto scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{key.first, key.second});
  auto tracer = std::make_shared<SdkTracer>(state_, std::move(scope));
  tracers_.emplace(std::move(key), tracer);
  return tracer;
}

const Resource& SdkTracerProvider::resource() const { return *state_->resource; }

bool SdkTracerProvider::ForceFlush(std::chrono::milliseconds timeout) {
  if (!state_->processor || state_->shut_down.load()) return true;
  return state_->processor->ForceFlush(timeout);
}

std::string SdkTracerProvider::Shutdown(std::chrono::milliseconds timeout) {
  // The exchange lets only the first caller reach the processor; later calls, including the
  // destructor's, return an empty string at once. The flag is set before the processor stops, so
  // StartSpan and End see it first.
  if (state_->shut_down.exchange(true)) return {};
  if (!state_->processor) return {};
  return state_->processor->Shutdown(timeout);
}

}  // namespace oskel::otel
