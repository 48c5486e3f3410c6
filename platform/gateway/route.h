// One REST binding of a gRPC method: the shared route-table representation.
// This header is a stable interface: route tables of every API are written
// against it, and the mux serves routes of this shape.
#pragma once

#include <optional>
#include <string>

#include "platform/gateway/pattern.h"
#include "platform/gateway/query_filter.h"

namespace oskel::gateway {

struct Route {
  // HTTP method of the binding: "GET", "POST", "PUT", "DELETE", "PATCH", ...
  std::string http_method;
  // The path template as the schema writes it ("/apis/x.io/v1/things/{name}").
  // The gateway records it as the call's HTTP path pattern.
  std::string path_template;
  // The compiled, checked pattern of `path_template`.
  Pattern pattern;
  // Full gRPC method name: "/<package>.<Service>/<Method>".
  std::string grpc_method;
  // Body of the HttpRule: "" for none, "*" for the whole request message, or
  // the name of one top-level request field.
  std::string body_field;
  // Query binding: when set, query (and form) parameters fill request fields,
  // except those the filter covers; when unset, the query string is ignored.
  std::optional<QueryFilter> query_filter;
  // Full protobuf names of the request and response messages
  // ("pkg.GetThingRequest"); needed only by routes that are served.
  std::string request_type;
  std::string response_type;
};

// Builds a route from a path template; ends the process like
// Pattern::MustCompile when the template does not compile.
Route MakeRoute(std::string http_method, std::string path_template, std::string grpc_method,
                std::string body_field = "",
                std::optional<QueryFilter> query_filter = std::nullopt,
                std::string request_type = "", std::string response_type = "");

// The method of a route's gRPC name ("/pkg.Svc/Method" -> "Method").
std::string MethodName(const Route& route);

}  // namespace oskel::gateway
