#pragma once

// One-line text form of a message with chosen fields masked, for logs and
// diagnostics of messages that carry credentials.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <string>

namespace oskel::proto {

// The replacement of every non-empty masked value.
inline constexpr const char* kRedacted = "<redacted>";

using FieldPredicate = std::function<bool(const google::protobuf::FieldDescriptor*)>;

// One-line text form of `message` with the values of every field `masked`
// accepts, at any depth (lists and map values included), replaced by
// kRedacted, and without the fields the schema does not declare; "<nil>" for
// an absent message. A masked text or bytes field loses its value; a masked
// map keeps its keys and loses its values; a masked message field is printed
// as kRedacted in place of its contents. `message` itself is left as it is.
std::string RedactedText(const google::protobuf::Message* message, const FieldPredicate& masked);

}  // namespace oskel::proto
