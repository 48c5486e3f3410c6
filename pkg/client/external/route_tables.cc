/*
 * Calls the route builder of each API in turn on the calling thread, nine calls with nothing
 * returned to check. The last three builders are the same ones that LoadSiblingApis calls, so a
 * new sibling API needs its call added in both places.
 */
#include "pkg/client/external/route_tables.h"

#include "api/oskel/v1alpha1/oskel_gateway.h"
#include "lumarch-api/lumarch/v1alpha1/routes.h"
#include "pravix-api/protogen/v1alpha1/group/routes.h"
#include "pravix-api/protogen/v1alpha1/quorlent/routes.h"
#include "pravix-api/protogen/v1alpha1/theme/routes.h"
#include "pravix-api/protogen/v1alpha1/user/routes.h"
#include "pravix-api/protogen/v1alpha1/workspace/routes.h"
#include "solvanta-api/v1alpha1/routes.h"
#include "trevik-api/v1alpha1/routes.h"

namespace oskel::external {

void BuildRouteTables() {
  ::oskel::io::api::oskel::v1alpha1::BuildRoutePatterns();
  ::v1alpha1::workspace::Routes();
  ::v1alpha1::user::Routes();
  ::v1alpha1::group::Routes();
  ::v1alpha1::quorlent::Routes();
  ::v1alpha1::theme::Routes();
  ::trevik::io::api::v1alpha1::Routes();
  ::lumarch::io::api::lumarch::v1alpha1::Routes();
  ::solvanta::api::Routes();
}

}  // namespace oskel::external
