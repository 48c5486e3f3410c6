#pragma once

// REST route table of the multicloud services (solvanta.io.api.v1alpha1):
// one route a method, service by service in the services file's order, and
// the query filters of the routes that take fields from the query. Built
// from the schema's HttpRules on first use (the oskel program builds it at
// start, so a template that does not compile stops the process then);
// read-only afterwards. Nothing in the system serves it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/gateway/query_filter.h"
#include "platform/gateway/route.h"

namespace solvanta::api {

// The services in declaration order.
const std::vector<std::string>& ServiceNames();

// The 90 routes, service by service and method by method.
const std::vector<::oskel::gateway::Route>& Routes();

// "Service.Method" of a route ("/solvanta.io.api.v1alpha1.Apps/GetDeployment"
// gives "Apps.GetDeployment"); method names repeat across services.
std::string QualifiedMethod(const ::oskel::gateway::Route& route);

// The route of "Service.Method", or nullptr.
const ::oskel::gateway::Route* FindRoute(std::string_view qualified_method);

struct NamedFilter {
  std::string method;  // "Service.Method"
  const ::oskel::gateway::QueryFilter* filter;
};

// The query filters in the order of their methods (routes without a filter
// are skipped): a route without a body whose request has a field the path
// does not bind takes query parameters, except those its filter excludes.
const std::vector<NamedFilter>& Filters();

}  // namespace solvanta::api
