#include "pravix-api/protogen/v1alpha1/user/routes.h"

#include "platform/gateway/http_rule.h"
#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

// A query filter lists each bound field under its schema and its JSON name.
const std::vector<::oskel::gateway::Route>& UsersRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = ::oskel::gateway::RoutesFromService(
      *::v1alpha1::user::ListUsersRequest::descriptor()->file()->FindServiceByName("Users"),
      {.filter_json_names = true});
  return routes;
}

const ::oskel::gateway::Route* UsersRoute(std::string_view method) {
  for (const auto& r : UsersRoutes())
    if (::oskel::gateway::MethodName(r) == method) return &r;
  return nullptr;
}

namespace {
// Built at load, so a template that does not compile stops the process at start.
[[maybe_unused]] const auto& kBuiltAtStart = UsersRoutes();
}  // namespace

}  // namespace v1alpha1::user
