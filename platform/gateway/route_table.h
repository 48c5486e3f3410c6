// A REST route table: the routes of a schema's services in table order,
// found by the full gRPC method name, and the one builder that makes such a
// table from the HTTP rules of a registered schema file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gateway/http_rule.h"
#include "platform/gateway/route.h"

namespace oskel::gateway {

class RouteTable {
 public:
  RouteTable() = default;
  // `routes` in table order. A method's bindings keep their relative order:
  // its rule first, then its additional bindings.
  explicit RouteTable(std::vector<Route> routes);

  const std::vector<Route>& routes() const { return routes_; }
  std::vector<Route>::const_iterator begin() const { return routes_.begin(); }
  std::vector<Route>::const_iterator end() const { return routes_.end(); }
  size_t size() const { return routes_.size(); }

  // The rule binding (binding 0) of "/<package>.<Service>/<Method>", or
  // nullptr when the table has no route of that method.
  const Route* Find(std::string_view full_method) const;

  // The binding number of a route of this table: 0 for its method's rule,
  // 1, 2, ... for the additional bindings; -1 for a route of another table.
  int BindingOf(const Route& route) const;

 private:
  std::vector<Route> routes_;
  std::vector<int> binding_;  // of routes_[i]
  std::map<std::string, size_t, std::less<>> first_;  // method -> index of binding 0
};

// The routes of every service of `file` (the bindings of BindingsOfService
// with `options`), services in file order. Every query filter of the file is
// built before any of its route patterns (BuildRoutes).
RouteTable BuildRouteTable(const google::protobuf::FileDescriptor& file, HttpRuleOptions options = {});

// The same for the file registered in the generated pool under `file_name`;
// a file that is not registered ends the process ("Pattern initialization
// failed: <file> is not registered"), as a template that does not compile does.
RouteTable BuildRouteTable(std::string_view file_name, HttpRuleOptions options = {});

}  // namespace oskel::gateway
