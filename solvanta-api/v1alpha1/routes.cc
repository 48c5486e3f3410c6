#include "solvanta-api/v1alpha1/routes.h"

#include <google/protobuf/descriptor.h>

#include "platform/gateway/http_rule.h"
#include "solvanta.io/api/v1alpha1/solvanta.pb.h"

namespace solvanta::api {
namespace {

namespace gw = ::oskel::gateway;
namespace pb = ::google::protobuf;

const pb::FileDescriptor* ServicesFile() {
  return pb::DescriptorPool::generated_pool()->FindFileByName(
      "solvanta.io/api/v1alpha1/solvanta.proto");
}

}  // namespace

const std::vector<std::string>& ServiceNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const pb::FileDescriptor* file = ServicesFile();
    for (int i = 0; i < file->service_count(); ++i) out.push_back(file->service(i)->name());
    return out;
  }();
  return names;
}

const std::vector<gw::Route>& Routes() {
  static const std::vector<gw::Route> routes = [] {
    std::vector<gw::Route> out;
    const pb::FileDescriptor* file = ServicesFile();
    for (int i = 0; i < file->service_count(); ++i)
      for (auto& r : gw::RoutesFromService(*file->service(i))) out.push_back(std::move(r));
    return out;
  }();
  return routes;
}

std::string QualifiedMethod(const gw::Route& route) {
  const std::string& m = route.grpc_method;  // "/pkg.Service/Method"
  const size_t slash = m.rfind('/');
  const size_t dot = m.rfind('.', slash);
  if (slash == std::string::npos || dot == std::string::npos) return m;
  return m.substr(dot + 1, slash - dot - 1) + "." + m.substr(slash + 1);
}

const gw::Route* FindRoute(std::string_view qualified_method) {
  for (const auto& r : Routes())
    if (QualifiedMethod(r) == qualified_method) return &r;
  return nullptr;
}

const std::vector<NamedFilter>& Filters() {
  static const std::vector<NamedFilter> filters = [] {
    std::vector<NamedFilter> out;
    for (const auto& r : Routes())
      if (r.query_filter) out.push_back({QualifiedMethod(r), &*r.query_filter});
    return out;
  }();
  return filters;
}

}  // namespace solvanta::api
