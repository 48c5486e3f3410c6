#pragma once

// Client of the global-management service's Users service.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "platform/rpc/result.h"
#include "pravix-api/protogen/v1alpha1/user/users_methods.h"
#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

// One operation a method of the service, in its order. Each makes exactly one
// unary call of "/v1alpha1.user.Users/<operation>" with the caller's context
// (deadline, metadata and call options travel on it) and the request as given,
// unchecked; it returns the filled response, or no response and the call's
// error unchanged. Nothing is added: no metadata, deadline or retry.
class UsersClient {
 public:
  template <class T>
  using Result = ::oskel::rpc::Result<T>;
  using ClientContext = ::grpc::ClientContext;

  virtual ~UsersClient() = default;

#define PRAVIX_USERS_CLIENT_DECLARE(Method, Request, Response) \
  virtual Result<Response> Method(ClientContext* ctx, const Request& in) = 0;
  PRAVIX_USERS_METHODS(PRAVIX_USERS_CLIENT_DECLARE)
#undef PRAVIX_USERS_CLIENT_DECLARE
};

// A client over `cc`, a connection the caller dialled and owns; the client
// shares it, never closes it, and may be used from many threads at once.
std::unique_ptr<UsersClient> NewUsersClient(std::shared_ptr<::grpc::ChannelInterface> cc);

}  // namespace v1alpha1::user
