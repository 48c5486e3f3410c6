#pragma once

// REST route table of v1alpha1.group.Group: one route a method, in the
// service's order, built from the schema's HttpRules when the library loads
// and read-only afterwards. Nothing in the system serves it.

#include <string_view>
#include <vector>

#include "platform/gateway/route.h"

namespace v1alpha1::group {

const std::vector<::oskel::gateway::Route>& GroupRoutes();
// The route of one method by name, or nullptr.
const ::oskel::gateway::Route* GroupRoute(std::string_view method);

}  // namespace v1alpha1::group
