/*
 * Makes a Workspace client by expanding the shared method list into stub calls in a file-local
 * class; the factory moves the channel's shared pointer into it.
 */
#include "pravix-api/protogen/v1alpha1/workspace/workspace_client.h"

#include <utility>

#include "v1alpha1/workspace.grpc.pb.h"

namespace v1alpha1::workspace {
namespace {

class workspaceClient final : public ::oskel::rpc::StubClient<WorkspaceClient, Workspace> {
 public:
  using StubClient::StubClient;
  PRAVIX_WORKSPACE_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<WorkspaceClient> NewWorkspaceClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<workspaceClient>(std::move(cc));
}

}  // namespace v1alpha1::workspace
