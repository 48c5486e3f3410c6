/*
 * Makes a Users client by expanding the shared method list into stub calls in a file-local class,
 * which callers see only through the abstract interface.
 */
#include "pravix-api/protogen/v1alpha1/user/users_client.h"

#include <utility>

#include "v1alpha1/user.grpc.pb.h"

namespace v1alpha1::user {
namespace {

class usersClient final : public ::oskel::rpc::StubClient<UsersClient, Users> {
 public:
  using StubClient::StubClient;
  PRAVIX_USERS_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<UsersClient> NewUsersClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<usersClient>(std::move(cc));
}

}  // namespace v1alpha1::user
