#pragma once

// Client of the global-management service's Users service: one operation a
// method of the service, in its order, each one unary call of
// "/v1alpha1.user.Users/<operation>" (the shape of platform/rpc/client.h).

#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "pravix-api/protogen/v1alpha1/user/users_methods.h"
#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

class UsersClient {
 public:
  virtual ~UsersClient() = default;
  PRAVIX_USERS_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// A client over `cc`, a connection the caller dialled and owns; the client
// shares it, never closes it, and may be used from many threads at once.
std::unique_ptr<UsersClient> NewUsersClient(std::shared_ptr<::grpc::ChannelInterface> cc);

}  // namespace v1alpha1::user
