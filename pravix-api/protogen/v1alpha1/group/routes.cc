/*
 * Builds the group route table in a function-local static, so concurrent first calls still build
 * it just once.
 */
#include "pravix-api/protogen/v1alpha1/group/routes.h"

#include "v1alpha1/group.pb.h"

namespace v1alpha1::group {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table = ::oskel::gateway::BuildRouteTable(
      *::v1alpha1::group::ListGroupsRequest::descriptor()->file(), {.filter_json_names = true});
  return table;
}

}  // namespace v1alpha1::group
