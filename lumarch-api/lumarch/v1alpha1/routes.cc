/*
 * Builds the table from the schema file that declares `empty`, once, and returns that same static
 * object afterwards.
 */
#include "lumarch-api/lumarch/v1alpha1/routes.h"

#include "lumarch/v1alpha1/lumarch.pb.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table =
      ::oskel::gateway::BuildRouteTable(*empty::descriptor()->file());
  return table;
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
