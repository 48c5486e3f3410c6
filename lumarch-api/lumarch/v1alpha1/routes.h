#pragma once

// REST route table of the observability service: one route a method of its
// eight services (Lumarch, FeatureGate, Alert, Log, Metric, Resource,
// Tracing, ServiceGraph), services and methods in declaration order, built
// from the schema's HttpRules on first use (the oskel program builds it at
// start) and read-only afterwards. A query filter lists the path variables
// under their schema names alone. Nothing in the system serves the table.

#include "platform/gateway/route_table.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

const ::oskel::gateway::RouteTable& Routes();

}  // namespace lumarch::io::api::lumarch::v1alpha1
