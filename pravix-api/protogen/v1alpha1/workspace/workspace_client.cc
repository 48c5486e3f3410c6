#include "pravix-api/protogen/v1alpha1/workspace/workspace_client.h"

#include <utility>

#include "v1alpha1/workspace.grpc.pb.h"

namespace v1alpha1::workspace {
namespace {

class workspaceClient final : public WorkspaceClient {
 public:
  explicit workspaceClient(std::shared_ptr<::grpc::ChannelInterface> cc)
      : cc_(std::move(cc)), stub_(::v1alpha1::workspace::Workspace::NewStub(cc_)) {}

#define PRAVIX_WORKSPACE_CLIENT_CALL(Method, Request, Response)                                          \
  Result<Response> Method(ClientContext* ctx, const Request& in) override {                              \
    auto out = std::make_unique<Response>();                                                       \
    ::grpc::Status st = stub_->Method(ctx, in, out.get());                                          \
    return Result<Response>::From(std::move(st), std::move(out));                                   \
  }
  PRAVIX_WORKSPACE_METHODS(PRAVIX_WORKSPACE_CLIENT_CALL)
#undef PRAVIX_WORKSPACE_CLIENT_CALL

 private:
  std::shared_ptr<::grpc::ChannelInterface> cc_;
  std::unique_ptr<::v1alpha1::workspace::Workspace::Stub> stub_;
};

}  // namespace

std::unique_ptr<WorkspaceClient> NewWorkspaceClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<workspaceClient>(std::move(cc));
}

}  // namespace v1alpha1::workspace
