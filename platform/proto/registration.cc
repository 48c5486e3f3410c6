/*
 * Flattens the package lists into one sequence of descriptor tables, checks that the lists and the
 * library name the same files, and only then registers them. Because every check comes before the
 * first registration, a mismatch aborts the process with nothing registered by this call.
 */
#include "platform/proto/registration.h"

#include <google/protobuf/generated_message_reflection.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace oskel::proto {

namespace pbi = google::protobuf::internal;

void RegisterInOrder(const char* library, const SchemaTables& tables,
                     std::initializer_list<SchemaPackage> packages) {
  // The keys are views of the tables' own file names, and the sorted order makes the first
  // unlisted file reported the same on each run.
  std::map<std::string_view, const pbi::DescriptorTable*> by_path;
  for (const pbi::DescriptorTable* t : tables) by_path.emplace(t->filename, t);

  // Does not return, so the lookup below can use its iterator after the check. The view's length
  // is passed as the precision, since a view need not end in a null character.
  auto fail = [library](const char* what, std::string_view path) {
    std::fprintf(stderr, "schema registration of %s: %s: %.*s\n", library, what,
                 static_cast<int>(path.size()), path.data());
    std::abort();
  };

  std::vector<const pbi::DescriptorTable*> order;
  order.reserve(tables.size());
  std::map<std::string_view, bool> listed;
  for (const SchemaPackage& package : packages) {
    for (std::string_view path : package) {
      auto it = by_path.find(path);
      if (it == by_path.end()) fail("listed file is not in the library", path);
      if (!listed.emplace(path, true).second) fail("file listed twice", path);
      order.push_back(it->second);
    }
  }
  // The other direction of the check: with files a and b in the library and only a listed, b ends
  // the process here.
  for (const auto& [path, table] : by_path) {
    if (listed.find(path) == listed.end()) fail("file of the library in no package", path);
  }
  // Registers the file's imports first (import order), then the file; a
  // file registered already is skipped.
  for (const pbi::DescriptorTable* t : order) pbi::AddDescriptorsRunner run(t);
}

}  // namespace oskel::proto
