// Query parsing: query and form parameters, and path variables, set fields
// of a request message by field path.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "platform/gateway/form.h"
#include "platform/gateway/query_filter.h"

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

// The field of `d` with this schema name, else the first with this JSON
// name; null when there is none.
const google::protobuf::FieldDescriptor* FindField(const google::protobuf::Descriptor* d,
                                                   const std::string& name);

}  // namespace oskel::gateway
