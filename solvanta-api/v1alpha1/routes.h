#pragma once

// REST route table of the multicloud services (solvanta.io.api.v1alpha1):
// one route a method, service by service in the services file's order, each
// route that takes fields from the query with its query filter (a route
// without a body whose request has a field the path does not bind takes
// query parameters, except those its filter excludes). Built from the
// schema's HttpRules on first use (the oskel program builds it at start, so
// a template that does not compile stops the process then); read-only
// afterwards. Nothing in the system serves it.

#include "platform/gateway/route_table.h"

namespace solvanta::api {

// The 90 routes, service by service and method by method.
const ::oskel::gateway::RouteTable& Routes();

}  // namespace solvanta::api
