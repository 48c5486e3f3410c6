#pragma once

// REST route table of v1alpha1.theme.Theme: one route a method, in the service's order, built from the
// schema's HttpRules on first use (the program's start-up step builds it
// with the other tables) and read-only afterwards. Nothing in the system
// serves it.

#include "platform/gateway/route_table.h"

namespace v1alpha1::theme {

const ::oskel::gateway::RouteTable& Routes();

}  // namespace v1alpha1::theme
