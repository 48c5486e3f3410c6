#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>

#include "test/fakes/sibling/unary_script.h"

namespace oskel::fakes {

// A gRPC service whose unary methods are registered by full method name,
// each served by a script: the fake of a service whose generated stubs are
// not compiled. A method not added answers UNIMPLEMENTED, as a generated
// service's unimplemented method does.
class NamedUnaryService : public grpc::Service {
 protected:
  // `full_method` ("/package.Service/Method") must outlive the service.
  template <class Req, class Resp>
  void AddUnary(const char* full_method, UnaryScript<Req, Resp>& script) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        full_method, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<NamedUnaryService, Req, Resp,
                                             google::protobuf::MessageLite,
                                             google::protobuf::MessageLite>(
            [&script](NamedUnaryService*, grpc::ServerContext* ctx, const Req* in, Resp* out) {
              return script.Serve(ctx, in, out);
            },
            this)));
  }
};

}  // namespace oskel::fakes
