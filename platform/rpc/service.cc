/*
 * Turns a table of unary methods into gRPC handlers that work on raw byte buffers. The constructor
 * registers one handler per table entry; at call time it wraps the incoming buffer in a decode
 * callback, passes that and the interceptor to the entry's own handler, and serializes the
 * resulting message. Invoke takes the same path without a server, from a payload string, and
 * returns the message result itself. The descriptor is held by reference, so it must outlive the
 * service.
 */
#include "platform/rpc/service.h"

#include <google/protobuf/descriptor.h>

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <utility>

namespace oskel::rpc {

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain) {
  // Copies of the returned function share this one list instead of duplicating the interceptors.
  auto shared = std::make_shared<std::vector<UnaryServerInterceptor>>(std::move(chain));
  return [shared](CallContext& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
                  const UnaryHandler& handler) -> MessageResult {
    // A named std::function lets the lambda call itself. It is captured by reference, so an
    // interceptor must not keep `next` beyond its own return.
    std::function<MessageResult(size_t, CallContext&, const google::protobuf::Message&)> step =
        [&](size_t i, CallContext& c, const google::protobuf::Message& r) -> MessageResult {
      // With two interceptors, step(0) and step(1) run them and step(2) reaches the handler.
      if (i == shared->size()) return handler(c, r);
      UnaryHandler next = [&step, i](CallContext& c2, const google::protobuf::Message& r2) {
        return step(i + 1, c2, r2);
      };
      return (*shared)[i](c, r, info, next);
    };
    return step(0, ctx, req);
  };
}

const google::protobuf::MethodDescriptor* FindMethod(const std::string& full_method) {
  if (full_method.size() < 2 || full_method[0] != '/') return nullptr;
  std::string name = full_method.substr(1);
  const auto slash = name.find('/');
  if (slash == std::string::npos) return nullptr;
  // "/pkg.Svc/Get" becomes "pkg.Svc.Get", the dotted form the descriptor pool looks up.
  name[slash] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

grpc::Status DecodeError() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: cannot parse invalid wire-format data");
}

DescribedService::DescribedService(const ServiceDesc& desc, void* impl, UnaryServerInterceptor interceptor)
    : desc_(desc), impl_(impl), interceptor_(std::move(interceptor)) {
  // The reserve keeps the strings from moving as the vector grows; otherwise the c_str() pointers
  // handed to gRPC below would dangle.
  full_names_.reserve(desc_.methods.size());
  for (size_t i = 0; i < desc_.methods.size(); ++i) {
    const std::string& full = full_names_.emplace_back("/" + desc_.service_name + "/" + desc_.methods[i].method_name);
    auto handler = new grpc::internal::RpcMethodHandler<DescribedService, grpc::ByteBuffer, grpc::ByteBuffer>(
        [i](DescribedService* self, grpc::ServerContext* sctx, const grpc::ByteBuffer* in,
            grpc::ByteBuffer* out) -> grpc::Status {
          CallContext ctx(sctx);
          // Reads `in` by pointer, so the decoder is valid only during this call. The buffer may
          // hold several slices, which are joined before parsing.
          DecodeFn decode = [in](google::protobuf::Message* m) {
            std::vector<grpc::Slice> slices;
            if (!in->Dump(&slices).ok()) return false;
            std::string bytes;
            for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            return m->ParseFromString(bytes);
          };
          const UnaryServerInterceptor* icpt = self->interceptor_ ? &self->interceptor_ : nullptr;
          MessageResult r = self->desc_.methods[i].handler(self->impl_, ctx, decode, icpt);
          if (!r.ok()) return r.status();
          std::string bytes = std::as_const(r).response()->SerializeAsString();
          grpc::Slice slice(bytes);
          *out = grpc::ByteBuffer(&slice, 1);
          return grpc::Status::OK;
        },
        this);
    AddMethod(new grpc::internal::RpcServiceMethod(full.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, handler));
  }
}

MessageResult DescribedService::Invoke(const std::string& full_method, CallContext& ctx,
                                       const std::string& payload) const {
  // Position i in full_names_ matches position i in desc_.methods, as the constructor fills them
  // in step.
  for (size_t i = 0; i < full_names_.size(); ++i) {
    if (full_names_[i] != full_method) continue;
    DecodeFn decode = [&payload](google::protobuf::Message* m) { return m->ParseFromString(payload); };
    const UnaryServerInterceptor* icpt = interceptor_ ? &interceptor_ : nullptr;
    return desc_.methods[i].handler(impl_, ctx, decode, icpt);
  }
  return MessageResult::Err(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + full_method));
}

}  // namespace oskel::rpc
