#include "pkg/server/grpc_calls.h"

#include "pkg/server/limits.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/h2_guard.h"
#include "platform/rpc/context.h"
#include "platform/rpc/deadline.h"

namespace oskel::server {
namespace {

namespace pb = google::protobuf;

// The request type of a full method name ("/package.Service/Method").
const pb::Descriptor* RequestType(const std::string& method) {
  const pb::MethodDescriptor* m = rpc::FindMethod(method);
  if (m == nullptr || m->client_streaming() || m->server_streaming()) return nullptr;
  return m->input_type();
}

// The reply's bytes as a buffer that goes out as it is: its slice keeps the
// reply alive.
grpc::ByteBuffer ReplyBytes(std::shared_ptr<const rpc::Reply> reply) {
  auto* keep = new std::shared_ptr<const rpc::Reply>(std::move(reply));
  const std::string& bytes = *(*keep)->Bytes();
  grpc::Slice slice(const_cast<char*>(bytes.data()), bytes.size(),
                    [](void* p) { delete static_cast<std::shared_ptr<const rpc::Reply>*>(p); }, keep);
  return grpc::ByteBuffer(&slice, 1);
}

// The size of a call's metadata as HTTP/2 counts a header list (RFC 9113
// §6.5.2: each field's name and value and 32 bytes), its path and authority
// included.
std::size_t MetadataSize(const grpc::CallbackServerContext& ctx) {
  std::size_t size = ctx.ExperimentalGetAuthority().size() + 32;
  for (const auto& [k, v] : ctx.client_metadata()) size += k.size() + v.size() + 32;
  return size;
}

// Decodes the payload and hands the call to the invoker; `answer` gets its
// status and reply. False, with nothing started, when the payload does not
// decode.
template <typename Answer>
bool Invoke(LoopCalls& invoker, const grpc::ServerContextBase& ctx, size_t affinity, const std::string& method,
            const pb::Descriptor* type, const grpc::ByteBuffer& payload,
            const std::shared_ptr<gateway::CancelSignal>& cancel, Answer answer) {
  std::unique_ptr<pb::Message> message(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  grpc::Slice slice;
  if (!payload.DumpToSingleSlice(&slice).ok()) return false;
  if (!message->ParseFromArray(slice.begin(), static_cast<int>(slice.size()))) return false;
  gateway::Metadata metadata;
  metadata.reserve(ctx.client_metadata().size());
  for (const auto& [k, v] : ctx.client_metadata()) metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  // No deadline: the call waits as long as its caller does.
  std::optional<std::chrono::nanoseconds> timeout = std::chrono::nanoseconds::max();
  if (auto deadline = rpc::ServerDeadline(ctx)) timeout = rpc::TimeLeft(*deadline, std::chrono::system_clock::now());
  invoker.CallOn(affinity, method, std::move(message), std::move(metadata), timeout, std::move(answer), cancel);
  return true;
}

// The descriptor of the connection a call came on: gRPC names a connection
// it was handed as a descriptor "fd:N". -1 for any other.
int PeerDescriptor(const std::string& peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (peer.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  const auto [at, ec] = std::from_chars(peer.data() + kPrefix.size(), end, fd);
  return ec == std::errc() && at == end ? fd : -1;
}

// A call of one of the service's methods, handed over with its request.
class MethodReactor final : public grpc::ServerUnaryReactor {
 public:
  MethodReactor(grpc::CallbackServerContext* ctx, LoopCalls& invoker, const std::string& method,
                const pb::Descriptor* type, const grpc::ByteBuffer& request, grpc::ByteBuffer* response)
      : cancel_(std::make_shared<gateway::CancelSignal>()), response_(response) {
    const std::string peer = ctx->peer();
    // Held in the connection's call budget until the call is done, however
    // its stream ended.
    mark_.emplace(PeerDescriptor(peer));
    // A call whose client reset it before it got here (a burst of calls
    // reset at once) ends without being worked through.
    if (ctx->IsCancelled()) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    // gRPC takes metadata up to the HTTP/2 guard's header-block bound, so
    // that a larger call does not cost its whole connection; past the
    // server's own bound it fails alone.
    if (const std::size_t size = MetadataSize(*ctx); size > kMaxHeaderList) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "the call's metadata is larger than the server takes (" + std::to_string(size) +
                              " bytes, at most " + std::to_string(kMaxHeaderList) + ")"));
      return;
    }
    // The calls of one connection ("fd:N") go to one loop.
    if (!Invoke(invoker, *ctx, std::hash<std::string>()(peer), method, type, request, cancel_,
                [this](grpc::Status status, std::shared_ptr<const rpc::Reply> reply) { Answer(status, std::move(reply)); }))
      Finish(rpc::DecodeError());
  }

  void OnCancel() override { cancel_->Cancel(); }
  void OnDone() override { delete this; }
  // What the end of a call does (above) is short and never waits, so gRPC
  // may run it where the call's last batch completes instead of handing it
  // to a thread of its executor, a hop per call that also grows that
  // executor's threads under load.
  bool InternalInlineable() override { return true; }

 private:
  void Answer(const grpc::Status& status, std::shared_ptr<const rpc::Reply> reply) {
    if (!status.ok() || !reply) {
      Finish(status.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "no reply") : status);
      return;
    }
    *response_ = ReplyBytes(std::move(reply));
    Finish(grpc::Status::OK);
  }

  std::optional<net::ServerCallMark> mark_;
  std::shared_ptr<gateway::CancelSignal> cancel_;
  grpc::ByteBuffer* response_;  // gRPC's, alive until the call ends
};

// A call of any other method (another service's, now that the sibling
// schemas are linked, or a streaming one): answered UNIMPLEMENTED at once,
// its request neither read nor decoded. A method of a linked schema is named
// in the answer.
class GenericReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit GenericReactor(grpc::GenericCallbackServerContext* ctx) : mark_(PeerDescriptor(ctx->peer())) {
    Finish(RequestType(ctx->method()) ? LoopCalls::Unimplemented(ctx->method())
                                      : grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

  void OnDone() override { delete this; }

 private:
  net::ServerCallMark mark_;
};

}  // namespace

GrpcCalls::MethodService::MethodService(GrpcCalls& calls, const rpc::ServiceDesc& served) {
  int index = 0;
  for (const rpc::MethodDesc& m : served.methods) {
    const std::string& name = names_.emplace_back("/" + served.service_name + "/" + m.method_name);
    const pb::Descriptor* type = RequestType(name);
    if (type == nullptr) continue;  // left to the generic service
    AddMethod(new grpc::internal::RpcServiceMethod(name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(index++, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                       [&calls, &name, type](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                                             grpc::ByteBuffer* response) -> grpc::ServerUnaryReactor* {
                                         return new MethodReactor(ctx, calls.invoker_, name, type,
                                                                  *request, response);
                                       }));
  }
}

GrpcCalls::GrpcCalls(LoopCalls& invoker, const rpc::ServiceDesc& served) : invoker_(invoker), methods_(*this, served) {}

grpc::ServerGenericBidiReactor* GrpcCalls::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new GenericReactor(ctx);
}

}  // namespace oskel::server
