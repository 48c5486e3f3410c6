#pragma once

// The one shape of a service client. A service's methods are listed once as
// X(Method, Request, Response), in the service's order; the client interface
// declares one operation per entry, and its implementation defines each as
// exactly one unary call with the caller's context (deadline, metadata and
// call options travel on it) and the request as given, unchecked. An
// operation returns the filled response, or no response and the call's
// error unchanged; it adds no metadata, deadline or retry of its own.
//
//   class FooClient {
//    public:
//     virtual ~FooClient() = default;
//     FOO_METHODS(OSKEL_RPC_CLIENT_OPERATION)
//   };
//
//   class fooClient final : public oskel::rpc::StubClient<FooClient, Foo> {
//    public:
//     using StubClient::StubClient;
//     FOO_METHODS(OSKEL_RPC_STUB_CALL)
//   };
//
// A service whose generated stubs are not compiled calls by full method
// name instead: NamedClient and OSKEL_RPC_NAMED_CALL.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <utility>

#include "platform/rpc/result.h"
#include "platform/rpc/unary.h"

// In the interface: the operation for one entry of the method list.
#define OSKEL_RPC_CLIENT_OPERATION(Method, Request, Response) \
  virtual ::oskel::rpc::Result<Response> Method(::grpc::ClientContext* context, const Request& request) = 0;

// In a StubClient: the operation as one call of the generated stub.
#define OSKEL_RPC_STUB_CALL(Method, Request, Response)                                                   \
  ::oskel::rpc::Result<Response> Method(::grpc::ClientContext* context, const Request& request) override { \
    return ::oskel::rpc::CallUnary<Response>(                                                            \
        [&](Response* response) { return this->stub_->Method(context, request, response); });            \
  }

// In a NamedClient: the operation as one call of "<Path><Method>", where
// `Path` is the string literal "/package.Service/".
#define OSKEL_RPC_NAMED_CALL(Path, Method, Request, Response)                                            \
  ::oskel::rpc::Result<Response> Method(::grpc::ClientContext* context, const Request& request) override { \
    return ::oskel::rpc::CallUnaryByName<Response>(*this->channel_, Path #Method, context, request);     \
  }

namespace oskel::rpc {

// The implementation's base over `Service`'s generated stub. The channel is
// the caller's: shared, never configured or closed here; the client may be
// used from many threads at once.
template <class Interface, class Service>
class StubClient : public Interface {
 public:
  explicit StubClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)), stub_(Service::NewStub(channel_)) {}

 protected:
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::unique_ptr<typename Service::Stub> stub_;
};

// The implementation's base for calls by full method name: the shared
// channel is all it holds.
template <class Interface>
class NamedClient : public Interface {
 public:
  explicit NamedClient(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

 protected:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace oskel::rpc
