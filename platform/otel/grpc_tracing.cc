/*
 * Wraps gRPC calls in spans. On the client, the factory starts a span when the call starts, and
 * the interceptor it returns injects that span's context into the outgoing metadata, then records
 * the status when it arrives. On the server, StartServerSpan takes the parent from the incoming
 * metadata, and the caller closes the span with EndServerSpan. Both sides build their span through
 * StartRpcSpan, so names and attributes agree.
 */
#include "platform/otel/grpc_tracing.h"

#include <algorithm>

namespace oskel::otel::grpctrace {
namespace {

using grpc::experimental::InterceptionHookPoints;

// The lookup runs once, at the first RPC span, and the same tracer is kept from then on, even if
// the provider is replaced later.
const std::shared_ptr<Tracer>& GrpcTracer() {
  static const std::shared_ptr<Tracer> tracer = GetTracer("oskel/platform/otel/grpc");
  return tracer;
}

// "/pkg.Service/Method" -> name "pkg.Service/Method", service, method.
struct MethodName {
  // Views into the string given to SplitMethod, which must outlive them.
  std::string_view name, service, method;
};

// Splits at the first slash: "/x.Y/Z" gives service "x.Y" and method "Z". Without a slash, as in
// "Ping", the whole text is the service and the method stays empty, so RpcAttributes leaves
// rpc.method out.
MethodName SplitMethod(std::string_view full) {
  if (!full.empty() && full.front() == '/') full.remove_prefix(1);
  MethodName out{full, full, {}};
  if (auto slash = full.find('/'); slash != std::string_view::npos) {
    out.service = full.substr(0, slash);
    out.method = full.substr(slash + 1);
  }
  return out;
}

Attributes RpcAttributes(const MethodName& m) {
  Attributes attrs;
  attrs.emplace_back("rpc.system", "grpc");
  if (!m.service.empty()) attrs.emplace_back("rpc.service", m.service);
  if (!m.method.empty()) attrs.emplace_back("rpc.method", m.method);
  return attrs;
}

// A span of `kind` named after the method, with its RPC attributes, as a child
// of `parent`, and `parent` with the span (client and server spans alike).
ServerSpan StartRpcSpan(SpanKind kind, const Context& parent, std::string_view full_method) {
  const MethodName m = SplitMethod(full_method);
  StartSpanOptions options;
  options.kind = kind;
  options.parent = parent;
  options.attributes = RpcAttributes(m);
  auto span = GrpcTracer()->StartSpan(m.name, std::move(options));
  Context context = parent.WithSpan(span);
  return {std::move(span), std::move(context)};
}

class ClientInterceptor final : public grpc::experimental::Interceptor {
 public:
  ClientInterceptor(std::shared_ptr<Span> span, Context context)
      : span_(std::move(span)), context_(std::move(context)) {}
  // Covers calls that end without a received status; after the POST_RECV_STATUS hook this is a
  // second End on the same span.
  ~ClientInterceptor() override { span_->End(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      if (auto* md = methods->GetSendInitialMetadata()) {
        ClientMetadataCarrier carrier(*md);
        GetTextMapPropagator()->Inject(context_, carrier);
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      if (const grpc::Status* status = methods->GetRecvStatus()) {
        span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(status->error_code()));
        if (!status->ok()) span_->SetStatus(StatusCode::kError, status->error_message());
      }
      span_->End();
    }
    // Hands the batch on; without Proceed the call would hang at this hook.
    methods->Proceed();
  }

 private:
  std::shared_ptr<Span> span_;
  Context context_;
};

}  // namespace

bool IsValidMetadataKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
  });
}

bool IsValidMetadataValue(std::string_view value) {
  // An empty value passes. Bytes of 0x80 and up fail whether char is signed or not: they are
  // negative or above 0x7e.
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::optional<std::string> ServerMetadataCarrier::Get(std::string_view key) const {
  auto it = md_.find(grpc::string_ref(key.data(), key.size()));
  if (it == md_.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

std::optional<std::string> ClientMetadataCarrier::Get(std::string_view key) const {
  auto it = md_.find(std::string(key));
  if (it == md_.end()) return std::nullopt;
  return it->second;
}

void ClientMetadataCarrier::Set(std::string_view key, std::string_view value) {
  // An invalid pair returns before the erase, so an earlier value of the key stays.
  if (!IsValidMetadataKey(key) || !IsValidMetadataValue(value)) return;
  const std::string k(key);
  // A multimap would keep the old entries beside the new one, so they go first.
  md_.erase(k);
  md_.emplace(k, std::string(value));
}

grpc::experimental::Interceptor* ClientInterceptorFactory::CreateClientInterceptor(
    grpc::experimental::ClientRpcInfo* info) {
  if (!TracingEnabled()) return nullptr;
  ServerSpan s = StartRpcSpan(SpanKind::kClient, Context::Current(), info->method() ? info->method() : "");
  // gRPC takes ownership of the returned interceptor and deletes it after the call.
  return new ClientInterceptor(std::move(s.span), std::move(s.context));
}

std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
ClientInterceptors() {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ClientInterceptorFactory>());
  return out;
}

ServerSpan StartServerSpan(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                           std::string_view full_method) {
  if (!TracingEnabled()) return {NonRecordingSpan::Invalid(), Context()};
  ServerMetadataCarrier carrier(metadata);
  // Extraction starts from an empty Context, so nothing from the serving thread's current context
  // gets into the span.
  return StartRpcSpan(SpanKind::kServer, GetTextMapPropagator()->Extract(carrier, Context()), full_method);
}

void EndServerSpan(Span& span, const grpc::Status& status) {
  if (span.IsRecording()) {
    span.SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(status.error_code()));
    switch (status.error_code()) {
      case grpc::StatusCode::UNKNOWN:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::UNIMPLEMENTED:
      case grpc::StatusCode::INTERNAL:
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DATA_LOSS:
        span.SetStatus(StatusCode::kError, status.error_message());
        break;
      default:
        break;
    }
  }
  span.End();
}

}  // namespace oskel::otel::grpctrace
