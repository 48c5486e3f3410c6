// Protobuf JSON output of the gateway, with unpopulated fields written.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace oskel::gateway {

inline constexpr const char* kJsonContentType = "application/json";

// Writes `message` in the protobuf JSON mapping with every field present:
// member names are the JSON (lowerCamel) names; zero numbers, false, empty
// texts, empty lists and maps appear; a sub-message that is not set is
// written as null; an unset member of a oneof is left out; enums by name
// (the number when it has no name); 64-bit integers as strings; bytes as
// base64. Well-known types take their own JSON forms. Returns false with a
// reason when a part cannot be written (an Any of an unknown type).
bool MarshalJson(const google::protobuf::Message& message, std::string* out,
                 std::string* error = nullptr);

// Escapes `s` as a JSON string with quotes; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view s);
// The same, appended to `out`.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace oskel::gateway
