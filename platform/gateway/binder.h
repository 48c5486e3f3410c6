// Binding an HTTP request to a gRPC request message, by protobuf reflection.
//
// Everything here is a pure function of its inputs, so every route table can
// be tested without a server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "platform/gateway/form.h"
#include "platform/gateway/http.h"
#include "platform/gateway/pattern.h"
#include "platform/gateway/query_filter.h"
#include "platform/gateway/route.h"

namespace oskel::gateway {

// Sets fields of `msg` from query or form values (the gateway's query
// parser). A name is a field path of schema or JSON names joined by ".";
// "key[k]=v" sets map entry k. Parameters the filter covers are skipped, and
// so are names that match no field. Errors are InvalidArgument with texts
// such as `parsing field "type": "3" is not a valid value` and
// `too many values for field "type": 1, 2`.
grpc::Status PopulateQueryParameters(google::protobuf::Message* msg, const FormValues& values,
                                     const QueryFilter& filter);

// Sets the field at dotted `path` from one text, as a path variable binds.
// Returns the bare reason on failure (empty string on success).
std::string PopulateFieldFromPath(google::protobuf::Message* msg, std::string_view path,
                                  std::string_view value);

// True for a POST whose Content-Type is application/x-www-form-urlencoded.
bool IsFormPost(const HttpRequest& request);

// Binds `request` to `out` (a message of the route's request type): the body
// per route.body_field as protobuf JSON, query and form parameters when the
// route has a query filter, then the matched path variables, which win over
// both. Returns OK or an InvalidArgument status; nothing is called.
grpc::Status BindRequest(const Route& route, const PathParams& params,
                         const HttpRequest& request, google::protobuf::Message* out);

// A new, empty message of the generated type with this full name, or null.
std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name);

}  // namespace oskel::gateway
