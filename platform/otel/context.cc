#include "platform/otel/context.h"

namespace oskel::otel {
namespace {

thread_local Context current_context;

const Baggage& EmptyBaggage() {
  static const Baggage empty;
  return empty;
}

}  // namespace

const std::shared_ptr<Span>& NonRecordingSpan::Invalid() {
  static const std::shared_ptr<Span> invalid =
      std::make_shared<NonRecordingSpan>(SpanContext::Invalid());
  return invalid;
}

Context Context::Current() { return current_context; }

const std::shared_ptr<Span>& Context::span() const {
  return span_ ? span_ : NonRecordingSpan::Invalid();
}

const Baggage& Context::baggage() const { return baggage_ ? *baggage_ : EmptyBaggage(); }

Context Context::WithSpan(std::shared_ptr<Span> span) const {
  Context out = *this;
  out.span_ = std::move(span);
  return out;
}

Context Context::WithBaggage(Baggage baggage) const {
  Context out = *this;
  if (baggage.empty())
    out.baggage_.reset();
  else
    out.baggage_ = std::make_shared<const Baggage>(std::move(baggage));
  return out;
}

Scope::Scope(Context context) : previous_(std::exchange(current_context, std::move(context))) {}

Scope::~Scope() { current_context = std::move(previous_); }

}  // namespace oskel::otel
