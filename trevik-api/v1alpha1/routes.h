#pragma once

// REST route table of the container-management services: one route for
// every HTTP binding of the services file, services in file order and
// methods in service order. Built from the schema's HTTP rules on first use
// (the oskel program builds it at start) and read-only afterwards; a
// template that does not compile ends the process ("Pattern initialization
// failed: ..."). Nothing in the system serves these routes.

#include <string>
#include <string_view>

#include "platform/gateway/route_table.h"

namespace trevik::io::api::v1alpha1 {

const ::oskel::gateway::RouteTable& Routes();

// The pattern name of binding `binding` of `service`.`method`:
// "pattern_<Service>_<Method>_<binding>", the service name with its first
// letter in upper case ("pattern_Lumarch_GetPodContainerLog_0"), the binding
// 0 for a method's rule, 1, 2, ... for its additional bindings.
std::string PatternName(std::string_view service, std::string_view method, int binding);

// The pattern name of a route of Routes().
std::string PatternName(const ::oskel::gateway::Route& route);

}  // namespace trevik::io::api::v1alpha1
