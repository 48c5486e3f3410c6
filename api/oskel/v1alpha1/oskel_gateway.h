// REST mapping of the Oskel service: seven GET routes under
// /apis/oskel.io/v1alpha1, each one unary call of its method.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "platform/gateway/mux.h"
#include "platform/gateway/route.h"
#include "platform/gateway/unary_call.h"

namespace oskel::io::api::oskel::v1alpha1 {

namespace gateway = ::oskel::gateway;

// The compiled path patterns, built once.
const gateway::Pattern& pattern_Oskel_GetVersion_0();
const gateway::Pattern& pattern_Oskel_ListProducts_0();
const gateway::Pattern& pattern_Oskel_GetResourceSummary_0();
const gateway::Pattern& pattern_Oskel_GetPodSummary_0();
const gateway::Pattern& pattern_Oskel_GetAlertSummary_0();
const gateway::Pattern& pattern_Oskel_GetResourceUsage_0();
const gateway::Pattern& pattern_Oskel_GetFooterThemeConfig_0();
// The (empty) query filter of GetPodSummary.
const gateway::QueryFilter& filter_Oskel_GetPodSummary_0();

// Builds the query filter, then the seven patterns in route-table order.
// The program calls it in its start-up step, before any registration; a
// pattern that does not compile ends the process there.
void BuildRoutePatterns();

// The seven routes, in registration order.
const std::vector<gateway::Route>& OskelRoutes();

// Registers the seven routes on `mux`, calling through `caller`.
grpc::Status RegisterOskelHandlerClient(gateway::ServeMux& mux,
                                        std::shared_ptr<gateway::UnaryInvoker> caller);
// The same, answered inside the process through `invoker`.
grpc::Status RegisterOskelHandlerClient(gateway::ServeMux& mux,
                                        std::shared_ptr<gateway::MessageInvoker> invoker);
// The same over an existing channel (which the routes then share).
grpc::Status RegisterOskelHandler(gateway::ServeMux& mux, std::shared_ptr<grpc::Channel> conn,
                                  gateway::DialOptions options = {});
// Dials `endpoint` (":<port>" is the loopback address) and registers the
// routes on the new channel, which lives as long as the routes of `mux`.
// Returns the dial error unchanged, else the registration result.
grpc::Status RegisterOskelHandlerFromEndpoint(gateway::ServeMux& mux, const std::string& endpoint,
                                              gateway::DialOptions options);

}  // namespace oskel::io::api::oskel::v1alpha1
