#pragma once

// Server-side plumbing for unary services described as data: a service
// descriptor lists each method's name and handler; a handler decodes the
// request itself, then runs the server's interceptor (when there is one)
// around the implementation. Payloads reach the handlers as raw bytes, so a
// payload that does not decode is answered before any interceptor runs.

#include <google/protobuf/message.h>
#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/context.h"
#include "platform/rpc/result.h"

namespace oskel::rpc {

using MessageResult = Result<google::protobuf::Message>;

// What an interceptor learns of the call.
struct UnaryServerInfo {
  const void* server;       // the registered implementation
  std::string full_method;  // "/package.Service/Method"
};

using UnaryHandler = std::function<MessageResult(CallContext&, const google::protobuf::Message&)>;
using UnaryServerInterceptor = std::function<MessageResult(CallContext&, const google::protobuf::Message&,
                                                           const UnaryServerInfo&, const UnaryHandler&)>;

// One interceptor that runs `chain` outermost first, the last one calling
// the handler. An empty chain calls the handler directly.
UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain);

// Fills a message from the incoming payload; false when it does not decode.
using DecodeFn = std::function<bool(google::protobuf::Message*)>;

// A method's handler: implementation object, call context, decoder and the
// server's interceptor (or null).
using MethodHandler =
    std::function<MessageResult(void* impl, CallContext&, const DecodeFn&, const UnaryServerInterceptor*)>;

struct MethodDesc {
  std::string method_name;
  MethodHandler handler;
};

struct ServiceDesc {
  std::string service_name;  // full name, "package.Service"
  std::vector<MethodDesc> methods;
  std::vector<std::string> streams;  // this plumbing serves unary methods only
  std::string metadata;              // the schema file
};

// The linked method of a full method name ("/package.Service/Method"), or null.
const google::protobuf::MethodDescriptor* FindMethod(const std::string& full_method);

// The status a handler answers with when its payload does not decode.
grpc::Status DecodeError();

// A gRPC service built from a descriptor, an implementation and an optional
// interceptor. Register it with grpc::ServerBuilder::RegisterService; it must
// outlive the server.
class DescribedService final : public grpc::Service {
 public:
  DescribedService(const ServiceDesc& desc, void* impl, UnaryServerInterceptor interceptor = nullptr);

  const ServiceDesc& desc() const { return desc_; }

  // Runs one method inside the process exactly as a call through the
  // server would: the payload decoded by the method, the interceptor, the
  // implementation. UNIMPLEMENTED for a method the service lacks.
  MessageResult Invoke(const std::string& full_method, CallContext& ctx, const std::string& payload) const;

 private:
  const ServiceDesc& desc_;
  std::vector<std::string> full_names_;  // gRPC keeps pointers to these
  void* impl_;
  UnaryServerInterceptor interceptor_;
};

// Runs the handler steps common to every method: decode into a fresh
// request, then the implementation directly or through the interceptor.
template <typename Req, typename Impl>
MessageResult HandleUnary(Impl* impl, CallContext& ctx, const DecodeFn& decode,
                          const UnaryServerInterceptor* interceptor, const std::string& full_method,
                          const std::function<MessageResult(Impl&, CallContext&, const Req&)>& call) {
  auto req = std::make_unique<Req>();
  if (!decode(req.get())) return MessageResult::Err(DecodeError());
  if (interceptor == nullptr || !*interceptor) return call(*impl, ctx, *req);
  UnaryServerInfo info{impl, full_method};
  UnaryHandler next = [impl, &call](CallContext& c, const google::protobuf::Message& m) {
    return call(*impl, c, static_cast<const Req&>(m));
  };
  return (*interceptor)(ctx, *req, info, next);
}

}  // namespace oskel::rpc
