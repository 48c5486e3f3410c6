#pragma once

// Route tables of the global-management services, built as data from the
// HttpRule options of their schemas. Nothing serves them; a gateway that
// does takes them as they are.

#include <string>
#include <vector>

#include "platform/gateway/route.h"

namespace google::protobuf {
class ServiceDescriptor;
}

namespace pravix::routes {

// One route a method of `service`, in declaration order, from the method's
// google.api.http option (additional bindings are not read; a method without
// the option gets no route). For each route:
//   - the pattern is the compiled path template;
//   - a body of "*" binds nothing from the query (no filter);
//   - otherwise, when the request has fields that neither the path nor the
//     body field binds, query parameters may set them, except the filter's
//     paths: each path variable and the body field, under its schema name and
//     under its JSON name (a query parser takes either);
//   - a request whose fields the path and body bind entirely has no filter.
// Ends the process (as gateway::MakeRoute does) on a template that does not
// compile.
std::vector<oskel::gateway::Route> FromService(const google::protobuf::ServiceDescriptor* service);

// The method name of a route built by FromService ("/pkg.Svc/Method" -> "Method").
std::string MethodName(const oskel::gateway::Route& route);

}  // namespace pravix::routes
