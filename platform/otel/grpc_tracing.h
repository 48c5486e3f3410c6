#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include "platform/otel/propagation.h"
#include "platform/otel/tracer.h"

namespace oskel::otel::grpctrace {

// Reads incoming gRPC metadata.
class ServerMetadataCarrier final : public TextMapCarrier {
 public:
  explicit ServerMetadataCarrier(const std::multimap<grpc::string_ref, grpc::string_ref>& md)
      : md_(md) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view, std::string_view) override {}

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>& md_;
};

// Writes outgoing gRPC metadata. Pairs that gRPC would reject (key outside
// [0-9a-z._-], value not printable ASCII) are left out, since gRPC aborts
// the process on them.
class ClientMetadataCarrier final : public TextMapCarrier {
 public:
  explicit ClientMetadataCarrier(std::multimap<std::string, std::string>& md) : md_(md) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;

 private:
  std::multimap<std::string, std::string>& md_;
};

bool IsValidMetadataKey(std::string_view key);
bool IsValidMetadataValue(std::string_view value);

// Makes a client span per call, named after the full method without its
// leading slash ("pkg.Service/Method"), child of the calling thread's
// current context (taken when the call starts). The trace context is
// injected into the call's metadata through the process-wide propagator.
// While tracing is off the factory adds no interceptor at all, so calls carry
// no span and no trace metadata.
class ClientInterceptorFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override;
};

// The interceptor list to pass to
// grpc::experimental::CreateCustomChannelWithInterceptors.
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
ClientInterceptors();

// A server span with the context its handler should run under.
struct ServerSpan {
  std::shared_ptr<Span> span;
  // Extracted baggage and the server span; attach with Scope.
  Context context;
};

// Starts the server span of a call: the remote parent and baggage are
// extracted from the incoming metadata through the process-wide propagator,
// the span is named after full_method without its leading slash.
ServerSpan StartServerSpan(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                           std::string_view full_method);
// Records the call's status on a server span and ends it. Only the codes
// that mean a server fault (UNKNOWN, DEADLINE_EXCEEDED, UNIMPLEMENTED,
// INTERNAL, UNAVAILABLE, DATA_LOSS) mark the span as an error.
void EndServerSpan(Span& span, const grpc::Status& status);

}  // namespace oskel::otel::grpctrace
