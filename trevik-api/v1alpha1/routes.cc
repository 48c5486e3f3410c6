/*
 * Builds the route table once and names a route by cutting service and method from its gRPC path
 * and asking the table for the binding number.
 */
#include "trevik-api/v1alpha1/routes.h"

#include "platform/text/text.h"

namespace trevik::io::api::v1alpha1 {

std::string PatternName(std::string_view service, std::string_view method, int binding) {
  std::string name = "pattern_";
  name += service;
  if (!service.empty()) {
    // Index 8 is the service's first letter, just past the eight characters of "pattern_".
    name[8] = ::oskel::text::ToUpper(name[8]);
  }
  name += '_';
  name += method;
  name += '_';
  name += std::to_string(binding);
  return name;
}

std::string PatternName(const ::oskel::gateway::Route& route) {
  const std::string& m = route.grpc_method;  // "/trevik.io.api.v1alpha1.<Service>/<Method>"
  const size_t slash = m.rfind('/');
  // Searching back from the slash skips the package's own dots, so
  // "/trevik.io.api.v1alpha1.Lumarch/GetPodContainerLog" yields "Lumarch".
  const size_t dot = m.rfind('.', slash);
  return PatternName(m.substr(dot + 1, slash - dot - 1), m.substr(slash + 1), Routes().BindingOf(route));
}

const ::oskel::gateway::RouteTable& Routes() {
  // Concurrent first callers wait here until the one build finishes.
  static const ::oskel::gateway::RouteTable table =
      ::oskel::gateway::BuildRouteTable("trevik.io/api/v1alpha1/trevik.proto");
  return table;
}

}  // namespace trevik::io::api::v1alpha1
