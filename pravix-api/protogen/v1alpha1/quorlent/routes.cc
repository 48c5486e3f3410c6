/*
 * Builds the quorlent route table once, in a function-local static, from the file descriptor
 * behind ListQuorlentsRequest, with default options.
 */
#include "pravix-api/protogen/v1alpha1/quorlent/routes.h"

#include "v1alpha1/quorlent.pb.h"

namespace v1alpha1::quorlent {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table =
      ::oskel::gateway::BuildRouteTable(*::v1alpha1::quorlent::ListQuorlentsRequest::descriptor()->file());
  return table;
}

}  // namespace v1alpha1::quorlent
