#pragma once

// Client of the global-management service's Group service: one operation a
// method of the service, in its order, each one unary call of
// "/v1alpha1.group.Group/<operation>" (the shape of platform/rpc/client.h).

#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "pravix-api/protogen/v1alpha1/group/group_methods.h"
#include "v1alpha1/group.pb.h"

namespace v1alpha1::group {

class GroupClient {
 public:
  virtual ~GroupClient() = default;
  PRAVIX_GROUP_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// A client over `cc`, a connection the caller dialled and owns; the client
// shares it, never closes it, and may be used from many threads at once.
std::unique_ptr<GroupClient> NewGroupClient(std::shared_ptr<::grpc::ChannelInterface> cc);

}  // namespace v1alpha1::group
