// Route tables from the HTTP rules (google.api.http) of a service's schema.
#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>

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

// One route per HTTP binding of every method of `service` (the rule, then
// its additional bindings), in declaration order. A binding gets a query
// filter exactly when its body is not "*" and its request message has a
// top-level field that neither the body nor a path variable binds; the
// filter lists the body field, then the path variables, in template order.
// A template that does not compile ends the process ("Pattern
// initialization failed: ..."), as every route table built at start does.
std::vector<Route> RoutesFromService(const google::protobuf::ServiceDescriptor& service,
                                     HttpRuleOptions options = {});

}  // namespace oskel::gateway
