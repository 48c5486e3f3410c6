#pragma once

// Descriptor census for schema tests: counts of a file's declarations, its
// imports, the size of its serialized descriptor and a compact text form of
// its messages and enums, to compare a schema against a table written from
// its definition.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstddef>
#include <string>
#include <vector>

namespace oskel::testing {

// "repeated Sample", "map<string,int64>", "string @cluster_param".
inline std::string TypeOf(const google::protobuf::FieldDescriptor* f) {
  if (f->is_map()) {
    const auto* e = f->message_type();
    return "map<" + TypeOf(e->map_key()) + "," + TypeOf(e->map_value()) + ">";
  }
  std::string t = f->message_type() ? f->message_type()->name()
                  : f->enum_type()  ? f->enum_type()->name()
                                    : std::string(f->type_name());
  if (f->is_repeated()) t = "repeated " + t;
  if (f->real_containing_oneof()) t += " @" + f->real_containing_oneof()->name();
  return t;
}

// "1 id string; 2 rule CreateGroupRule" in declaration order.
inline std::string Fields(const google::protobuf::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (i) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " " + TypeOf(f);
  }
  return out;
}

// "A=0 B=1" in declaration order.
inline std::string Values(const google::protobuf::EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (i) out += ' ';
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// protobuf's JSON name rule: drop each underscore, upper-case the next letter.
inline std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

// What a message or file declares, nested declarations included.
struct Counts {
  int messages = 0;     // messages, map entries not
  int map_entries = 0;  // map-entry messages (one per map field)
  int enums = 0;        // enums
  int fields = 0;       // fields of the messages (not of map entries)

  Counts& operator+=(const Counts& o) {
    messages += o.messages;
    map_entries += o.map_entries;
    enums += o.enums;
    fields += o.fields;
    return *this;
  }
};

inline Counts CountMessage(const google::protobuf::Descriptor* d) {
  Counts c;
  if (d->options().map_entry()) {
    c.map_entries = 1;
    return c;
  }
  c.messages = 1;
  c.fields = d->field_count();
  c.enums = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) c += CountMessage(d->nested_type(i));
  return c;
}

inline Counts CountFile(const google::protobuf::FileDescriptor* f) {
  Counts c;
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) c += CountMessage(f->message_type(i));
  return c;
}

// Messages of a file including nested ones and map entries.
inline int AllMessages(const google::protobuf::FileDescriptor* f) {
  const Counts c = CountFile(f);
  return c.messages + c.map_entries;
}

// The message at index path `path` of `f` (an index among the file's
// messages, then one among each message's nested types), or null where an
// index is out of range.
inline const google::protobuf::Descriptor* MessageAt(const google::protobuf::FileDescriptor* f,
                                                     const std::vector<int>& path) {
  if (path.empty() || path[0] < 0 || path[0] >= f->message_type_count()) return nullptr;
  const google::protobuf::Descriptor* d = f->message_type(path[0]);
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] < 0 || path[i] >= d->nested_type_count()) return nullptr;
    d = d->nested_type(path[i]);
  }
  return d;
}

// The files `f` imports, in declaration order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->dependency_count(); ++i) out.push_back(f->dependency(i)->name());
  return out;
}

// The serialized descriptor as the generated code of other languages embeds
// it: the descriptor proto with every field's JSON name filled in. Its length
// pins every name, number and option of the file.
inline size_t SerializedSize(const google::protobuf::FileDescriptor* f) {
  google::protobuf::FileDescriptorProto proto;
  f->CopyTo(&proto);
  f->CopyJsonNameTo(&proto);
  return proto.ByteSizeLong();
}

}  // namespace oskel::testing
