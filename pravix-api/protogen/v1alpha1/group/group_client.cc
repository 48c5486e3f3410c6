/*
 * Turns the list of Group methods into a class that forwards each operation to the gRPC stub, and
 * hands it out only as the abstract GroupClient.
 */
#include "pravix-api/protogen/v1alpha1/group/group_client.h"

#include <utility>

#include "v1alpha1/group.grpc.pb.h"

namespace v1alpha1::group {
namespace {

class groupClient final : public ::oskel::rpc::StubClient<GroupClient, Group> {
 public:
  using StubClient::StubClient;
  PRAVIX_GROUP_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<GroupClient> NewGroupClient(std::shared_ptr<::grpc::ChannelInterface> cc) {
  return std::make_unique<groupClient>(std::move(cc));
}

}  // namespace v1alpha1::group
