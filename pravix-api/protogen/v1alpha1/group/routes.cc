#include "pravix-api/protogen/v1alpha1/group/routes.h"

#include "pravix-api/protogen/v1alpha1/service_routes.h"
#include "v1alpha1/group.pb.h"

namespace v1alpha1::group {

const std::vector<::oskel::gateway::Route>& GroupRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::pravix::routes::FromService(
      ::v1alpha1::group::ListGroupsRequest::descriptor()->file()->FindServiceByName("Group"));
  return routes;
}

const ::oskel::gateway::Route* GroupRoute(std::string_view method) {
  for (const auto& r : GroupRoutes())
    if (::pravix::routes::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = GroupRoutes();
}  // namespace

}  // namespace v1alpha1::group
