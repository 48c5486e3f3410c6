#include "lumarch-api/lumarch/v1alpha1/routes.h"

#include <google/protobuf/descriptor.h>

#include "lumarch/v1alpha1/lumarch.pb.h"
#include "platform/gateway/http_rule.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

const std::vector<::oskel::gateway::Route>& LumarchRoutes() {
  static const std::vector<::oskel::gateway::Route> routes = [] {
    std::vector<::oskel::gateway::Route> all;
    const auto* file = empty::descriptor()->file();
    for (int i = 0; i < file->service_count(); ++i)
      for (auto& r : ::oskel::gateway::RoutesFromService(*file->service(i)))
        all.push_back(std::move(r));
    return all;
  }();
  return routes;
}

const ::oskel::gateway::Route* LumarchRoute(std::string_view service, std::string_view method) {
  const std::string prefix = "/lumarch.io.api.lumarch.v1alpha1." + std::string(service) + "/";
  for (const auto& r : LumarchRoutes())
    if (r.grpc_method.size() == prefix.size() + method.size() &&
        r.grpc_method.compare(0, prefix.size(), prefix) == 0 &&
        r.grpc_method.compare(prefix.size(), std::string::npos, method) == 0)
      return &r;
  return nullptr;
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
