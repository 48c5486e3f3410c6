/*
 * Sends batches of finished spans to an OTLP collector over gRPC. Options come from the caller or
 * from FromEnvironment; Create checks them, turns the endpoint into a gRPC target and builds the
 * channel. Export converts a batch with BuildExportRequest, which groups spans by resource and
 * scope, and then blocks on the call until a reply or the deadline. The running call's context is
 * shared through Impl under a mutex, so Cancel and Shutdown can stop it from another thread. After
 * Shutdown, a new non-empty Export fails without making a call.
 */
#include "platform/otel/otlp_grpc_exporter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "platform/otel/env_list.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/grpc_tracing.h"
#include "platform/text/text.h"

namespace oskel::otel {

namespace collector_pb = opentelemetry::proto::collector::trace::v1;
namespace trace_pb = opentelemetry::proto::trace::v1;
namespace common_pb = opentelemetry::proto::common::v1;

namespace {

constexpr std::string_view kDefaultPort = "4317";

// False for empty input. With signs and spaces ruled out too, std::stoi and std::stol find a
// number to parse; callers check the length first so that it cannot overflow.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

uint64_t UnixNanos(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes 0; a plain cast would wrap to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void ToAnyValue(const AttributeValue& value, common_pb::AnyValue& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else {
          // The remaining types are lists, whose items go through this function again.
          // mutable_array_value marks the array as set, so an empty list stays an empty array.
          auto* array = out.mutable_array_value();
          for (const auto& item : v) ToAnyValue(AttributeValue(item), *array->add_values());
        }
      },
      value.value());
}

void ToKeyValues(const Attributes& attrs,
                 google::protobuf::RepeatedPtrField<common_pb::KeyValue>& out) {
  out.Reserve(static_cast<int>(attrs.size()));
  for (const auto& [k, v] : attrs) {
    auto* kv = out.Add();
    kv->set_key(k);
    ToAnyValue(v, *kv->mutable_value());
  }
}

trace_pb::Span::SpanKind ToKind(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal: return trace_pb::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer: return trace_pb::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient: return trace_pb::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer: return trace_pb::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer: return trace_pb::Span::SPAN_KIND_CONSUMER;
  }
  return trace_pb::Span::SPAN_KIND_UNSPECIFIED;
}

void ToSpan(const SpanData& d, trace_pb::Span& out) {
  out.set_trace_id(std::string(d.context.trace_id().AsBytes()));
  out.set_span_id(std::string(d.context.span_id().AsBytes()));
  out.set_trace_state(d.context.trace_state());
  if (d.parent_span_id.IsValid()) out.set_parent_span_id(std::string(d.parent_span_id.AsBytes()));
  out.set_name(d.name);
  out.set_kind(ToKind(d.kind));
  out.set_start_time_unix_nano(UnixNanos(d.start_time));
  out.set_end_time_unix_nano(UnixNanos(d.end_time));
  ToKeyValues(d.attributes, *out.mutable_attributes());
  out.set_dropped_attributes_count(d.dropped_attributes);
  for (const auto& e : d.events) {
    auto* event = out.add_events();
    event->set_time_unix_nano(UnixNanos(e.time));
    event->set_name(e.name);
    ToKeyValues(e.attributes, *event->mutable_attributes());
    event->set_dropped_attributes_count(e.dropped_attributes);
  }
  out.set_dropped_events_count(d.dropped_events);
  if (d.status != StatusCode::kUnset) {
    auto* status = out.mutable_status();
    status->set_code(d.status == StatusCode::kOk ? trace_pb::Status::STATUS_CODE_OK
                                                 : trace_pb::Status::STATUS_CODE_ERROR);
    status->set_message(d.status_description);
  }
  // The HAS_IS_REMOTE bit lets a receiver tell a local parent from an unknown one. A sampled span
  // (0x01) gets 0x101 with a local parent and 0x301 with a remote one.
  uint32_t flags = d.context.trace_flags() | trace_pb::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
  if (d.parent_remote) flags |= trace_pb::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
  out.set_flags(flags);
}

}  // namespace

