/*
 * Builds the workspace route table from the schema's descriptor on the first call and returns the
 * same object on later calls.
 */
#include "pravix-api/protogen/v1alpha1/workspace/routes.h"

#include "v1alpha1/workspace.pb.h"

namespace v1alpha1::workspace {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table = ::oskel::gateway::BuildRouteTable(
      *::v1alpha1::workspace::Pagination::descriptor()->file(), {.filter_json_names = true});
  return table;
}

}  // namespace v1alpha1::workspace
