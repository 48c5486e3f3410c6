/*
 * Generates the server and client glue of the Oskel service from one method list,
 * OSKEL_V1ALPHA1_METHODS, expanded with a different macro each time. Incoming calls go from the
 * service description to a per-method handler, which decodes the request and invokes the
 * OskelServer method, through the interceptor if given. A method added to the list therefore gains
 * its default, handler, table entry and client stub together.
 */
#include "api/oskel/v1alpha1/service.h"

#include "oskel/v1alpha1/oskel.grpc.pb.h"

namespace oskel::io::api::oskel::v1alpha1 {

// Each default answers UNIMPLEMENTED and names the method, so an implementation can override only
// what it supports.
#define OSKEL_DEFINE(M, Req, Resp)                                                                     \
  rpc::Result<Resp> UnimplementedOskelServer::M(rpc::CallContext&, const Req&) {                       \
    return rpc::Result<Resp>::Err(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #M " not implemented")); \
  }
OSKEL_V1ALPHA1_METHODS(OSKEL_DEFINE)
#undef OSKEL_DEFINE

#define OSKEL_DEFINE(M, Req, Resp)                                                                       \
  rpc::MessageResult Oskel_##M##_Handler(void* srv, rpc::CallContext& ctx, const rpc::DecodeFn& decode,  \
                                         const rpc::UnaryServerInterceptor* interceptor) {               \
    static const std::string full_method = std::string("/") + kOskelServiceName + "/" #M;                \
    static const std::function<rpc::MessageResult(OskelServer&, rpc::CallContext&, const Req&)> call =   \
        [](OskelServer& s, rpc::CallContext& c, const Req& r) -> rpc::MessageResult { return s.M(c, r); }; \
    return rpc::HandleUnary<Req, OskelServer>(static_cast<OskelServer*>(srv), ctx, decode, interceptor,  \
                                              full_method, call);                                        \
  }
OSKEL_V1ALPHA1_METHODS(OSKEL_DEFINE)
#undef OSKEL_DEFINE

const rpc::ServiceDesc Oskel_serviceDesc = {
    kOskelServiceName,
    {
#define OSKEL_ENTRY(M, Req, Resp) {#M, Oskel_##M##_Handler},
        OSKEL_V1ALPHA1_METHODS(OSKEL_ENTRY)
#undef OSKEL_ENTRY
    },
    {},
    "oskel/v1alpha1/oskel.proto",
};

// The builder keeps only a raw pointer, so the caller must hold the returned service for as long
// as the server runs. `impl` is passed as OskelServer*, the type the handlers cast back to.
std::unique_ptr<rpc::DescribedService> RegisterOskelServer(grpc::ServerBuilder& builder, OskelServer* impl,
                                                           rpc::UnaryServerInterceptor interceptor) {
  auto svc = std::make_unique<rpc::DescribedService>(Oskel_serviceDesc, impl, std::move(interceptor));
  builder.RegisterService(svc.get());
  return svc;
}

namespace {

// Inherits the base constructors and adds one stub per listed method.
class oskelClient final : public rpc::StubClient<OskelClient, Oskel> {
 public:
  using StubClient::StubClient;
  OSKEL_V1ALPHA1_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<OskelClient> NewOskelClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<oskelClient>(std::move(cc));
}

}  // namespace oskel::io::api::oskel::v1alpha1
