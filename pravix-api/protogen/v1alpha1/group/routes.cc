#include "pravix-api/protogen/v1alpha1/group/routes.h"

#include "platform/gateway/http_rule.h"
#include "v1alpha1/group.pb.h"

namespace v1alpha1::group {

// A query filter lists each bound field under its schema and its JSON name.
const std::vector<::oskel::gateway::Route>& GroupRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::oskel::gateway::RoutesFromService(
      *::v1alpha1::group::ListGroupsRequest::descriptor()->file()->FindServiceByName("Group"),
      {.filter_json_names = true});
  return routes;
}

const ::oskel::gateway::Route* GroupRoute(std::string_view method) {
  for (const auto& r : GroupRoutes())
    if (::oskel::gateway::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = GroupRoutes();
}  // namespace

}  // namespace v1alpha1::group
