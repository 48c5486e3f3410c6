#include "pravix-api/protogen/v1alpha1/workspace/routes.h"

#include "pravix-api/protogen/v1alpha1/service_routes.h"
#include "v1alpha1/workspace.pb.h"

namespace v1alpha1::workspace {

const std::vector<::oskel::gateway::Route>& WorkspaceRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::pravix::routes::FromService(
      ::v1alpha1::workspace::Pagination::descriptor()->file()->FindServiceByName("Workspace"));
  return routes;
}

const ::oskel::gateway::Route* WorkspaceRoute(std::string_view method) {
  for (const auto& r : WorkspaceRoutes())
    if (::pravix::routes::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = WorkspaceRoutes();
}  // namespace

}  // namespace v1alpha1::workspace
