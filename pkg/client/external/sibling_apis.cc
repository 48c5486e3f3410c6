/*
 * Calls the route builders of the three sibling APIs in the order that BuildRouteTables also uses
 * for them.
 */
#include "pkg/client/external/sibling_apis.h"

#include "lumarch-api/lumarch/v1alpha1/routes.h"
#include "solvanta-api/v1alpha1/routes.h"
#include "trevik-api/v1alpha1/routes.h"

namespace oskel::external {

void LoadSiblingApis() {
  ::trevik::io::api::v1alpha1::Routes();
  ::lumarch::io::api::lumarch::v1alpha1::Routes();
  ::solvanta::api::Routes();
}

}  // namespace oskel::external
