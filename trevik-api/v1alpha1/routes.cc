#include "trevik-api/v1alpha1/routes.h"

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include <spdlog/spdlog.h>

#include "platform/gateway/http_rule.h"

namespace trevik::io::api::v1alpha1 {
namespace {

namespace pb = google::protobuf;

constexpr char kServicesFile[] = "trevik.io/api/v1alpha1/trevik.proto";

std::vector<NamedRoute> Build() {
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(kServicesFile);
  if (file == nullptr) {
    spdlog::critical("Pattern initialization failed: {} is not registered", kServicesFile);
    std::exit(1);
  }
  std::vector<NamedRoute> table;
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor& service = *file->service(s);
    // A method's bindings come one after another: the rule, then its
    // additional bindings.
    std::string previous;
    int binding = 0;
    for (auto& route : ::oskel::gateway::RoutesFromService(service)) {
      binding = route.grpc_method == previous ? binding + 1 : 0;
      previous = route.grpc_method;
      const std::string method = route.grpc_method.substr(route.grpc_method.rfind('/') + 1);
      table.push_back(NamedRoute{PatternName(service.name(), method, binding), std::move(route)});
    }
  }
  return table;
}

const std::map<std::string, const ::oskel::gateway::Route*, std::less<>>& Index() {
  static const auto index = [] {
    std::map<std::string, const ::oskel::gateway::Route*, std::less<>> m;
    for (const auto& r : RouteTable()) m.emplace(r.name, &r.route);
    return m;
  }();
  return index;
}

}  // namespace

std::string PatternName(std::string_view service, std::string_view method, int binding) {
  std::string name = "pattern_";
  name += service;
  if (!service.empty()) {
    name[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[8])));
  }
  name += '_';
  name += method;
  name += '_';
  name += std::to_string(binding);
  return name;
}

const std::vector<NamedRoute>& RouteTable() {
  static const std::vector<NamedRoute> table = Build();
  return table;
}

const ::oskel::gateway::Route* FindRoute(std::string_view pattern_name) {
  const auto& index = Index();
  auto it = index.find(pattern_name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace trevik::io::api::v1alpha1
