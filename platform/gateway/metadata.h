// Header-to-metadata rules of the gateway: which HTTP request headers become
// outgoing gRPC metadata, and the metadata annotators of a mux.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "platform/gateway/http.h"

namespace oskel::gateway {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// What a call returned besides its response: header and trailer metadata.
struct ServerMetadata {
  Metadata header;
  Metadata trailer;
};

// What the route handler records about one call.
struct CallAnnotation {
  std::string grpc_method;   // "/pkg.Service/Method"
  std::string path_pattern;  // the route's path template, no variables filled in
};

// Adds metadata to every call the mux makes. Keys it returns replace
// metadata of the same key taken from the request's headers.
using MetadataAnnotator =
    std::function<Metadata(const HttpRequest& request, const CallAnnotation& call)>;

// The annotator that adds "pattern": the matched route's path template
// (nothing when none is known).
MetadataAnnotator PathPatternAnnotator();

struct CallAnnotationResult {
  Metadata metadata;
  std::optional<std::chrono::nanoseconds> timeout;  // from Grpc-Timeout
};

// Builds the call metadata of `request`:
//  - "authorization" from Authorization;
//  - "grpcgateway-<name>" for each standard header (Accept, User-Agent, ...);
//  - for "Grpc-Metadata-<rest>" headers: "<rest>" in lower case (a "-bin"
//    key's value is base64-decoded);
//  - "x-forwarded-host" (the header, else Host) and "x-forwarded-for" (the
//    header, ", ", the client address; else the client address);
//  - then what the annotators add.
// A caller can never supply "pattern". Keys outside [0-9a-z._-], keys of the
// reserved "grpc-" space and values that are not printable ASCII are dropped
// with a warning, never passed to gRPC. A malformed Grpc-Timeout gives
// InvalidArgument "invalid grpc-timeout: <value>".
grpc::Status AnnotateCall(const HttpRequest& request, const CallAnnotation& call,
                          const std::vector<MetadataAnnotator>& annotators,
                          CallAnnotationResult* out);

// gRPC timeout notation: up to 8 digits and a unit of H, M, S, m, u or n.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text);

bool IsValidMetadataKey(std::string_view key);
// Printable ASCII for text keys; any bytes for "-bin" keys.
bool IsValidMetadataValue(std::string_view key, std::string_view value);

// True for the header names forwarded as "grpcgateway-<name>".
bool IsPermanentHttpHeader(std::string_view name);

}  // namespace oskel::gateway
