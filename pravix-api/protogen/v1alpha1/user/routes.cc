/*
 * Builds the user route table once, on the first call, with filter_json_names switched on, an
 * option the theme table does not set.
 */
#include "pravix-api/protogen/v1alpha1/user/routes.h"

#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table = ::oskel::gateway::BuildRouteTable(
      *::v1alpha1::user::ListUsersRequest::descriptor()->file(), {.filter_json_names = true});
  return table;
}

}  // namespace v1alpha1::user
