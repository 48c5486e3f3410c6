/*
 * Holds the table in a function-local static, so concurrent first callers build it once.
 */
#include "solvanta-api/v1alpha1/routes.h"

namespace solvanta::api {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table =
      ::oskel::gateway::BuildRouteTable("solvanta.io/api/v1alpha1/solvanta.proto");
  return table;
}

}  // namespace solvanta::api
