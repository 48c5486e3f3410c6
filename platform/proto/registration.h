#pragma once

// Registration of generated schema files in an order of our choosing.
//
// protoc's C++ code registers each file from a static initialiser of its own
// object file, so files register in the order the linker happens to lay the
// objects out. A schema library that must register its files in a fixed order
// lists them package by package and runs RegisterInOrder from an initialiser
// that runs before protoc's (OSKEL_REGISTER_SCHEMAS below); protoc's own
// initialisers then find every file registered and do nothing. A file's
// registration first registers the files it imports, in import order, so a
// package lists its files in file-name order and its imports come first by
// themselves.

#include <initializer_list>
#include <string_view>
#include <vector>

namespace google::protobuf::internal {
struct DescriptorTable;
}  // namespace google::protobuf::internal

namespace oskel::proto {

using SchemaTables = std::vector<const google::protobuf::internal::DescriptorTable*>;

// One package: its files by registered path, in the order they register.
using SchemaPackage = std::initializer_list<std::string_view>;

// Registers every file of `tables` (the generated files of one schema
// library), package by package in the order given. A listed path that the
// library does not hold, a path listed twice, or a file of the library that
// no package lists ends the process with a message: the lists and the build
// have drifted apart.
void RegisterInOrder(const char* library, const SchemaTables& tables,
                     std::initializer_list<SchemaPackage> packages);

}  // namespace oskel::proto

// The generated files of schema library `target` (an oskel_proto_library
// built with ORDERED), in no particular order.
#define OSKEL_SCHEMA_TABLES(target) ::oskel::proto::schema_tables::target()
#define OSKEL_DECLARE_SCHEMA_TABLES(target)                 \
  namespace oskel::proto::schema_tables {                   \
  const ::oskel::proto::SchemaTables& target();             \
  }

// Runs `body` (which calls RegisterInOrder) at load, before the initialisers
// of protoc's generated files (which run at the next priority) and before
// any code of the program.
#define OSKEL_REGISTER_SCHEMAS(name, body)                                \
  namespace {                                                             \
  struct name##Registration {                                             \
    name##Registration() { body; }                                        \
  };                                                                      \
  __attribute__((init_priority(101))) const name##Registration name##_registration; \
  }
