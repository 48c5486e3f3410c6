#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/otel/attribute.h"
#include "platform/otel/span_context.h"

namespace oskel::otel {

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

enum class StatusCode { kUnset, kOk, kError };

// One unit of work. Every operation is safe from any thread; after End the
// span ignores further changes. A span that is destroyed without End is ended
// then.
class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext GetContext() const = 0;
  // False for spans that record nothing (no-op and remote spans).
  virtual bool IsRecording() const = 0;

  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  virtual void AddEvent(std::string_view name, Attributes attributes = {}) = 0;
  // Ok is final; Unset is ignored; the description is kept only with Error.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  virtual void UpdateName(std::string_view name) = 0;
  virtual void End() = 0;
};

// A span that records nothing and only carries a context: the result of a
// disabled tracer, or the stand-in for a parent in another process.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext context) : context_(std::move(context)) {}

  // A shared span with the invalid context; handing it out costs no allocation.
  static const std::shared_ptr<Span>& Invalid();

  SpanContext GetContext() const override { return context_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(std::string_view, AttributeValue) override {}
  void AddEvent(std::string_view, Attributes) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void UpdateName(std::string_view) override {}
  void End() override {}

 private:
  const SpanContext context_;
};

}  // namespace oskel::otel
