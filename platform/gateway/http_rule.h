// Route tables from the HTTP rules (google.api.http) of a service's schema.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "platform/gateway/pattern.h"
#include "platform/gateway/route.h"

namespace oskel::gateway {

struct HttpRuleOptions {
  // Also list the JSON name of the body field and of each path variable in
  // the query filter, after its schema name ("page_size", "pageSize"; a
  // dotted path gets the JSON name of each segment), each name once. The
  // query parser accepts both names and normalises JSON names itself, so
  // this only changes the stored filter. Off: the schema names alone.
  bool filter_json_names = false;
};

// One HTTP binding of a method as its rule declares it, its template
// compiled but nothing of it built yet: what a route table is made from.
struct RouteBinding {
  std::string http_method;
  std::string path_template;
  CompiledTemplate compiled;
  std::string grpc_method;
  std::string body_field;
  // The fields the query filter is to list; unset when the binding gets no
  // filter (it then binds nothing from the query).
  std::optional<std::vector<std::string>> filter_paths;
  std::string request_type;
  std::string response_type;
};

// The bindings of every method of `service` (the rule, then its additional
// bindings), in declaration order. A binding gets a query filter exactly
// when its body is not "*" and its request message has a top-level field
// that neither the body nor a path variable binds; the filter lists the
// body field, then the path variables, in template order. A template that
// does not compile ends the process ("Pattern initialization failed: ..."),
// as every route table built at start does.
std::vector<RouteBinding> BindingsOfService(const google::protobuf::ServiceDescriptor& service,
                                         HttpRuleOptions options = {});

// The routes of `bindings`, in their order. Every query filter is built first,
// in binding order, then every route pattern, in binding order: the order in which
// a route table's tables come into being at start.
std::vector<Route> BuildRoutes(std::vector<RouteBinding> bindings);

// BuildRoutes(BindingsOfService(service, options)).
std::vector<Route> RoutesFromService(const google::protobuf::ServiceDescriptor& service,
                                     HttpRuleOptions options = {});

}  // namespace oskel::gateway
