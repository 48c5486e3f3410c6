#pragma once

// REST route table of the observability service: one route a method of its
// eight services (Lumarch, FeatureGate, Alert, Log, Metric, Resource,
// Tracing, ServiceGraph), services and methods in declaration order, built
// from the schema's HttpRules on first use (the oskel program builds it at
// start) and read-only afterwards. A query filter lists the path variables
// under their schema names alone. Nothing in the system serves the table.

#include <string_view>
#include <vector>

#include "platform/gateway/route.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

const std::vector<::oskel::gateway::Route>& LumarchRoutes();
// The route of one method ("Resource", "GetNode"), or nullptr.
const ::oskel::gateway::Route* LumarchRoute(std::string_view service, std::string_view method);

}  // namespace lumarch::io::api::lumarch::v1alpha1
