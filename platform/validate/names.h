#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class OneofDescriptor;
}  // namespace google::protobuf

namespace oskel::validation {

// Upper camel case as the generated code names things: "node_os" -> "NodeOs",
// "page_size" -> "PageSize", "product" -> "Product", "a.b_c" -> "A_BC".
std::string CamelCase(std::string_view name);

// Code name of a message: its name relative to the package, camel-cased,
// nested names joined by "_" ("Outer_Inner").
std::string MessageCodeName(const google::protobuf::Descriptor* d);
std::string FieldCodeName(const google::protobuf::FieldDescriptor* f);
std::string OneofCodeName(const google::protobuf::OneofDescriptor* o);

}  // namespace oskel::validation
