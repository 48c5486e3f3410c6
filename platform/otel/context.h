#pragma once

#include <memory>

#include "platform/otel/baggage.h"
#include "platform/otel/span.h"

namespace oskel::otel {

// An immutable bundle of the active span and baggage. Copies are cheap.
class Context {
 public:
  Context() = default;

  // The context active on this thread (empty unless a Scope set one).
  static Context Current();

  // The active span, or the shared invalid span; never null.
  const std::shared_ptr<Span>& span() const;
  SpanContext span_context() const { return span()->GetContext(); }
  const Baggage& baggage() const;

  Context WithSpan(std::shared_ptr<Span> span) const;
  Context WithBaggage(Baggage baggage) const;

 private:
  std::shared_ptr<Span> span_;
  std::shared_ptr<const Baggage> baggage_;
};

// Makes a context the current one of this thread until destroyed. Scopes
// nest and must end in reverse order of creation.
class Scope {
 public:
  explicit Scope(Context context);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Context previous_;
};

}  // namespace oskel::otel
