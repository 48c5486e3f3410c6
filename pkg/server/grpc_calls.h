#pragma once
// The Oskel service on gRPC's callback API: a reactor per call, no thread
// held while the call waits. Each call's payload is decoded into its request
// message and handed to the same in-process invoker as the REST calls
// (LoopCalls), so both faces pass the same interceptors and handlers; the
// reply goes out as the shared wire bytes of its rpc::Reply, without a copy.
//
// The service's own methods are registered one by one as unary callback
// methods: gRPC hands such a call over with its request and ends it with one
// batch, and the call's end runs where that batch completes. Any other
// method reaches the generic service, which answers it UNIMPLEMENTED without
// reading its request.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include <deque>
#include <memory>
#include <string>

#include "platform/rpc/service.h"
#include "pkg/server/loop_calls.h"

namespace oskel::server {

class GrpcCalls final : public grpc::CallbackGenericService {
 public:
  // `invoker` must outlive the server. The methods of `served` are
  // registered through Methods().
  GrpcCalls(LoopCalls& invoker, const rpc::ServiceDesc& served);

  // Register with grpc::ServerBuilder::RegisterService, beside this object
  // itself as the generic service.
  grpc::Service* Methods() { return &methods_; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  class MethodService final : public grpc::Service {
   public:
    MethodService(GrpcCalls& calls, const rpc::ServiceDesc& served);

   private:
    std::deque<std::string> names_;  // gRPC keeps pointers to these
  };

  LoopCalls& invoker_;
  MethodService methods_;
};

}  // namespace oskel::server
