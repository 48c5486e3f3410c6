#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "test/fakes/sibling/unary_script.h"

namespace oskel::fakes {

// A gRPC service whose unary methods are registered by full method name,
// each served by a script: the fake of a service whose generated stubs are
// not compiled. A method not added answers UNIMPLEMENTED, as a generated
// service's unimplemented method does.
class NamedUnaryService : public grpc::Service {
 protected:
  // `full_method` ("/package.Service/Method") must outlive the service.
  //
  // The method is served as a stream of one request and at most one
  // response, which is a unary call on the wire: a unary handler sends no
  // message with an error status, and a script may answer both
  // (UnaryScript::ReplyThenFail). The response leaves with the status.
  template <class Req, class Resp>
  void AddUnary(const char* full_method, UnaryScript<Req, Resp>& script) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        full_method, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<NamedUnaryService, Req, Resp>(
            [&script](NamedUnaryService*, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Resp, Req>* stream) {
              Req in;
              if (!stream->Read(&in)) return grpc::Status(grpc::StatusCode::INTERNAL, "no request arrived");
              Resp out;
              bool withMessage = false;
              grpc::Status status = script.Serve(ctx, &in, &out, &withMessage);
              if (status.ok() || withMessage) stream->WriteLast(out, grpc::WriteOptions());
              return status;
            },
            this)));
  }
};

}  // namespace oskel::fakes
