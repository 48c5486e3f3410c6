#pragma once
// The Oskel service on gRPC's callback API: a reactor per call, no thread
// held while the call waits. Each call's payload is decoded into its request
// message and handed to the same in-process invoker as the REST calls
// (LoopCalls), so both faces pass the same interceptors and handlers; the
// reply goes out as the shared wire bytes of its rpc::Reply, without a copy.

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "pkg/server/connection_streams.h"
#include "pkg/server/loop_calls.h"
#include "pkg/server/memory_bounds.h"

namespace oskel::server {

class GrpcCalls final : public grpc::CallbackGenericService {
 public:
  // `invoker` must outlive the server.
  explicit GrpcCalls(LoopCalls& invoker) : invoker_(invoker) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  LoopCalls& invoker_;
  // A client that keeps to the advertised limit stays at or below it; the
  // margin covers calls still finishing when the client starts new ones.
  ConnectionStreams streams_{2 * kMaxStreamsPerConnection};
};

}  // namespace oskel::server
