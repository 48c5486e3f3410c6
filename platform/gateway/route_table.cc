/*
 * Flattens the HTTP bindings of a schema file's services into one vector of routes and indexes it
 * by gRPC method name. Both builders end in the RouteTable constructor, which numbers the
 * bindings. Lookups work by position: Find turns a name into an address inside the vector, and
 * BindingOf turns such an address back into a binding number.
 */
#include "platform/gateway/route_table.h"

#include <cstdlib>
#include <functional>

#include <google/protobuf/descriptor.h>
#include <spdlog/spdlog.h>

namespace oskel::gateway {

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  // The keys view the names inside routes_, so those must not change while this map lives. Two
  // routes of one method get 0 and 1.
  std::map<std::string_view, int> seen;  // method -> bindings so far
  binding_.reserve(routes_.size());
  for (size_t i = 0; i < routes_.size(); ++i) {
    const int binding = seen[routes_[i].grpc_method]++;
    binding_.push_back(binding);
    if (binding == 0) first_.emplace(routes_[i].grpc_method, i);
  }
}

const Route* RouteTable::Find(std::string_view full_method) const {
  auto it = first_.find(full_method);
  return it == first_.end() ? nullptr : &routes_[it->second];
}

int RouteTable::BindingOf(const Route& route) const {
  // std::less orders pointers into unrelated arrays too, where a plain < gives an unspecified
  // result. An empty table has an empty range and so answers -1.
  const std::less<const Route*> before;
  if (before(&route, routes_.data()) || !before(&route, routes_.data() + routes_.size())) return -1;
  return binding_[static_cast<size_t>(&route - routes_.data())];
}

RouteTable BuildRouteTable(const google::protobuf::FileDescriptor& file, HttpRuleOptions options) {
  // The bindings of every service first, so that every filter of the file
  // is built before any of its patterns.
  std::vector<RouteBinding> all;
  for (int i = 0; i < file.service_count(); ++i)
    for (auto& s : BindingsOfService(*file.service(i), options)) all.push_back(std::move(s));
  return RouteTable(BuildRoutes(std::move(all)));
}

RouteTable BuildRouteTable(std::string_view file_name, HttpRuleOptions options) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(file_name));
  if (file == nullptr) {
    SPDLOG_CRITICAL("Pattern initialization failed: {} is not registered", file_name);
    std::exit(1);
  }
  return BuildRouteTable(*file, options);
}

}  // namespace oskel::gateway
