#pragma once

// The Oskel gRPC service: the server interface with its Unimplemented base,
// the service descriptor and per-method handlers, and the client.

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "api/oskel/v1alpha1/types.h"
#include "platform/rpc/client.h"
#include "platform/rpc/service.h"

// X(Method, Request, Response), in declaration order.
#define OSKEL_V1ALPHA1_METHODS(X)                                   \
  X(GetVersion, Empty, VersionInfo)                                 \
  X(ListProducts, Empty, ListProductsResponse)                      \
  X(GetResourceSummary, Empty, GetResourceSummaryResponse)          \
  X(GetPodSummary, GetPodSummaryRequest, GetPodSummaryResponse)     \
  X(GetAlertSummary, Empty, GetAlertSummaryResponse)                \
  X(GetResourceUsage, GetResourceUsageRequest, GetResourceUsageResponse) \
  X(GetFooterThemeConfig, Empty, GetFooterThemeConfigResponse)

namespace oskel::io::api::oskel::v1alpha1 {

namespace rpc = ::oskel::rpc;

inline constexpr const char kOskelServiceName[] = "oskel.io.api.oskel.v1alpha1.Oskel";

// The server interface: exactly the seven methods.
class OskelServer {
 public:
  virtual ~OskelServer() = default;
#define OSKEL_DECLARE(M, Req, Resp) virtual rpc::Result<Resp> M(rpc::CallContext& ctx, const Req& req) = 0;
  OSKEL_V1ALPHA1_METHODS(OSKEL_DECLARE)
#undef OSKEL_DECLARE
};

// Base for implementations: every method it does not override answers
// Unimplemented, "method <Name> not implemented".
class UnimplementedOskelServer : public OskelServer {
 public:
#define OSKEL_DECLARE(M, Req, Resp) rpc::Result<Resp> M(rpc::CallContext& ctx, const Req& req) override;
  OSKEL_V1ALPHA1_METHODS(OSKEL_DECLARE)
#undef OSKEL_DECLARE
};

// Per-method handlers: decode the request, then call the implementation,
// through the interceptor when there is one.
#define OSKEL_DECLARE(M, Req, Resp)                                                              \
  rpc::MessageResult Oskel_##M##_Handler(void* srv, rpc::CallContext& ctx, const rpc::DecodeFn& decode, \
                                         const rpc::UnaryServerInterceptor* interceptor);
OSKEL_V1ALPHA1_METHODS(OSKEL_DECLARE)
#undef OSKEL_DECLARE

// Service name, the seven methods with their handlers, no streams, and the
// schema file as metadata.
extern const rpc::ServiceDesc Oskel_serviceDesc;

// Registers `impl` (borrowed; must outlive the server) with `builder` under
// the descriptor above. The returned service must outlive the server too.
std::unique_ptr<rpc::DescribedService> RegisterOskelServer(grpc::ServerBuilder& builder, OskelServer* impl,
                                                           rpc::UnaryServerInterceptor interceptor = nullptr);

// The client: one unary call per operation on a borrowed connection; a
// failed call returns its status unchanged and no response (the shape of
// platform/rpc/client.h).
class OskelClient {
 public:
  virtual ~OskelClient() = default;
  OSKEL_V1ALPHA1_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

std::unique_ptr<OskelClient> NewOskelClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace oskel::io::api::oskel::v1alpha1
