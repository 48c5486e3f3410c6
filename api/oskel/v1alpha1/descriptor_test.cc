/*
 * Checks the compiled Oskel schema as the process sees it at run time: names, numbers and
 * positions in the generated descriptor pool, enum text tables, zero values and exact wire bytes.
 * Lookups by name go through Pool(), and the oskel::proto helpers are held against the same
 * generated types. Expected counts and indices are literals, so adding or reordering a message or
 * enum in the schema can mean changing them here too. The tests share no mutable state and need no
 * order.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "api/oskel/v1alpha1/types.h"
#include "platform/proto/proto.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = oskel::io::api::oskel::v1alpha1;

const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

TEST(OskelDescriptors, FilesRegisterUnderTheirPaths) {
  const auto* type_file = Pool()->FindFileByName("oskel/v1alpha1/oskel_type.proto");
  const auto* svc_file = Pool()->FindFileByName("oskel/v1alpha1/oskel.proto");
  // A lookup by name yields null for a file that is not linked in, so these two stop the test
  // before the pointers are dereferenced.
  ASSERT_NE(type_file, nullptr);
  ASSERT_NE(svc_file, nullptr);
  EXPECT_EQ(type_file->package(), "oskel.io.api.oskel.v1alpha1");
  EXPECT_EQ(type_file->message_type_count(), 17);
  EXPECT_EQ(type_file->enum_type_count(), 8);
  EXPECT_EQ(svc_file->message_type_count(), 2);
  EXPECT_EQ(svc_file->service_count(), 1);
  EXPECT_EQ(svc_file->options().go_package(), "oskel.io/api/oskel/v1alpha1");
  // Fatal because dependency(0) and dependency(1) below are valid only with both imports present;
  // their order is the import order in the schema file.
  ASSERT_EQ(svc_file->dependency_count(), 2);
  EXPECT_EQ(svc_file->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(svc_file->dependency(1)->name(), "oskel/v1alpha1/oskel_type.proto");
}
}  // namespace

namespace {

namespace pb = google::protobuf;
namespace v1 = oskel::io::api::oskel::v1alpha1;

TEST(OskelDescriptors, FieldsCarryNumbersJsonNamesAndPacking) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    const char* json;
    bool packed;
  };
  // Packing applies only to repeated numeric, bool and enum fields, so singular fields such as
  // pod_count expect false. JSON names are the lowerCamelCase form: node_container_runtime becomes
  // nodeContainerRuntime.
  const Case cases[] = {
      {"VersionInfo", "go_version", 4, "goVersion", false},
      {"product", "features", 4, "features", true},
      {"GetResourceSummaryResponse", "namespace_count", 5, "namespaceCount", false},
      {"GetResourceSummaryResponse", "cluster_items", 6, "clusterItems", false},
      {"ClusterInfo", "node_container_runtime", 4, "nodeContainerRuntime", true},
      {"ClusterInfo", "node_os", 6, "nodeOs", true},
      {"summaryInstance", "pod_count", 4, "podCount", false},
      {"GetAlertSummaryResponse", "alert_count", 1, "alertCount", false},
      {"GetResourceUsageResponse", "thresholds", 1, "thresholds", true},
      {"GetFooterThemeConfigResponse", "created_at", 4, "createdAt", false},
      {"name", "name", 1, "name", false},
  };
  for (const auto& c : cases) {
    // Full names are case-sensitive and follow the schema, hence "product" here where C++ code
    // elsewhere says v1::Product.
    const auto* d = Pool()->FindMessageTypeByName(std::string("oskel.io.api.oskel.v1alpha1.") + c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const auto* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.field;
    EXPECT_EQ(f->is_packed(), c.packed) << c.field;
  }
  // An index counts within one file. empty and product both sit at 0, in different files, and Name
  // at 16 is the last of the 17 messages in oskel_type.proto.
  EXPECT_EQ(Pool()->FindMessageTypeByName("oskel.io.api.oskel.v1alpha1.empty")->index(), 0);
  EXPECT_EQ(v1::GetResourceSummaryResponse::descriptor()->index(), 3);
  EXPECT_EQ(v1::Name::descriptor()->index(), 16);
}

TEST(OskelEnums, TextTablesAndZeroValues) {
  // A number without a name prints as its digits; 22 is absent from ProductFeature_name, as the
  // count below confirms.
  EXPECT_EQ(oskel::proto::EnumText(static_cast<v1::ProductFeature>(22)), "22");
  EXPECT_EQ(oskel::proto::EnumText(static_cast<v1::NodeOS>(0)), "NodeOs_UNSPECIFIED");
  EXPECT_EQ(oskel::proto::EnumText(static_cast<v1::ClusterProvider>(3)), "BRENVOLT_VRN4");
  EXPECT_EQ(v1::ProductFeature_name.count(22), 0u);
  EXPECT_EQ(v1::ProductFeature_value.size(), 29u);
  EXPECT_EQ(v1::NodeArch_name.size(), 9u);
  EXPECT_EQ(v1::ClusterProvider_value.size(), 12u);
  EXPECT_EQ(v1::DisplayType_value.at("BY_POD"), 2);
  EXPECT_EQ(v1::ProductID_name.at(9), "TAMBERIN");
  // An enum field that was never set reads as the value numbered 0, which makes BY_NAMESPACE and
  // GENERIC the effective defaults.
  EXPECT_EQ(v1::GetPodSummaryRequest().type(), v1::BY_NAMESPACE);
  EXPECT_EQ(v1::ClusterInfo().provider(), v1::GENERIC);
}

TEST(OskelMessages, AbsentPartsReadAsZeroValues) {
  const auto& absent = v1::GetResourceSummaryResponse::default_instance();
  EXPECT_FALSE(absent.has_cluster_count());
  // Reading an absent submessage yields its default instance, not null, so the chained total() is
  // valid and gives 0.
  EXPECT_EQ(absent.cluster_count().total(), 0);
  EXPECT_EQ(absent.threshold(), 0.0f);
  EXPECT_EQ(absent.namespace_count(), 0);
  EXPECT_TRUE(absent.cluster_items().empty());
  EXPECT_EQ(oskel::proto::TextForm(static_cast<const pb::Message*>(nullptr)), "<nil>");
}

TEST(OskelMessages, WireForms) {
  EXPECT_EQ(v1::Empty().SerializeAsString(), "");
  EXPECT_EQ(v1::GetResourceUsageRequest().SerializeAsString(), "");
  v1::Product p;
  // Setting a field to its zero value leaves no trace on the wire, so the result equals that of an
  // untouched message.
  p.set_id(v1::UNSPECIFIED);
  EXPECT_EQ(p.SerializeAsString(), "");
  v1::ClusterInfo c;
  c.add_node_arch(v1::AMD64);
  c.add_node_arch(v1::ARM64);
  // Packed form: the tag 0x1a is field 3 with wire type 2 (3 * 8 + 2 = 26), then the length 2,
  // then the values 1 and 2 in insertion order.
  EXPECT_EQ(c.SerializeAsString(), std::string("\x1a\x02\x01\x02", 4));
  // Unknown fields survive a round trip.
  v1::Empty e;
  // 0x08 is the tag of field 1 as a varint (1 * 8 + 0) and 0x07 its value.
  ASSERT_TRUE(e.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(e.SerializeAsString(), std::string("\x08\x07", 2));
  // The renamed getter of name.name reads the field.
  v1::Name n;
  n.set_name("x");
  EXPECT_EQ(n.name_(), "x");
}

TEST(OskelDescriptors, CompressedDescriptorIsSharedAndDecompresses) {
  auto a = oskel::proto::Describe<v1::Product>();
  auto b = oskel::proto::Describe<v1::GetFooterThemeConfigResponse>();
  // Addresses are compared, not contents: types of one file must refer to the same compressed
  // buffer instead of holding copies.
  EXPECT_EQ(&a.compressed, &b.compressed);
  EXPECT_EQ(a.path, std::vector<int>{0});
  EXPECT_EQ(b.path, std::vector<int>{13});
  // Enums are numbered separately from messages, so 7 means the last of the file's 8 enums.
  EXPECT_EQ(oskel::proto::DescribeEnum(v1::productFeature_descriptor()).path, std::vector<int>{7});
  EXPECT_EQ(&a.compressed, &v1::file_oskel_v1alpha1_oskel_type_proto_rawDescGZIP());
  pb::FileDescriptorProto fdp;
  ASSERT_TRUE(fdp.ParseFromString(oskel::proto::Gunzip(a.compressed)));
  EXPECT_EQ(fdp.name(), "oskel/v1alpha1/oskel_type.proto");
  EXPECT_EQ(fdp.message_type_size(), 17);
  auto v = oskel::proto::Describe<v1::VersionInfo>();
  EXPECT_EQ(v.path, std::vector<int>{1});
  // VersionInfo is declared in the other schema file, so its path {1} is relative to a different
  // buffer.
  EXPECT_NE(&v.compressed, &a.compressed);
}

}  // namespace
