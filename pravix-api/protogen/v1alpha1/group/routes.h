#pragma once

// REST route table of v1alpha1.group.Group: one route a method, in the
// service's order, built from the schema's HttpRules on first use (the program's
// start-up step builds it before anything else) and read-only afterwards. A query filter lists each bound field under its
// schema and its JSON name. Nothing in the system serves it.

#include "platform/gateway/route_table.h"

namespace v1alpha1::group {

const ::oskel::gateway::RouteTable& Routes();

}  // namespace v1alpha1::group
