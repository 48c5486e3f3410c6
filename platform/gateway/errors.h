// gRPC status to HTTP: the code table, the error body and the error reply.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "platform/gateway/http.h"
#include "platform/gateway/metadata.h"

namespace oskel::gateway {

// The standard mapping: OK 200, Canceled 499, Unknown 500, InvalidArgument
// 400, DeadlineExceeded 504, NotFound 404, AlreadyExists 409,
// PermissionDenied 403, Unauthenticated 401, ResourceExhausted 429,
// FailedPrecondition 400, Aborted 409, OutOfRange 400, Unimplemented 501,
// Internal 500, Unavailable 503, DataLoss 500; any other code 500.
int HttpStatusFromCode(grpc::StatusCode code);

// {"code":<n>,"message":"<text>","details":[...]}: the details are the Any
// messages of the status's rich error details, each written on its own; one
// whose type is unknown here is left out (and logged).
std::string ErrorBody(const grpc::Status& status);

// True when the request's TE header holds "trailers".
bool RequestAcceptsTrailers(const HttpRequest& request);

// The reply for a failed call: the mapped HTTP status, Content-Type
// application/json, WWW-Authenticate carrying the message on 401, the
// call's header metadata as "Grpc-Metadata-<key>" headers and, when the
// request accepts trailers, its trailer metadata as "Grpc-Trailer-<key>"
// after a chunked body.
HttpResponse ErrorResponse(const HttpRequest& request, const grpc::Status& status,
                           const ServerMetadata& md);
// The same for a call without server metadata.
HttpResponse ErrorResponse(const grpc::Status& status);

// The reply for a request that matched no route (404 "Not Found", 405
// "Method Not Allowed", 400 "Bad Request"), with the error body of the gRPC
// code the gateway gives it (NotFound, Unimplemented, InvalidArgument).
HttpResponse RoutingErrorResponse(const HttpRequest& request, int http_status);

// Adds the server metadata of a call to a reply as headers and, when the
// request accepts trailers, marks the reply for them and adds them. Values that cannot be HTTP header values are
// dropped; "-bin" values are sent base64-encoded.
void AddServerMetadata(const HttpRequest& request, const ServerMetadata& md,
                       HttpResponse* response);

}  // namespace oskel::gateway
