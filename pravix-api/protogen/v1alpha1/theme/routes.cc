/*
 * Builds the theme route table once, on the first call, from the schema file that
 * GetThemeCSSRequest's descriptor belongs to.
 */
#include "pravix-api/protogen/v1alpha1/theme/routes.h"

#include "v1alpha1/theme.pb.h"

namespace v1alpha1::theme {

const ::oskel::gateway::RouteTable& Routes() {
  static const ::oskel::gateway::RouteTable table =
      ::oskel::gateway::BuildRouteTable(*::v1alpha1::theme::GetThemeCSSRequest::descriptor()->file());
  return table;
}

}  // namespace v1alpha1::theme
