#include "pravix-api/protogen/v1alpha1/user/users_client.h"

#include <utility>

#include "v1alpha1/user.grpc.pb.h"

namespace v1alpha1::user {
namespace {

class usersClient final : public UsersClient {
 public:
  explicit usersClient(std::shared_ptr<::grpc::ChannelInterface> cc)
      : cc_(std::move(cc)), stub_(::v1alpha1::user::Users::NewStub(cc_)) {}

#define PRAVIX_USERS_CLIENT_CALL(Method, Request, Response)                                                 \
  Result<Response> Method(ClientContext* ctx, const Request& in) override {                              \
    auto out = std::make_unique<Response>();                                                       \
    ::grpc::Status st = stub_->Method(ctx, in, out.get());                                          \
    return Result<Response>::From(std::move(st), std::move(out));                                   \
  }
  PRAVIX_USERS_METHODS(PRAVIX_USERS_CLIENT_CALL)
#undef PRAVIX_USERS_CLIENT_CALL

 private:
  std::shared_ptr<::grpc::ChannelInterface> cc_;
  std::unique_ptr<::v1alpha1::user::Users::Stub> stub_;
};

}  // namespace

std::unique_ptr<UsersClient> NewUsersClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<usersClient>(std::move(cc));
}

}  // namespace v1alpha1::user
