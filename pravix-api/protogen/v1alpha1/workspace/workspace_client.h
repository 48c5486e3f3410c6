#pragma once

// Client of the global-management service's Workspace service.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "platform/rpc/result.h"
#include "pravix-api/protogen/v1alpha1/workspace/workspace_methods.h"
#include "v1alpha1/workspace.pb.h"

namespace v1alpha1::workspace {

// One operation a method of the service, in its order. Each makes exactly one
// unary call of "/v1alpha1.workspace.Workspace/<operation>" with the caller's
// context (deadline, metadata and call options travel on it) and the request
// as given, unchecked; it returns the filled response, or no response and the
// call's error unchanged. Nothing is added: no metadata, deadline or retry.
class WorkspaceClient {
 public:
  template <class T>
  using Result = ::oskel::rpc::Result<T>;
  using ClientContext = ::grpc::ClientContext;

  virtual ~WorkspaceClient() = default;

#define PRAVIX_WORKSPACE_CLIENT_DECLARE(Method, Request, Response) \
  virtual Result<Response> Method(ClientContext* ctx, const Request& in) = 0;
  PRAVIX_WORKSPACE_METHODS(PRAVIX_WORKSPACE_CLIENT_DECLARE)
#undef PRAVIX_WORKSPACE_CLIENT_DECLARE
};

// A client over `cc`, a connection the caller dialled and owns; the client
// shares it, never closes it, and may be used from many threads at once.
std::unique_ptr<WorkspaceClient> NewWorkspaceClient(std::shared_ptr<::grpc::ChannelInterface> cc);

}  // namespace v1alpha1::workspace
