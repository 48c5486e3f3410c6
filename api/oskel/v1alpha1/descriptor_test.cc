#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "oskel/v1alpha1/oskel.pb.h"
#include "oskel/v1alpha1/oskel_type.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = oskel::io::api::oskel::v1alpha1;

const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

TEST(OskelDescriptors, FilesRegisterUnderTheirPaths) {
  const auto* type_file = Pool()->FindFileByName("oskel/v1alpha1/oskel_type.proto");
  const auto* svc_file = Pool()->FindFileByName("oskel/v1alpha1/oskel.proto");
  ASSERT_NE(type_file, nullptr);
  ASSERT_NE(svc_file, nullptr);
  EXPECT_EQ(type_file->package(), "oskel.io.api.oskel.v1alpha1");
  EXPECT_EQ(type_file->message_type_count(), 17);
  EXPECT_EQ(type_file->enum_type_count(), 8);
  EXPECT_EQ(svc_file->message_type_count(), 2);
  EXPECT_EQ(svc_file->service_count(), 1);
  EXPECT_EQ(svc_file->options().go_package(), "oskel.io/api/oskel/v1alpha1");
  ASSERT_EQ(svc_file->dependency_count(), 2);
  EXPECT_EQ(svc_file->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(svc_file->dependency(1)->name(), "oskel/v1alpha1/oskel_type.proto");
}
}  // namespace