std::string OtlpGrpcTarget(const std::string& endpoint, std::string* error) {
  std::string_view rest = text::Trim(endpoint, text::kWhitespace);
  if (rest.empty()) return "localhost:" + std::string(kDefaultPort);
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    const std::string scheme = text::ToLower(rest.substr(0, pos));
    if (scheme != "http" && scheme != "https") {
      *error = "unsupported scheme \"" + scheme + "\" in endpoint \"" + endpoint + "\"";
      return {};
    }
    rest.remove_prefix(pos + 3);
  }
  // Follows the scheme removal, since the slashes of "://" would otherwise cut the host off.
  rest = rest.substr(0, rest.find('/'));  // a path means nothing to gRPC
  if (rest.find('@') != std::string_view::npos) {
    // Not echoed: user information may hold a password.
    *error = "invalid endpoint: user information is not supported";
    return {};
  }
  std::string_view host, port;
  // Bracketed IPv6: "[::1]:9000" has its ']' at index 4, so the host is "[::1]" with brackets kept
  // and the port is "9000".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      *error = "invalid endpoint \"" + endpoint + "\": unclosed '['";
      return {};
    }
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        *error = "invalid endpoint \"" + endpoint + "\"";
        return {};
      }
      port = after.substr(1);
    }
  } else {
    // The first and last colon differ when there are several: "::1" has them at 0 and 1 and is
    // refused, because host and port cannot be told apart.
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(':') != colon) {
      *error = "invalid endpoint \"" + endpoint + "\": IPv6 addresses need brackets";
      return {};
    }
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  const bool host_ok =
      host.size() > (host.front() == '[' ? 2u : 0u) &&
      std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' ||
               c == ':' || c == '%';
      });
  if (host.empty() || !host_ok) {
    *error = "invalid endpoint \"" + endpoint + "\": bad host";
    return {};
  }
  if (port.empty()) port = kDefaultPort;
  // Digits and length are tested before stoi, so it parses at most 99999; "65536" passes those
  // tests and fails the range.
  if (!IsDigits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
      std::stoi(std::string(port)) > 65535) {
    *error = "invalid endpoint \"" + endpoint + "\": bad port";
    return {};
  }
  return std::string(host) + ":" + std::string(port);
}

OtlpGrpcExporterOptions OtlpGrpcExporterOptions::FromEnvironment() {
  OtlpGrpcExporterOptions o;
  auto env = [](const char* specific, const char* general) -> const char* {
    // A specific variable wins whenever it is set, even to an empty value, and the general one is
    // then not read.
    if (const char* v = std::getenv(specific)) return v;
    return std::getenv(general);
  };
  if (const char* v = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"))
    o.endpoint = v;
  if (const char* v = env("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    for (const EnvListEntry& e : SplitEnvList(v, text::kWhitespace)) {
      // Decoding comes before the checks, so a "%0A" in a value is seen as a newline and rejected.
      // The key is lowercased because capitals are invalid in metadata keys. An entry without a
      // value gets an empty key, which fails the check.
      std::string key = e.value ? text::ToLower(text::PercentDecode(e.key)) : std::string();
      std::string value = e.value ? text::PercentDecode(*e.value) : std::string();
      // Never echo the value: headers usually hold credentials.
      if (key.empty() || !grpctrace::IsValidMetadataKey(key) || key.rfind("grpc-", 0) == 0 ||
          !grpctrace::IsValidMetadataValue(value)) {
        HandleError("ignoring invalid OTLP exporter header \"" + std::string(e.name) + "\"");
        continue;
      }
      o.headers.emplace_back(std::move(key), std::move(value));
    }
  }
  if (const char* v = env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    std::string_view t = text::Trim(v, text::kWhitespace);
    // Nine digits at most fit a 32-bit long. "0" is reported as invalid, while a blank value is
    // passed over silently; in both cases the preset timeout stays.
    if (IsDigits(t) && t.size() < 10 && std::stol(std::string(t)) > 0)
      o.timeout = std::chrono::milliseconds(std::stol(std::string(t)));
    else if (!t.empty())
      HandleError("ignoring invalid OTLP exporter timeout \"" + std::string(t) + "\"");
  }
  return o;
}

// Groups spans by the addresses of their resource and scope, not by content: two equal resources
// at different addresses give two groups. Spans with (r1, s1), (r1, s2) and (r2, s1) give two
// ResourceSpans holding three ScopeSpans in total.
void BuildExportRequest(const std::vector<std::unique_ptr<SpanData>>& batch,
                        collector_pb::ExportTraceServiceRequest& out) {
  // The message pointers stay valid while `out` grows, since repeated message fields store
  // pointers to their elements.
  std::vector<std::pair<const Resource*, trace_pb::ResourceSpans*>> resources;
  std::vector<std::pair<std::pair<const Resource*, const InstrumentationScope*>,
                        trace_pb::ScopeSpans*>>
      scopes;
  // One shared address for spans without a resource or scope, so that they fall into one group.
  static const Resource kEmptyResource;
  static const InstrumentationScope kEmptyScope;
  for (const auto& span : batch) {
    const Resource* resource = span->resource ? span->resource.get() : &kEmptyResource;
    const InstrumentationScope* scope = span->scope ? span->scope.get() : &kEmptyScope;
    auto rit = std::find_if(resources.begin(), resources.end(),
                            [&](const auto& e) { return e.first == resource; });
    trace_pb::ResourceSpans* rs;
    if (rit == resources.end()) {
      rs = out.add_resource_spans();
      ToKeyValues(resource->attributes(), *rs->mutable_resource()->mutable_attributes());
      rs->set_schema_url(resource->schema_url());
      resources.emplace_back(resource, rs);
    } else {
      rs = rit->second;
    }
    auto key = std::make_pair(resource, scope);
    auto sit = std::find_if(scopes.begin(), scopes.end(),
                            [&](const auto& e) { return e.first == key; });
    trace_pb::ScopeSpans* ss;
    if (sit == scopes.end()) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(scope->name);
      ss->mutable_scope()->set_version(scope->version);
      scopes.emplace_back(key, ss);
    } else {
      ss = sit->second;
    }
    ToSpan(*span, *ss->add_spans());
  }
}

