// The sibling APIs' schema libraries and the Oskel API in one process: every
// file registers once (a second copy of a file would abort at start), and
// every file of the generated pool builds, its imports resolved.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

TEST(SiblingApis, AllRegisterInOneProcess) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const char* path : {"oskel/v1alpha1/oskel.proto",
                           "trevik.io/api/v1alpha1/trevik.proto",
                           "lumarch/v1alpha1/lumarch.proto",
                           "solvanta.io/api/v1alpha1/solvanta.proto",
                           "solvanta.io/api/core/v1alpha1/pod.proto",
                           "google/api/annotations.proto",
                           "google/api/empty.proto"})
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;

  std::vector<std::string> names;
  ASSERT_TRUE(pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&names));
  int solvanta = 0;
  for (const auto& name : names) {
    const pb::FileDescriptor* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    for (int i = 0; i < f->dependency_count(); ++i)
      EXPECT_NE(pool->FindFileByName(f->dependency(i)->name()), nullptr)
          << name << " imports " << f->dependency(i)->name();
    if (name.rfind("solvanta.io/api/", 0) == 0) ++solvanta;
  }
  EXPECT_EQ(solvanta, 23);

  // Names that repeat across the APIs stay apart by package.
  for (const char* full : {"trevik.io.api.types.ObjectMeta", "solvanta.io.api.types.ObjectMeta",
                           "trevik.io.api.types.Pagination", "solvanta.io.api.types.Pagination"})
    EXPECT_NE(pool->FindMessageTypeByName(full), nullptr) << full;
  EXPECT_NE(pool->FindServiceByName("trevik.io.api.v1alpha1.Core"), nullptr);
  EXPECT_NE(pool->FindServiceByName("solvanta.io.api.v1alpha1.Core"), nullptr);
}

}  // namespace
