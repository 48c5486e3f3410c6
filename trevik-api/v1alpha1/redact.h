#pragma once

// Text form of container-management messages for logs and diagnostics, with
// credentials masked: cluster items, kube-config answers and the like carry
// whole kube-configs, so a reply is never logged as it stands.

#include <google/protobuf/message.h>

#include <string>

namespace trevik::api {

// The replacement of every non-empty sensitive value.
inline constexpr const char* kRedacted = "<redacted>";

// True for a field whose values are credentials: every field named
// `kube_config_string`.
bool IsSensitiveField(const google::protobuf::FieldDescriptor* field);

// One-line text form of `message` with every sensitive value, at any depth
// (lists and map values included), replaced by kRedacted, and without the
// fields the schema does not declare; "<nil>" for an absent message.
// `message` itself is left as it is.
std::string RedactedText(const google::protobuf::Message* message);

}  // namespace trevik::api
