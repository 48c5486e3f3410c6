#include "pravix-api/protogen/v1alpha1/group/group_client.h"

#include <utility>

#include "v1alpha1/group.grpc.pb.h"

namespace v1alpha1::group {
namespace {

class groupClient final : public GroupClient {
 public:
  explicit groupClient(std::shared_ptr<::grpc::ChannelInterface> cc)
      : cc_(std::move(cc)), stub_(::v1alpha1::group::Group::NewStub(cc_)) {}

#define PRAVIX_GROUP_CLIENT_CALL(Method, Request, Response)                                                 \
  Result<Response> Method(ClientContext* ctx, const Request& in) override {                              \
    auto out = std::make_unique<Response>();                                                       \
    ::grpc::Status st = stub_->Method(ctx, in, out.get());                                          \
    return Result<Response>::From(std::move(st), std::move(out));                                   \
  }
  PRAVIX_GROUP_METHODS(PRAVIX_GROUP_CLIENT_CALL)
#undef PRAVIX_GROUP_CLIENT_CALL

 private:
  std::shared_ptr<::grpc::ChannelInterface> cc_;
  std::unique_ptr<::v1alpha1::group::Group::Stub> stub_;
};

}  // namespace

std::unique_ptr<GroupClient> NewGroupClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<groupClient>(std::move(cc));
}

}  // namespace v1alpha1::group
