#include "pravix-api/protogen/v1alpha1/user/routes.h"

#include "pravix-api/protogen/v1alpha1/service_routes.h"
#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

const std::vector<::oskel::gateway::Route>& UsersRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::pravix::routes::FromService(
      ::v1alpha1::user::ListUsersRequest::descriptor()->file()->FindServiceByName("Users"));
  return routes;
}

const ::oskel::gateway::Route* UsersRoute(std::string_view method) {
  for (const auto& r : UsersRoutes())
    if (::pravix::routes::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = UsersRoutes();
}  // namespace

}  // namespace v1alpha1::user
