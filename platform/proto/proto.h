#pragma once

// Protobuf conveniences the generated C++ lacks: enum text with a decimal
// fallback, name tables, index paths, a compressed serialized descriptor per
// file, and a one-line text form that tolerates an absent message.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace oskel::proto {

// The declared name of `number`, or the number in decimal when the enum does
// not declare it.
std::string EnumText(const google::protobuf::EnumDescriptor* e, int number);

template <typename E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Exactly the declared values: number -> name (first name of a number) and
// name -> number.
std::map<int, std::string> EnumNameTable(const google::protobuf::EnumDescriptor* e);
std::map<std::string, int> EnumValueTable(const google::protobuf::EnumDescriptor* e);

// Declaration indexes from the file down to the type: {3} for the fourth
// top-level message, {3, 0} for the first type nested in it.
std::vector<int> IndexPath(const google::protobuf::Descriptor* d);
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* e);

// The serialized FileDescriptorProto of `file` as the schema compiler
// describes it: every field's JSON name included, no source information.
std::string SerializedFileDescriptor(const google::protobuf::FileDescriptor* file);

// The gzip-compressed SerializedFileDescriptor of `file`, made once per file
// (concurrent first callers wait for the one compression) and kept.
const std::string& CompressedFileDescriptor(const google::protobuf::FileDescriptor* file);

struct DescriptorRef {
  const std::string& compressed;
  std::vector<int> path;
};

DescriptorRef DescribeMessage(const google::protobuf::Descriptor* d);
DescriptorRef DescribeEnum(const google::protobuf::EnumDescriptor* e);

template <typename M>
DescriptorRef Describe() {
  return DescribeMessage(M::descriptor());
}

struct TextOptions {
  // Message fields printed as `{ value: "<mask>" }` instead of their contents.
  std::function<bool(const google::protobuf::FieldDescriptor*)> masked_message;
  const char* mask = "";
  // Leave out the fields the schema does not declare.
  bool hide_unknown = false;
};

// One-line text form: the populated fields in declaration order (not number
// order), map entries sorted by key, then the fields the schema does not
// declare, by number; "<nil>" for an absent message. Texts that are not
// valid UTF-8 are printed escaped.
std::string DeclaredOrderText(const google::protobuf::Message* m, const TextOptions& options);

// DeclaredOrderText with every field shown.
std::string TextForm(const google::protobuf::Message* m);

// gzip (RFC 1952) of `data`; used for descriptors, exposed for tests.
std::string Gzip(const std::string& data);
std::string Gunzip(const std::string& data);

}  // namespace oskel::proto
