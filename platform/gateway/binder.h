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

#include "platform/gateway/http.h"
#include "platform/gateway/pattern.h"
#include "platform/gateway/route.h"

namespace oskel::gateway {

// True for a POST whose Content-Type is application/x-www-form-urlencoded.
bool IsFormPost(const HttpRequest& request);

// Binds `request` to `out` (a message of the route's request type): the body
// per route.body_field as protobuf JSON, query and form parameters when the
// route has a query filter, then the matched path variables, which win over
// both. Returns OK or an InvalidArgument status; nothing is called.
grpc::Status BindRequest(const Route& route, const PathParams& params,
                         const HttpRequest& request, google::protobuf::Message* out);

}  // namespace oskel::gateway
