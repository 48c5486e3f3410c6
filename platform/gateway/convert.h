// Converting one text to the value of a protobuf field, as query parameters
// and path variables are bound: the parse rules and error texts of each
// field kind live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace oskel::gateway {

// One scalar value parsed for a field, ready to set or add.
struct Scalar {
  google::protobuf::FieldDescriptor::CppType type;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  int enum_value = 0;
};

// Parses `value` for the non-message field `fd`: decimal integers, floats,
// the usual spellings of a bool, an enum value by name or number, bytes as
// base64 of either alphabet, strings that are UTF-8. Returns the reason on
// failure (e.g. `strconv.ParseInt: parsing "x": invalid syntax`), an empty
// string on success.
std::string ParseScalar(const google::protobuf::FieldDescriptor* fd, std::string_view value,
                        Scalar* out);

// Sets the singular non-message field `fd` of `msg` to `v`.
void SetScalar(google::protobuf::Message* msg, const google::protobuf::FieldDescriptor* fd,
               const Scalar& v);

// Sets the singular field `fd` of `msg` from one text. Besides the scalars,
// message fields of the wrapper types take their value's text and
// Timestamp, Duration and FieldMask take their JSON string forms; other
// message types are refused. Returns the reason on failure, empty on success.
std::string SetFieldFromText(google::protobuf::Message* msg,
                             const google::protobuf::FieldDescriptor* fd, std::string_view value);

// As SetFieldFromText, for one more element of the repeated field `fd`.
std::string AddFieldFromText(google::protobuf::Message* msg,
                             const google::protobuf::FieldDescriptor* fd, std::string_view value);

}  // namespace oskel::gateway
