#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <utility>

#include "platform/rpc/result.h"

namespace oskel::rpc {

// Runs one unary call into a freshly made response and returns the response
// or the call's error, never both. `invoke` has the shape
// grpc::Status(Response*).
template <class Response, class Invoke>
Result<Response> CallUnary(Invoke&& invoke) {
  auto response = std::make_unique<Response>();
  grpc::Status status = std::forward<Invoke>(invoke)(response.get());
  return Result<Response>::From(std::move(status), std::move(response));
}

// One unary call of `full_method` ("/package.Service/Method", a string that
// outlives the call) on `channel`, as a generated stub makes it: the
// caller's context and request unchanged, the reply decoded into `response`.
// Clients of large services call by name through this instead of compiling
// the generated stubs of every method.
inline grpc::Status InvokeUnary(grpc::ChannelInterface& channel, const char* full_method,
                                grpc::ClientContext* context,
                                const google::protobuf::MessageLite& request,
                                google::protobuf::MessageLite* response) {
  const grpc::internal::RpcMethod method(full_method, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<google::protobuf::MessageLite,
                                           google::protobuf::MessageLite>(&channel, method, context,
                                                                          request, response);
}

// The same into a freshly made response: the response or the error, never both.
template <class Response>
Result<Response> CallUnaryByName(grpc::ChannelInterface& channel, const char* full_method,
                                 grpc::ClientContext* context,
                                 const google::protobuf::MessageLite& request) {
  return CallUnary<Response>([&](Response* response) {
    return InvokeUnary(channel, full_method, context, request, response);
  });
}

}  // namespace oskel::rpc