struct OtlpGrpcExporter::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collector_pb::TraceService::Stub> stub;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout;

  // Guards `active` and `shut_down`; the fields above are set in Create and only read afterwards.
  std::mutex mu;
  // Points at a context on Export's stack. There is one slot, so exports on the same exporter must
  // not overlap.
  grpc::ClientContext* active = nullptr;  // the export in progress
  bool shut_down = false;
};

std::unique_ptr<OtlpGrpcExporter> OtlpGrpcExporter::Create(const OtlpGrpcExporterOptions& options,
                                                           std::string* error) {
  // Collected locally because the caller's `error` may be null, which OtlpGrpcTarget does not
  // accept.
  std::string err;
  std::string target = OtlpGrpcTarget(options.endpoint, &err);
  if (target.empty()) {
    if (error) *error = err;
    return nullptr;
  }
  // Options may be filled in by hand, past the checks in FromEnvironment, and gRPC would abort on
  // invalid metadata in Export.
  for (const auto& [k, v] : options.headers) {
    if (!grpctrace::IsValidMetadataKey(k) || !grpctrace::IsValidMetadataValue(v)) {
      if (error) *error = "invalid header \"" + k + "\"";
      return nullptr;
    }
  }
  auto impl = std::make_unique<Impl>();
  grpc::ChannelArguments args;
  // The exporter's own calls are never traced: it is made without interceptors.
  impl->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  impl->stub = collector_pb::TraceService::NewStub(impl->channel);
  impl->headers = options.headers;
  impl->timeout = options.timeout;
  return std::unique_ptr<OtlpGrpcExporter>(new OtlpGrpcExporter(std::move(impl)));
}

OtlpGrpcExporter::OtlpGrpcExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OtlpGrpcExporter::~OtlpGrpcExporter() = default;

ExportResult OtlpGrpcExporter::Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                                      std::chrono::steady_clock::time_point deadline) {
  if (batch.empty()) return ExportResult::Ok();
  collector_pb::ExportTraceServiceRequest request;
  BuildExportRequest(batch, request);
  collector_pb::ExportTraceServiceResponse response;

  grpc::ClientContext ctx;
  const auto steady_now = std::chrono::steady_clock::now();
  // The earlier limit wins: with a 10 s timeout and a deadline 3 s away, the call gets 3 s. A
  // deadline already past becomes zero time left, not negative. The remaining time is then added
  // to the system clock, which set_deadline is given.
  deadline = std::min(deadline, steady_now + impl_->timeout);
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::max(deadline - steady_now, std::chrono::steady_clock::duration::zero()));
  // Rides out a short connect back-off instead of failing the batch at once.
  ctx.set_wait_for_ready(true);
  for (const auto& [k, v] : impl_->headers) ctx.AddMetadata(k, v);
  {
    // Checking the flag and publishing the context under one lock closes a gap: a Shutdown either
    // comes first and is seen here, or comes later and finds the context to cancel.
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down) return ExportResult::Failure("traces export: exporter is shut down");
    impl_->active = &ctx;
  }
  // Runs without the lock, or Cancel and Shutdown would wait for the call they are meant to stop.
  grpc::Status status = impl_->stub->Export(&ctx, request, &response);
  {
    // The context dies with this function, so the pointer is cleared first, under the lock that
    // Cancel holds while using it.
    std::lock_guard lock(impl_->mu);
    impl_->active = nullptr;
  }
  if (!status.ok()) {
    return ExportResult::Failure(std::string("traces export: rpc error: code = ") +
                                 CodeName(status.error_code()) +
                                 " desc = " + status.error_message());
  }
  // The call can succeed while the collector rejects spans. A message with zero rejected spans is
  // reported as a failure too.
  if (response.has_partial_success()) {
    const auto& partial = response.partial_success();
    if (partial.rejected_spans() != 0 || !partial.error_message().empty()) {
      return ExportResult::Failure("OTLP partial success: " + partial.error_message() + " (" +
                                   std::to_string(partial.rejected_spans()) +
                                   " spans rejected)");
    }
  }
  return ExportResult::Ok();
}

void OtlpGrpcExporter::Cancel() {
  std::lock_guard lock(impl_->mu);
  if (impl_->active) impl_->active->TryCancel();
}

// Stops a running call as Cancel does, but the flag stays set, so later non-empty exports fail. It
// does not wait for a running Export to return.
void OtlpGrpcExporter::Shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->shut_down = true;
  if (impl_->active) impl_->active->TryCancel();
}

}  // namespace oskel::otel
