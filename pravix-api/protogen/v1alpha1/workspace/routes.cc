#include "pravix-api/protogen/v1alpha1/workspace/routes.h"

#include "platform/gateway/http_rule.h"
#include "v1alpha1/workspace.pb.h"

namespace v1alpha1::workspace {

// A query filter lists each bound field under its schema and its JSON name.
const std::vector<::oskel::gateway::Route>& WorkspaceRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::oskel::gateway::RoutesFromService(
      *::v1alpha1::workspace::Pagination::descriptor()->file()->FindServiceByName("Workspace"),
      {.filter_json_names = true});
  return routes;
}

const ::oskel::gateway::Route* WorkspaceRoute(std::string_view method) {
  for (const auto& r : WorkspaceRoutes())
    if (::oskel::gateway::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = WorkspaceRoutes();
}  // namespace

}  // namespace v1alpha1::workspace
