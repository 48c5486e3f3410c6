#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/otel/context.h"

namespace oskel::otel {

// Header-like storage that propagators read and write: HTTP headers, gRPC
// metadata. Keys are lower case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// A carrier over a plain map, for tests and simple transports.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the parts of context this propagator carries; writes nothing for
  // an invalid span context or empty baggage.
  virtual void Inject(const Context& context, TextMapCarrier& carrier) const = 0;
  // Returns context with what the carrier holds laid over it; a missing or
  // malformed header leaves that part of context unchanged.
  virtual Context Extract(const TextMapCarrier& carrier, const Context& context) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C trace context: the "traceparent" and "tracestate" headers.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& context, TextMapCarrier& carrier) const override;
  Context Extract(const TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }

  // Parses a traceparent value; nullopt for anything the W3C format rejects.
  static std::optional<SpanContext> ParseTraceParent(std::string_view value);
  // Returns the normalised tracestate (members trimmed, empty ones left out),
  // or nullopt when the value is not a valid tracestate.
  static std::optional<std::string> ParseTraceState(std::string_view value);
};

// W3C baggage: the "baggage" header.
class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& context, TextMapCarrier& carrier) const override;
  Context Extract(const TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override { return {"baggage"}; }

  // nullopt when the header is malformed or over the W3C limits.
  static std::optional<Baggage> Parse(std::string_view header);
  static std::string Format(const Baggage& baggage);
};

// Runs its propagators in order.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> propagators)
      : propagators_(std::move(propagators)) {}
  void Inject(const Context& context, TextMapCarrier& carrier) const override;
  Context Extract(const TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> propagators_;
};

// Process-wide propagator. Until one is set it propagates nothing.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace oskel::otel
