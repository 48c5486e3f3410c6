// Descriptor census of the multicloud schema files: paths, packages, import
// lists, declaration counts and order, index paths, map entries, field-number
// gaps, JSON names, enum behaviour, and the services file's methods and HTTP
// rules, each checked against a table written from the schema's definition.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "google/api/annotations.pb.h"
#include "platform/proto/proto.h"
#include "solvanta-api/v1alpha1/aliases.h"
#include "test/support/census.h"

namespace {

namespace pb = google::protobuf;
namespace sa = solvanta::api;
using oskel::testing::Counts;
using oskel::testing::CountFile;
using oskel::testing::Imports;

// The pool of the schema files compiled into the binary. It hands out the same descriptor objects
// as the generated classes' descriptor() calls, which is why the tests below can compare
// descriptors by pointer.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Reports a missing message and still returns null: fatal ASSERT macros cannot be used in a
// function that returns a value. A caller that goes on to use the descriptor has to check it
// first.
const pb::Descriptor* Msg(const std::string& full_name) {
  const pb::Descriptor* d = Pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(d, nullptr) << full_name;
  return d;
}

std::vector<int> IndexPathOf(const std::string& full_name) {
  const pb::Descriptor* d = Msg(full_name);
  // A missing message gives an empty path, which matches none of the expected ones, so the
  // comparison fails without touching a null descriptor.
  return d ? oskel::proto::IndexPath(d) : std::vector<int>{};
}

// The message files in registration order; imports name rows of this table.
struct FileRow {
  // The row's own number, counted from 1, so row n is Files()[n - 1]. Imports and the map-entry
  // table refer to files by it.
  int no;
  const char* path;
  // In the order of the file's import statements, not sorted: cluster.proto has {3, 4, 2}.
  std::vector<int> imports;
  // Messages include nested ones but leave out the entry messages that protobuf makes for map
  // fields, which have their own column. pod.proto has 68 top-level messages and one nested, hence
  // 69; objectmeta.proto has 8 messages and 4 entries.
  int messages, entries, enums, fields;
};

// A few rows stand out of file-name order because a file must follow what it imports: pod.proto is
// row 10, before persistentvolumeclaim.proto, which imports it, and the policy package's
// types.proto comes before the two policy files. Inserting a row shifts the numbers after it, so
// the import lists here, the list in the services test and the file column of the map-entry table
// have to move with it.
const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> rows = {
    {1, "solvanta.io/api/aggregation/v1alpha1/aggregation.proto", {}, 2, 0, 0, 6},
    {2, "solvanta.io/api/types/core.proto", {}, 1, 0, 1, 3},
    {3, "solvanta.io/api/types/objectmeta.proto", {}, 8, 4, 1, 29},
    {4, "solvanta.io/api/types/page.proto", {}, 1, 0, 2, 4},
    {5, "solvanta.io/api/types/types.proto", {}, 0, 0, 1, 0},
    {6, "solvanta.io/api/cluster/v1alpha1/cluster.proto", {3, 4, 2}, 13, 5, 2, 53},
    {7, "solvanta.io/api/core/v1alpha1/configmap.proto", {3, 4}, 13, 3, 0, 39},
    {8, "solvanta.io/api/core/v1alpha1/event.proto", {3, 4}, 7, 0, 1, 22},
    {9, "solvanta.io/api/core/v1alpha1/namespace.proto", {3, 4}, 23, 0, 0, 47},
    {10, "solvanta.io/api/core/v1alpha1/pod.proto", {3, 4}, 69, 0, 4, 220},
    {11, "solvanta.io/api/core/v1alpha1/persistentvolumeclaim.proto", {3, 4, 10}, 26, 4, 3, 86},
    {12, "solvanta.io/api/core/v1alpha1/secret.proto", {3, 4}, 15, 3, 0, 52},
    {13, "solvanta.io/api/core/v1alpha1/service.proto", {3, 4, 10, 6}, 23, 2, 4, 88},
    {14, "solvanta.io/api/apps/v1alpha1/deployment.proto", {3, 4, 10, 6}, 24, 0, 0, 77},
    {15, "solvanta.io/api/cloudshell/v1alpha1/cloudshell.proto", {3}, 5, 0, 0, 12},
    {16, "solvanta.io/api/lumarch/v1alpha1/prometheus.proto", {}, 7, 2, 0, 16},
    {17, "solvanta.io/api/instance/v1alpha1/instance.proto", {3, 4}, 19, 5, 2, 50},
    {18, "solvanta.io/api/apiextensions/v1/types.proto", {}, 1, 0, 0, 1},
    {19, "solvanta.io/api/policy/v1alpha1/types.proto", {3}, 2, 0, 0, 8},
    {20, "solvanta.io/api/policy/v1alpha1/overridepolicy.proto", {3, 4, 19, 18}, 19, 0, 1, 51},
    {21, "solvanta.io/api/policy/v1alpha1/popagrationpolicy.proto", {3, 4, 19}, 22, 0, 5, 67},
    {22, "solvanta.io/api/workspace/v1alpha1/workspace.proto", {3, 4}, 11, 0, 1, 36},
  };
  return rows;
}

// Kept out of Files(), because it declares services and no messages and would add nothing to the
// four counts.
constexpr const char* kServicesFile = "solvanta.io/api/v1alpha1/solvanta.proto";

// A schema file's package is its directory with slashes turned into dots:
// "solvanta.io/api/types/core.proto" loses "/core.proto" and becomes "solvanta.io.api.types". The
// dot in "solvanta.io" was there before and stays.
std::string PackageOf(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (char& c : dir)
    if (c == '/') c = '.';
  return dir;
}

TEST(Census, EveryFileHasItsPathPackageImportsAndCounts) {
  Counts total;
  for (const auto& row : Files()) {
    SCOPED_TRACE(row.path);
    const pb::FileDescriptor* f = Pool()->FindFileByName(row.path);
    // f is read from here on. A missing file ends the whole test, so the rows after it and the
    // totals go unchecked until it is found.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->package(), PackageOf(row.path));
    std::vector<std::string> want;
    for (int i : row.imports) want.push_back(Files()[i - 1].path);
    EXPECT_EQ(Imports(f), want);
    const Counts c = CountFile(f);
    EXPECT_EQ(c.messages, row.messages);
    EXPECT_EQ(c.map_entries, row.entries);
    EXPECT_EQ(c.enums, row.enums);
    EXPECT_EQ(c.fields, row.fields);
    // The nine services all sit in kServicesFile, so none may turn up in the message files.
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    // Every file is registered after the files it imports.
    for (int i : row.imports) EXPECT_LT(i, row.no);
    total += c;
  }
  // The loop shows that the rows are right, not that the table is complete: with its last row
  // dropped it would still pass. The sums catch that. The 28 map entries are also the 28 rows of
  // the map-entry test.
  EXPECT_EQ(total.messages, 311);
  EXPECT_EQ(total.map_entries, 28);
  EXPECT_EQ(total.enums, 28);
  EXPECT_EQ(total.fields, 967);
}

TEST(Census, ServicesFileImportsSeventeenFilesTheLastByItsDeclaredPath) {
  const pb::FileDescriptor* f = Pool()->FindFileByName(kServicesFile);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "solvanta.io.api.v1alpha1");
  // Rows of Files() in the services file's import order, which follows neither the row numbers nor
  // the alphabet. Rows 2 to 5, 11, 18 and 19 are not imported directly;
  // persistentvolumeclaim.proto, row 11, has no method in the services table. With the two Google
  // files the list has 15 + 2 = 17 entries.
  const std::vector<int> rows = {21, 6, 20, 9, 7, 13, 12, 10, 8, 14, 17, 15, 16, 1, 22};
  std::vector<std::string> want;
  for (int i : rows) want.push_back(Files()[i - 1].path);
  want.push_back("google/api/annotations.proto");
  want.push_back("google/api/empty.proto");
  EXPECT_EQ(Imports(f), want);
  EXPECT_EQ(f->message_type_count(), 0);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->service_count(), 9);
  // The import stands as declared in the serialized descriptor too.
  pb::FileDescriptorProto proto;
  // CopyTo writes the descriptor back into its message form, in which dependencies are plain path
  // strings. Index 16 is the last of the 17.
  f->CopyTo(&proto);
  EXPECT_EQ(proto.dependency(16), "google/api/empty.proto");
  // That path declares nothing of its own; the empty message stays the
  // standard one.
  const pb::FileDescriptor* empty = f->dependency(16);
  EXPECT_EQ(empty->message_type_count(), 0);
  EXPECT_EQ(empty->package(), "");
}

TEST(Census, MapEntriesAreNestedInTheirMessageAndTypedAsDeclared) {
  struct Row {
    int file;
    const char* message;
    const char* entry;
    // The field's number, not its position in the message: ConfigMap's maps are 3 and 4.
    int field;
    const char* key;
    // For a map of messages this is the message's short name, such as "NumStatistic"; otherwise
    // the scalar type as the schema language spells it.
    const char* value;
  };
  const std::vector<Row> rows = {
    {3, "ObjectMeta", "ObjectMeta.LabelsEntry", 7, "string", "string"},
    {3, "ObjectMeta", "ObjectMeta.AnnotationsEntry", 8, "string", "string"},
    {3, "Selector", "Selector.MatchLabelsEntry", 1, "string", "string"},
    {3, "LabelSelector", "LabelSelector.MatchLabelsEntry", 1, "string", "string"},
    {6, "ClusterResourceSummary", "ClusterResourceSummary.AllocatableEntry", 1, "string", "string"},
    {6, "ClusterResourceSummary", "ClusterResourceSummary.AllocatedEntry", 2, "string", "string"},
    {6, "ListClustersRequest", "ListClustersRequest.LabelsEntry", 7, "string", "string"},
    {6, "ListClustersRequest", "ListClustersRequest.AnnotationsEntry", 8, "string", "string"},
    {6, "ClusterLabels", "ClusterLabels.LabelsEntry", 2, "string", "string"},
    {7, "ConfigMap", "ConfigMap.DataEntry", 3, "string", "string"},
    {7, "ConfigMap", "ConfigMap.BinaryDataEntry", 4, "string", "bytes"},
    {7, "PatchConfigMapRequest", "PatchConfigMapRequest.DataEntry", 4, "string", "string"},
    {11, "UpdatePersistentVolumeClaimLabelsRequest", "UpdatePersistentVolumeClaimLabelsRequest.LabelsEntry", 4, "string", "string"},
    {11, "UpdatePersistentVolumeClaimLabelsResponse", "UpdatePersistentVolumeClaimLabelsResponse.LabelsEntry", 1, "string", "string"},
    {11, "UpdatePersistentVolumeClaimAnnotationsRequest", "UpdatePersistentVolumeClaimAnnotationsRequest.AnnotationsEntry", 4, "string", "string"},
    {11, "UpdatePersistentVolumeClaimAnnotationsResponse", "UpdatePersistentVolumeClaimAnnotationsResponse.AnnotationsEntry", 1, "string", "string"},
    {12, "Secret", "Secret.DataEntry", 3, "string", "string"},
    {12, "Secret", "Secret.StringDataEntry", 4, "string", "string"},
    {12, "PatchSecretRequest", "PatchSecretRequest.DataEntry", 4, "string", "string"},
    {13, "ServiceSpec", "ServiceSpec.SelectorEntry", 2, "string", "string"},
    {13, "PatchServiceRequest", "PatchServiceRequest.DataEntry", 4, "string", "string"},
    {16, "Sample", "Sample.MetricEntry", 1, "string", "string"},
    {16, "SampleStream", "SampleStream.MetricEntry", 1, "string", "string"},
    {17, "InstanceStatusSummary", "InstanceStatusSummary.ResourceTotalNumEntry", 1, "string", "int32"},
    {17, "InstanceStatusSummary", "InstanceStatusSummary.PolicyTotalNumEntry", 2, "string", "int32"},
    {17, "InstanceStatusSummary", "InstanceStatusSummary.WorkLoadSummaryEntry", 6, "string", "NumStatistic"},
    {17, "ResourceSummary", "ResourceSummary.AllocatableEntry", 1, "string", "string"},
    {17, "ResourceSummary", "ResourceSummary.AllocatedEntry", 2, "string", "string"},
  };
  // Rows name messages and entries relative to the package, which is worked out from the file's
  // path. For the first row that gives "solvanta.io.api.types.ObjectMeta" and its field 7.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    const std::string pkg = PackageOf(Files()[r.file - 1].path);
    const pb::Descriptor* m = Msg(pkg + "." + r.message);
    // Msg has reported the null already, but its check does not stop the test; this one does,
    // before m is used.
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor* f = m->FindFieldByNumber(r.field);
    ASSERT_NE(f, nullptr);
    // On the wire a map is a repeated message with a key field and a value field. is_map tells it
    // apart from a repeated message that was written out by hand.
    ASSERT_TRUE(f->is_map());
    const pb::Descriptor* e = f->message_type();
    // protobuf names the entry message after the field, in camel case with "Entry" added, and
    // nests it in the message that holds the field: binary_data gives BinaryDataEntry.
    EXPECT_EQ(e->full_name(), pkg + "." + r.entry);
    EXPECT_EQ(e->containing_type(), m);
    EXPECT_EQ(e->field(0)->name(), "key");
    EXPECT_EQ(e->field(0)->json_name(), "key");
    EXPECT_EQ(e->field(1)->name(), "value");
    EXPECT_EQ(e->field(1)->json_name(), "value");
    EXPECT_EQ(e->map_key()->type_name(), std::string(r.key));
    const pb::FieldDescriptor* v = e->map_value();
    // type_name() says just "message" for a message value, so the message's own name is compared
    // instead. The scalar branch is wrapped in std::string because type_name() returns a C string
    // and both branches need one type.
    EXPECT_EQ(v->message_type() ? v->message_type()->name() : std::string(v->type_name()), r.value);
  }
}

TEST(Census, FlattenedOrderAndIndexPaths) {
  using oskel::proto::DescribeEnum;
  using oskel::proto::DescribeMessage;
  // An index path gives positions from the top of the file inwards, counted from 0. ObjectMeta is
  // the second message of objectmeta.proto and Condition the last of its eight.
  EXPECT_EQ(oskel::proto::Describe<sa::types::ObjectMeta>().path, std::vector<int>{1});
  EXPECT_EQ(oskel::proto::Describe<sa::types::Condition>().path, std::vector<int>{7});
  // Enums are counted apart from messages: page.proto has one message and two enums, and the enums
  // take 0 and 1 all the same.
  EXPECT_EQ(DescribeEnum(sa::types::SortBy_descriptor()).path, std::vector<int>{1});
  EXPECT_EQ(DescribeEnum(sa::types::SortDir_descriptor()).path, std::vector<int>{0});
  // PodStatus is message 2 of pod.proto and OwnedBy its first nested message; the Kind enum inside
  // OwnedBy adds one more 0.
  EXPECT_EQ(oskel::proto::Describe<sa::core::PodStatus_OwnedBy>().path, (std::vector<int>{2, 0}));
  EXPECT_EQ(DescribeEnum(sa::core::PodStatus_OwnedBy_Kind_descriptor()).path,
            (std::vector<int>{2, 0, 0}));
  // The same numbers as OwnedBy's path above, but for the first enum of PodStatus rather than its
  // first nested message. A path identifies a declaration only together with its kind.
  EXPECT_EQ(DescribeEnum(sa::core::PodStatus_Phase_descriptor()).path, (std::vector<int>{2, 0}));
  EXPECT_EQ(DescribeEnum(sa::instance::InstanceStatus_State_descriptor()).path,
            (std::vector<int>{4, 0}));
  EXPECT_EQ(DescribeEnum(sa::policy::ListOverridePoliciesRequest_Kind_descriptor()).path,
            (std::vector<int>{8, 0}));

  // Two messages of one file share the compressed descriptor, which unpacks
  // to the file's serialized descriptor.
  const auto a = DescribeMessage(sa::types::ObjectMeta::descriptor());
  const auto b = DescribeMessage(sa::types::Condition::descriptor());
  // Compares the addresses of the two compressed descriptors, not their bytes: equal content in
  // two separate buffers would fail here.
  EXPECT_EQ(&a.compressed, &b.compressed);
  pb::FileDescriptorProto unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(oskel::proto::Gunzip(a.compressed)));
  EXPECT_EQ(unpacked.name(), "solvanta.io/api/types/objectmeta.proto");
  EXPECT_EQ(unpacked.message_type_size(), 8);
  // Message 1 is ObjectMeta, in line with its index path above, and field(10) is its eleventh
  // field by position, not the field numbered 10.
  EXPECT_EQ(unpacked.message_type(1).field(10).name(), "workspace_alias");

  // pod.proto is declared in one fixed order across its three groups.
  const pb::FileDescriptor* pod = sa::core::Pod::descriptor()->file();
  // A sample of positions, not the full list. Moving or inserting a message shifts the index of
  // those after it, so a change in the middle shows up at the next sampled position.
  const std::map<int, std::string> pod_order = {
      {0, "PodTemplateSpec"}, {1, "Pod"}, {2, "PodStatus"}, {3, "ContainerStatus"},
      {9, "Running"}, {10, "PodSpec"}, {18, "Container"}, {29, "ResourceList"},
      {30, "ResourceRequirements"}, {42, "WindowsSecurityContextOptions"}, {43, "Volume"},
      {52, "Handler"}, {55, "RequiredDuringSchedulingIgnoredDuringExecution"}, {56, "Affinity"},
      {65, "PodAntiAffinity"}, {66, "ListPodsForMemberClusterRequest"},
      {67, "ListPodsForMemberClusterResponse"}};
  // Must hold before the loop, since message_type() has no answer for an index past the end. The
  // last index sampled, 67, fits 68 messages.
  ASSERT_EQ(pod->message_type_count(), 68);
  for (const auto& [i, name] : pod_order) EXPECT_EQ(pod->message_type(i)->name(), name) << i;
  ASSERT_EQ(pod->message_type(2)->nested_type_count(), 1);
  EXPECT_EQ(pod->message_type(2)->nested_type(0)->name(), "OwnedBy");

  // Other files whose positions the schema fixes.
  EXPECT_EQ(IndexPathOf("solvanta.io.api.apps.v1alpha1.ListDeploymentsRequest"), std::vector<int>{16});
  EXPECT_EQ(IndexPathOf("solvanta.io.api.apps.v1alpha1.ListMemberClusterDeploymentsResponse"),
            std::vector<int>{18});
  // Requests and responses are not declared in pairs: the member-cluster response at 18 stands
  // between ListDeploymentsRequest at 16 and its response here.
  EXPECT_EQ(IndexPathOf("solvanta.io.api.apps.v1alpha1.ListDeploymentsResponse"), std::vector<int>{19});
  EXPECT_EQ(IndexPathOf("solvanta.io.api.core.v1alpha1.SessionAffinityConfig"), std::vector<int>{4});
  EXPECT_EQ(IndexPathOf("solvanta.io.api.core.v1alpha1.LoadBalancerStatus"), std::vector<int>{5});
  EXPECT_EQ(IndexPathOf("solvanta.io.api.workspace.v1alpha1.WorkspaceInstance"), std::vector<int>{3});
  EXPECT_EQ(IndexPathOf("solvanta.io.api.instance.v1alpha1.CreateInstanceKubeConfigResponse"),
            std::vector<int>{18});
}

// Field numbers in declaration order, as field(i) runs by position. The expected lists ascend, so
// they check the order of declaration as well as the numbers.
std::vector<int> Numbers(const pb::Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

TEST(Schema, FieldNumbersKeepTheirGaps) {
  // The wire format identifies fields by number, so closing a gap would change the meaning of
  // bytes already written. InstanceSpec begins at 2, and the wire-form test below relies on 1
  // being free there; PodSpec jumps from 14 to 22. GetDeploymentRequest is the row without a gap.
  const std::vector<std::pair<std::string, std::vector<int>>> rows = {
      {"instance.v1alpha1.InstanceSpec", {2, 3, 4, 5}},
      {"core.v1alpha1.Pod", {3, 4, 5}},
      {"core.v1alpha1.PodSpec", {1, 2, 3, 5, 13, 14, 22, 24}},
      {"core.v1alpha1.Container", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 18, 19}},
      {"core.v1alpha1.SecurityContext", {2, 5}},
      {"core.v1alpha1.Volume", {1, 2, 3, 7, 11, 17, 20}},
      {"core.v1alpha1.ListNamespacesRequest", {1, 3, 4, 5, 6, 7}},
      {"core.v1alpha1.CreateNamespaceRequest", {1, 4}},
      {"core.v1alpha1.CreatePersistentVolumeClaimRequest", {1, 2, 4}},
      {"lumarch.v1alpha1.PrometheusQueryRangeRequest", {1, 3, 4, 5, 6}},
      {"apps.v1alpha1.GetDeploymentRequest", {1, 2, 3}},
  };
  for (const auto& [name, numbers] : rows) {
    const pb::Descriptor* d = Msg("solvanta.io.api." + name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Numbers(d), numbers) << name;
  }
  // The number list above says nothing about names, so the first field's name is fixed separately.
  EXPECT_EQ(sa::apps::GetDeploymentRequest::descriptor()->field(0)->name(), "name");
}

TEST(Schema, NamesAndTypesKeptAsDeclared) {
  // File name, singular list messages and mixed spellings.
  EXPECT_NE(Pool()->FindFileByName("solvanta.io/api/policy/v1alpha1/popagrationpolicy.proto"), nullptr);
  // This second spelling must stay unknown. A file's path is what other files import it by, so
  // renaming it to the more usual word would break those imports; row 21 of Files() holds the
  // declared form.
  EXPECT_EQ(Pool()->FindFileByName("solvanta.io/api/policy/v1alpha1/propagationpolicy.proto"), nullptr);
  EXPECT_EQ(sa::policy::PropagationPolicy::descriptor()->file()->name(),
            "solvanta.io/api/policy/v1alpha1/popagrationpolicy.proto");
  // Spellings differ even between sister messages, for example GetorDelete for the cloud shell and
  // GetOrDelete for the instance. Lookup is case-sensitive, so each has to be written exactly as
  // declared.
  for (const char* name :
       {"solvanta.io.api.instance.v1alpha1.ListInstanceRequest",
        "solvanta.io.api.instance.v1alpha1.ListInstanceResponse",
        "solvanta.io.api.workspace.v1alpha1.ListInstancesRequest",
        "solvanta.io.api.cloudshell.v1alpha1.GetorDeleteCloudShellRequest",
        "solvanta.io.api.instance.v1alpha1.GetOrDeleteInstanceRequest",
        "solvanta.io.api.lumarch.v1alpha1.samplePair",
        "solvanta.io.api.instance.v1alpha1.GetOverridePolicyJSONResponse",
        "solvanta.io.api.policy.v1alpha1.GetOverridePolicyJSONResponse"})
    EXPECT_NE(Pool()->FindMessageTypeByName(name), nullptr) << name;
  // The regular forms of two of the names above. If they resolved, a message would have been
  // renamed or declared twice.
  EXPECT_EQ(Pool()->FindMessageTypeByName("solvanta.io.api.instance.v1alpha1.ListInstancesRequest"), nullptr);
  EXPECT_EQ(Pool()->FindMessageTypeByName("solvanta.io.api.cloudshell.v1alpha1.GetOrDeleteCloudShellRequest"),
            nullptr);
  // Both Sample and SampleStream have a field called values: a single one in Sample, a repeated
  // one in SampleStream.
  EXPECT_EQ(sa::lumarch::Sample::descriptor()->FindFieldByName("values")->message_type()->full_name(),
            "solvanta.io.api.lumarch.v1alpha1.samplePair");
  EXPECT_FALSE(sa::lumarch::Sample::descriptor()->FindFieldByName("values")->is_repeated());
  EXPECT_TRUE(sa::lumarch::SampleStream::descriptor()->FindFieldByName("values")->is_repeated());

  // The sort direction is order_by in two list requests, sort_dir elsewhere.
  for (const pb::Descriptor* d : {sa::core::ListServicesRequest::descriptor(),
                                  sa::core::ListPersistentVolumeClaimsRequest::descriptor()}) {
    // The field's type must be SortDir although its name could suggest a sort key, so code that
    // looks it up by name must not take it for SortBy.
    const pb::FieldDescriptor* f = d->FindFieldByName("order_by");
    ASSERT_NE(f, nullptr) << d->name();
    EXPECT_EQ(f->enum_type(), sa::types::SortDir_descriptor());
    EXPECT_EQ(f->json_name(), "orderBy");
    EXPECT_EQ(d->FindFieldByName("sort_dir"), nullptr);
  }
  EXPECT_EQ(sa::core::ListServicesRequest::descriptor()->FindFieldByName("order_by")->number(), 9);
  // The member-cluster variant of the same list keeps the usual name, so the two requests cannot
  // be handled by one field name.
  EXPECT_NE(sa::core::ListServicesForMemberClusterRequest::descriptor()->FindFieldByName("sort_dir"),
            nullptr);

  // Affinity.podAntiAffinity holds a PodAffinity; PodAntiAffinity is typed by nothing.
  EXPECT_EQ(sa::core::Affinity::descriptor()->FindFieldByName("podAntiAffinity")->message_type(),
            sa::core::PodAffinity::descriptor());
  // The wire carries field numbers and wire types but no message names. What PodAntiAffinity
  // writes can therefore be read as PodAffinity as long as the two agree on this field, and "zone"
  // comes through.
  sa::core::PodAntiAffinity anti;
  anti.add_requiredduringschedulingignoredduringexecution()->set_topologykey("zone");
  sa::core::PodAffinity same;
  ASSERT_TRUE(same.ParseFromString(anti.SerializeAsString()));
  EXPECT_EQ(same.requiredduringschedulingignoredduringexecution(0).topologykey(), "zone");

  // Types that differ between sister fields.
  EXPECT_EQ(sa::cluster::ListClustersRequest::descriptor()->FindFieldByName("phase")->type(),
            pb::FieldDescriptor::TYPE_STRING);
  // A filter by phase is free text in the list request, while the cluster's own status uses the
  // enum, so the two cannot be assigned to each other without a conversion.
  EXPECT_EQ(sa::cluster::ClusterStatus::descriptor()->FindFieldByName("phase")->enum_type(),
            sa::cluster::ClusterPhase_descriptor());
  EXPECT_EQ(sa::core::ConfigMap::descriptor()->FindFieldByName("binary_data")->message_type()->map_value()->type(),
            pb::FieldDescriptor::TYPE_BYTES);
  // Here data is an Instance message. In CreateConfigMapRequest and CreateSecretRequest a field of
  // that name is a string with a whole document.
  EXPECT_EQ(sa::instance::CreateInstanceRequest::descriptor()->FindFieldByName("data")->message_type(),
            sa::instance::Instance::descriptor());
  // This type comes from the apiextensions file, which is why row 20 imports row 18.
  EXPECT_EQ(sa::policy::PlaintextOverrider::descriptor()->FindFieldByName("value")->message_type(),
            sa::apiextensions::JSON::descriptor());
  // proto3 packs repeated numeric and enum fields by default; the values share one length-prefixed
  // block.
  EXPECT_TRUE(sa::core::ListInstanceEventsRequest::descriptor()->FindFieldByName("type")->is_packed());
  EXPECT_EQ(sa::apps::DeploymentStatus::descriptor()->FindFieldByName("clusters")->message_type(),
            sa::cluster::ClusterProviderSummary::descriptor());
}

TEST(Schema, MessagesWithoutFields) {
  // These nine are checked one by one; the count further down shows that no other top-level
  // message is without fields.
  const std::vector<const pb::Descriptor*> empty = {
      sa::core::PodDNSConfig::descriptor(),  sa::core::PodReadinessGate::descriptor(),
      sa::core::PodSecurityContext::descriptor(), sa::core::VolumeDevice::descriptor(),
      sa::core::SELinuxOptions::descriptor(), sa::core::SeccompProfile::descriptor(),
      sa::core::WindowsSecurityContextOptions::descriptor(),
      sa::core::SessionAffinityConfig::descriptor(), sa::core::LoadBalancerStatus::descriptor()};
  for (const auto* d : empty) EXPECT_EQ(d->field_count(), 0) << d->name();
  // Scans the top-level messages of all 22 files. A tenth empty message would break the count even
  // though the list above still passed.
  int fieldless = 0;
  for (const auto& row : Files()) {
    const pb::FileDescriptor* f = Pool()->FindFileByName(row.path);
    for (int i = 0; i < f->message_type_count(); ++i)
      if (f->message_type(i)->field_count() == 0) ++fieldless;
  }
  EXPECT_EQ(fieldless, 9);
  sa::core::SeccompProfile m;
  // With no fields there is nothing to write: zero bytes on the wire and an empty object in JSON.
  EXPECT_EQ(m.SerializeAsString(), "");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(m, &json).ok());
  EXPECT_EQ(json, "{}");
}

TEST(Schema, JsonNamesFollowTheDefaultRule) {
  // By the default rule the underscore goes and the letter after it is raised, while the other
  // letters keep their case. So "load_balancerIP" gives "loadBalancerIP", and the leading capital
  // of "Finalizers" is not lowered.
  const std::vector<std::tuple<const pb::Descriptor*, const char*, const char*>> rows = {
      {sa::core::ServiceSpec::descriptor(), "IP_families", "IPFamilies"},
      {sa::core::ServiceSpec::descriptor(), "load_balancerIP", "loadBalancerIP"},
      {sa::core::ServiceSpec::descriptor(), "session_affinity", "sessionAffinity"},
      {sa::core::PodStatus::descriptor(), "cpuUsage_rate", "cpuUsageRate"},
      {sa::core::EnvVarSource::descriptor(), "ConfigMapKeyRef", "ConfigMapKeyRef"},
      {sa::core::NamespaceSpec::descriptor(), "Finalizers", "Finalizers"},
      {sa::types::ObjectMeta::descriptor(), "resourceVersion", "resourceVersion"},
      {sa::types::Pagination::descriptor(), "page_size", "pageSize"},
      {sa::instance::CreateInstanceKubeConfigResponse::descriptor(), "kube_config_string",
       "kubeConfigString"},
      {sa::aggregation::AggregationResource::descriptor(), "popagrationpolicies",
       "popagrationpolicies"},
  };
  for (const auto& [d, name, json] : rows) {
    const pb::FieldDescriptor* f = d->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->json_name(), json) << name;
  }
  // Every field of every file has the default JSON name; none declares its own.
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* m) {
    // Checks the message's own fields first, then calls itself on the nested messages. Those
    // include the map entry messages, so key and value are covered too.
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      std::string want;
      bool up = false;
      // Builds the expected name independently of protobuf. For "page_size": p, a, g and e are
      // copied, the underscore is dropped and sets up, s becomes S and clears it, and i, z and e
      // follow, which gives "pageSize".
      for (char c : f->name()) {
        if (c == '_') {
          up = true;
          continue;
        }
        // Only a to z are raised; a digit or a capital after an underscore is copied as it is. The
        // cast keeps both branches char, since the arithmetic yields an int.
        want += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        up = false;
      }
      EXPECT_EQ(f->json_name(), want) << f->full_name();
      // A declared json_name that happened to equal the default would pass the comparison above;
      // this tells the two cases apart.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
    }
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
  };
  for (const auto& row : Files()) {
    const pb::FileDescriptor* f = Pool()->FindFileByName(row.path);
    for (int i = 0; i < f->message_type_count(); ++i) walk(f->message_type(i));
  }
}

TEST(Schema, EnumsKeepUndeclaredNumbersAndTheirCase) {
  const pb::EnumDescriptor* state = sa::types::WorkloadState_descriptor();
  // 4 has no name in this enum, although 5 has one, so the text form falls back to the number.
  EXPECT_EQ(oskel::proto::EnumText(state, 4), "4");
  EXPECT_EQ(oskel::proto::EnumText(state, 5), "WORKLOAD_STATE_STOPPED");
  EXPECT_EQ(oskel::proto::EnumNameTable(state).count(4), 0u);
  // Six names and six numbers: the two tables cover the same values, so no number has a second
  // name.
  EXPECT_EQ(oskel::proto::EnumNameTable(state).size(), 6u);
  EXPECT_EQ(oskel::proto::EnumValueTable(state).size(), 6u);

  sa::apps::DeploymentStatus status;
  // proto3 enums are open: a number without a name may be set, sent and read back. The cast is the
  // way to make one in C++.
  status.set_state(static_cast<sa::types::WorkloadState>(4));
  sa::apps::DeploymentStatus back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.state()), 4);
  EXPECT_EQ(back.SerializeAsString(), status.SerializeAsString());

  // Zero values are the unset ones.
  EXPECT_EQ(sa::instance::ListInstanceRequest().sort_dir(), sa::types::desc);
  // desc is the zero value of SortDir, so a sort_dir that was left out reads as desc, the same as
  // one that was set to it.
  EXPECT_EQ(sa::types::SortDir_Name(sa::types::desc), "desc");
  EXPECT_EQ(sa::types::SortBy_Name(sa::types::field_name), "field_name");
  // The provider is read from a fresh ClusterSpec, so this also fixes that a cluster with no
  // provider set counts as GENERIC.
  EXPECT_EQ(sa::cluster::ClusterProvider_Name(sa::cluster::ClusterSpec().provider()), "GENERIC");
  EXPECT_EQ(sa::cluster::ClusterPhase_Name(sa::cluster::ClusterStatus().phase()),
            "CLUSTER_PHASE_UNSPECIFIED");
  // value(1) is the second value by position. The name keeps its declared capitals, "True" and not
  // "TRUE".
  EXPECT_EQ(sa::types::ConditionStatus_descriptor()->value(1)->name(), "True");
  EXPECT_NE(Pool()->FindEnumTypeByName("solvanta.io.api.types.ConditionStatus"), nullptr);
  EXPECT_NE(Pool()->FindEnumTypeByName("solvanta.io.api.core.v1alpha1.AccessMode"), nullptr);
  // Top-level value names live in their package's scope.
  EXPECT_NE(Pool()->FindEnumValueByName("solvanta.io.api.policy.v1alpha1.cluster"), nullptr);
  // As in C++, a value is a sibling of its enum type and not a member of it, so the enum's own
  // name does not appear here. Two top-level enums of one package could not both declare UNBIND.
  EXPECT_NE(Pool()->FindEnumValueByName("solvanta.io.api.workspace.v1alpha1.UNBIND"), nullptr);
  // Two enums share the short name ServiceType in different packages; the counts, 3 and 5, show
  // that they are separate definitions.
  EXPECT_EQ(sa::instance::ServiceType_descriptor()->value_count(), 3);
  EXPECT_EQ(sa::core::ServiceType_descriptor()->value_count(), 5);
}

TEST(Schema, WireFormKeepsUnknownFieldsAndZeroValues) {
  sa::types::ObjectMeta empty;
  // proto3 leaves zero values out, so a message with nothing set takes no bytes.
  EXPECT_EQ(empty.SerializeAsString(), "");
  // Generated getters return this shared instance for a message field that is not set, so reading
  // through an absent field gives zeros and empty maps, not a null pointer.
  const sa::types::ObjectMeta* absent = &sa::types::ObjectMeta::default_instance();
  EXPECT_EQ(absent->creationtimestamp(), 0);
  EXPECT_TRUE(absent->labels().empty());
  EXPECT_EQ(oskel::proto::TextForm(nullptr), "<nil>");

  // A field 1 of InstanceSpec is undeclared: kept and written back.
  sa::instance::InstanceSpec spec;
  // 0x0a is field 1 with a length-prefixed value (1 * 8 + 2), then come the length 3 and "one";
  // 0x12 is field 2 of the same kind (2 * 8 + 2) with length 0. The length 7 is passed because the
  // last byte is zero: a constructor that stops at the first zero would drop it.
  const std::string wire("\x0a\x03one\x12\x00", 7);
  ASSERT_TRUE(spec.ParseFromString(wire));
  EXPECT_TRUE(spec.has_images());
  // The same seven bytes in another order: known fields are written first and the unknown field 1
  // after them. Code that compares serialized bytes must expect this change.
  EXPECT_EQ(spec.SerializeAsString(), std::string("\x12\x00\x0a\x03one", 7));

  // Pod and PodTemplateSpec share names but not numbers.
  sa::core::PodTemplateSpec tmpl;
  tmpl.mutable_metadata()->set_name("t");
  sa::core::Pod pod;
  // Parsing succeeds although Pod has no field for what it reads: its numbers are 3, 4 and 5, so
  // the metadata written by PodTemplateSpec stays unknown. A successful parse is no proof of the
  // right type.
  ASSERT_TRUE(pod.ParseFromString(tmpl.SerializeAsString()));
  EXPECT_FALSE(pod.has_metadata());
}

// The methods of the services file, in declaration order.
struct MethodRow {
  const char* service;
  const char* method;
  const char* verb;
  const char* path;  // below /apis/solvanta.io/v1alpha1/
  // "*" when the whole request comes from the body, "" when there is none; the table has no other
  // value.
  const char* body;
  const char* request;   // below solvanta.io.api., or a full google name
  const char* response;
};

// Ninety rows, service by service. The test pairs them with the file's methods by index, so a new
// method needs its row at the place where it is declared; put elsewhere, it makes the rows between
// fail as well. Paths are compared as text, so {name} and {name=*} are not interchangeable here,
// though both match one segment. Request types may repeat: ClusterRequest serves JoinCluster,
// RemoveJoinedCluster and UpdateJoinedCluster.
const std::vector<MethodRow>& Methods() {
  static const std::vector<MethodRow> rows = {
    {"Policy", "ListInstancePropagationPolicies", "GET", "instances/{instance}/propagationpolicies", "", "policy.v1alpha1.ListInstancePropagationPoliciesRequest", "policy.v1alpha1.ListInstancePropagationPoliciesResponse"},
    {"Policy", "ListPropagationPolicies", "GET", "instances/{instance}/namespaces/{namespace}/propagationpolicies", "", "policy.v1alpha1.ListPropagationPoliciesRequest", "policy.v1alpha1.ListPropagationPoliciesResponse"},
    {"Policy", "GetPropagationPolicy", "GET", "instances/{instance}/namespaces/{namespace}/propagationpolicies/{name}", "", "policy.v1alpha1.GetPropagationPolicyRequest", "policy.v1alpha1.GetPropagationPolicyResponse"},
    {"Policy", "GetPropagationPolicyJSON", "GET", "instances/{instance}/namespaces/{namespace}/propagationpolicies/{name}/json", "", "policy.v1alpha1.GetPropagationPolicyJSONRequest", "policy.v1alpha1.GetPropagationPolicyJSONResponse"},
    {"Policy", "CreatePropagationPolicy", "POST", "instances/{instance}/namespaces/{namespace}/propagationpolicies", "*", "policy.v1alpha1.CreatePropagationPolicyRequest", "policy.v1alpha1.CreatePropagationPolicyResponse"},
    {"Policy", "DeletePropagationPolicy", "DELETE", "instances/{instance}/namespaces/{namespace}/propagationpolicies/{name}", "", "policy.v1alpha1.DeletePropagationPolicyRequest", "google.protobuf.Empty"},
    {"Policy", "UpdatePropagationPolicy", "PUT", "instances/{instance}/namespaces/{namespace}/propagationpolicies/{name}", "*", "policy.v1alpha1.UpdatePropagationPolicyRequest", "policy.v1alpha1.UpdatePropagationPolicyResponse"},
    {"Policy", "ListInstanceOverridePolicies", "GET", "instances/{instance}/overridepolicies", "", "policy.v1alpha1.ListInstanceOverridePoliciesRequest", "policy.v1alpha1.ListInstanceOverridePoliciesResponse"},
    {"Policy", "ListOverridePolicies", "GET", "instances/{instance}/namespaces/{namespace}/overridepolicies", "", "policy.v1alpha1.ListOverridePoliciesRequest", "policy.v1alpha1.ListOverridePoliciesResponse"},
    {"Policy", "GetOverridePolicy", "GET", "instances/{instance}/namespaces/{namespace}/overridepolicies/{name}", "", "policy.v1alpha1.GetOverridePolicyRequest", "policy.v1alpha1.GetOverridePolicyResponse"},
    {"Policy", "GetOverridePolicyJSON", "GET", "instances/{instance}/namespaces/{namespace}/overridepolicies/{name}/json", "", "policy.v1alpha1.GetOverridePolicyJSONRequest", "policy.v1alpha1.GetOverridePolicyJSONResponse"},
    {"Policy", "CreateOverridePolicy", "POST", "instances/{instance}/namespaces/{namespace}/overridepolicies", "*", "policy.v1alpha1.CreateOverridePolicyRequest", "policy.v1alpha1.CreateOverridePolicyResponse"},
    {"Policy", "DeleteOverridePolicy", "DELETE", "instances/{instance}/namespaces/{namespace}/overridepolicies/{name}", "", "policy.v1alpha1.DeleteOverridePolicyRequest", "google.protobuf.Empty"},
    {"Policy", "UpdateOverridePolicy", "PUT", "instances/{instance}/namespaces/{namespace}/overridepolicies/{name}", "*", "policy.v1alpha1.UpdateOverridePolicyRequest", "policy.v1alpha1.UpdateOverridePolicyResponse"},
    {"Cluster", "ListClusters", "GET", "trevik-clusters", "", "cluster.v1alpha1.ListClustersRequest", "cluster.v1alpha1.ListClustersResponse"},
    {"Cluster", "JoinCluster", "POST", "instances/{instance}/clusters/{name}", "*", "cluster.v1alpha1.ClusterRequest", "google.protobuf.Empty"},
    {"Cluster", "ListJoinedClusters", "GET", "instances/{instance}/clusters", "", "cluster.v1alpha1.ListClustersRequest", "cluster.v1alpha1.ListClustersResponse"},
    {"Cluster", "RemoveJoinedCluster", "DELETE", "instances/{instance}/clusters/{name}", "", "cluster.v1alpha1.ClusterRequest", "google.protobuf.Empty"},
    {"Cluster", "UpdateJoinedCluster", "PUT", "instances/{instance}/clusters/{name}", "*", "cluster.v1alpha1.ClusterRequest", "cluster.v1alpha1.ClusterResponse"},
    {"Cluster", "ListClustersLabels", "GET", "instances/{instance}/clusters-labels", "", "cluster.v1alpha1.ListClustersLabelsRequest", "cluster.v1alpha1.ListClustersLabelsResponse"},
    {"Core", "ListNamespaces", "GET", "instances/{instance}/namespaces", "", "core.v1alpha1.ListNamespacesRequest", "core.v1alpha1.ListNamespacesResponse"},
    {"Core", "ListNamespaceSummary", "GET", "instances/{instance}/namespacesummary", "", "core.v1alpha1.ListNamespaceSummaryRequest", "core.v1alpha1.ListNamespaceSummaryResponse"},
    {"Core", "ListMemberClusterNamespaceSummary", "GET", "instances/{instance}/member-clusters/{cluster}/namespacesummary", "", "core.v1alpha1.ListMemberClusterNamespaceSummaryRequest", "core.v1alpha1.ListMemberClusterNamespaceSummaryResponse"},
    {"Core", "GetNamespace", "GET", "instances/{instance}/namespaces/{name}", "", "core.v1alpha1.GetNamespaceRequest", "core.v1alpha1.GetNamespaceResponse"},
    {"Core", "GetNamespaceJSON", "GET", "instances/{instance}/namespaces/{name}/json", "", "core.v1alpha1.GetNamespaceJSONRequest", "core.v1alpha1.GetNamespaceJSONResponse"},
    {"Core", "DeleteNamespace", "DELETE", "instances/{instance}/namespaces/{name}", "", "core.v1alpha1.DeleteNamespaceRequest", "google.protobuf.Empty"},
    {"Core", "CreateNamespace", "POST", "instances/{instance}/namespaces", "*", "core.v1alpha1.CreateNamespaceRequest", "core.v1alpha1.CreateNamespaceResponse"},
    {"Core", "UpdateNamespace", "PUT", "instances/{instance}/namespaces/{name}", "*", "core.v1alpha1.UpdateNamespaceRequest", "core.v1alpha1.UpdateNamespaceResponse"},
    {"Core", "PatchNamespace", "PATCH", "instances/{instance}/namespaces/{name}", "*", "core.v1alpha1.PatchNamespaceRequest", "core.v1alpha1.PatchNamespaceResponse"},
    {"Core", "ListInstanceServices", "GET", "instances/{instance}/services", "", "core.v1alpha1.ListInstanceServicesRequest", "core.v1alpha1.ListInstanceServicesResponse"},
    {"Core", "ListServices", "GET", "instances/{instance}/namespaces/{namespace}/services", "", "core.v1alpha1.ListServicesRequest", "core.v1alpha1.ListServicesResponse"},
    {"Core", "GetService", "GET", "instances/{instance}/namespaces/{namespace}/services/{name}", "", "core.v1alpha1.GetServiceRequest", "core.v1alpha1.Service"},
    {"Core", "GetServiceJSON", "GET", "instances/{instance}/namespaces/{namespace}/services/{name}/json", "", "core.v1alpha1.GetServiceJSONRequest", "core.v1alpha1.GetServiceJSONResponse"},
    {"Core", "CreateWorkloadService", "POST", "instances/{instance}/namespaces/{namespace}/workloadservices", "*", "core.v1alpha1.CreateWorkloadServiceRequest", "google.protobuf.Empty"},
    {"Core", "CreateService", "POST", "instances/{instance}/namespaces/{namespace}/services", "*", "core.v1alpha1.CreateServiceRequest", "core.v1alpha1.CreateServiceResponse"},
    {"Core", "PatchService", "PATCH", "instances/{instance}/namespaces/{namespace}/services/{name}", "*", "core.v1alpha1.PatchServiceRequest", "core.v1alpha1.PatchServiceResponse"},
    {"Core", "UpdateService", "PUT", "instances/{instance}/namespaces/{namespace}/services/{name}", "*", "core.v1alpha1.UpdateServiceRequest", "core.v1alpha1.UpdateServiceResponse"},
    {"Core", "DeleteService", "DELETE", "instances/{instance}/namespaces/{namespace}/services/{name}", "", "core.v1alpha1.DeleteServiceRequest", "google.protobuf.Empty"},
    {"Core", "ListPodsForMemberCluster", "GET", "instances/{instance}/clusters/{cluster}/namespaces/{namespace}/pods", "", "core.v1alpha1.ListPodsForMemberClusterRequest", "core.v1alpha1.ListPodsForMemberClusterResponse"},
    {"Core", "ListServicesForMemberCluster", "GET", "instances/{instance}/clusters/{cluster}/namespaces/{namespace}/services", "", "core.v1alpha1.ListServicesForMemberClusterRequest", "core.v1alpha1.ListServicesForMemberClusterResponse"},
    {"Core", "ListInstanceConfigMaps", "GET", "instances/{instance}/configmaps", "", "core.v1alpha1.ListConfigMapsRequest", "core.v1alpha1.ListConfigMapsResponse"},
    {"Core", "ListConfigMaps", "GET", "instances/{instance}/namespaces/{namespace}/configmaps", "", "core.v1alpha1.ListConfigMapsRequest", "core.v1alpha1.ListConfigMapsResponse"},
    {"Core", "GetConfigMap", "GET", "instances/{instance}/namespaces/{namespace}/configmaps/{name}", "", "core.v1alpha1.GetConfigMapRequest", "core.v1alpha1.ConfigMap"},
    {"Core", "GetConfigMapJSON", "GET", "instances/{instance}/namespaces/{namespace}/configmaps/{name}/json", "", "core.v1alpha1.GetConfigMapJSONRequest", "core.v1alpha1.GetConfigMapJSONResponse"},
    {"Core", "CreateConfigMap", "POST", "instances/{instance}/namespaces/{namespace}/configmaps", "*", "core.v1alpha1.CreateConfigMapRequest", "core.v1alpha1.CreateConfigMapResponse"},
    {"Core", "UpdateConfigMap", "PUT", "instances/{instance}/namespaces/{namespace}/configmaps/{name}", "*", "core.v1alpha1.UpdateConfigMapRequest", "core.v1alpha1.UpdateConfigMapResponse"},
    {"Core", "PatchConfigMap", "PATCH", "instances/{instance}/namespaces/{namespace}/configmaps/{name}/json", "*", "core.v1alpha1.PatchConfigMapRequest", "core.v1alpha1.PatchConfigMapResponse"},
    {"Core", "DeleteConfigMap", "DELETE", "instances/{instance}/namespaces/{namespace}/configmaps/{name}", "", "core.v1alpha1.DeleteConfigMapRequest", "google.protobuf.Empty"},
    {"Core", "ListSecrets", "GET", "instances/{instance}/namespaces/{namespace}/secrets", "", "core.v1alpha1.ListSecretsRequest", "core.v1alpha1.ListSecretsResponse"},
    {"Core", "ListInstanceSecrets", "GET", "instances/{instance}/secrets", "", "core.v1alpha1.ListSecretsRequest", "core.v1alpha1.ListSecretsResponse"},
    {"Core", "GetSecret", "GET", "instances/{instance}/namespaces/{namespace}/secrets/{name}", "", "core.v1alpha1.GetSecretRequest", "core.v1alpha1.Secret"},
    {"Core", "GetSecretJSON", "GET", "instances/{instance}/namespaces/{namespace}/secrets/{name}/json", "", "core.v1alpha1.GetSecretJSONRequest", "core.v1alpha1.GetSecretJSONResponse"},
    {"Core", "CreateSecret", "POST", "instances/{instance}/namespaces/{namespace}/secrets", "*", "core.v1alpha1.CreateSecretRequest", "core.v1alpha1.CreateSecretResponse"},
    {"Core", "PatchSecret", "PATCH", "instances/{instance}/namespaces/{namespace}/secrets/{name}", "*", "core.v1alpha1.PatchSecretRequest", "core.v1alpha1.PatchSecretResponse"},
    {"Core", "UpdateSecret", "PUT", "instances/{instance}/namespaces/{namespace}/secrets/{name}", "*", "core.v1alpha1.UpdateSecretRequest", "core.v1alpha1.UpdateSecretResponse"},
    {"Core", "DeleteSecret", "DELETE", "instances/{instance}/namespaces/{namespace}/secrets/{name}", "", "core.v1alpha1.DeleteSecretRequest", "google.protobuf.Empty"},
    {"Core", "ListSecretsForMemberCluster", "GET", "instances/{instance}/clusters/{cluster}/namespaces/{namespace}/secrets", "", "core.v1alpha1.ListSecretsForMemberClusterRequest", "core.v1alpha1.ListSecretsForMemberClusterResponse"},
    {"Core", "ListInstanceEvents", "GET", "instances/{instance}/events", "", "core.v1alpha1.ListInstanceEventsRequest", "core.v1alpha1.ListInstanceEventsResponse"},
    {"Core", "ListInstanceEventKinds", "GET", "instances/{instance}/events/kinds", "", "core.v1alpha1.ListInstanceEventKindsRequest", "core.v1alpha1.ListInstanceEventKindsResponse"},
    {"Apps", "ListInstanceDeployments", "GET", "instances/{instance}/deployments", "", "apps.v1alpha1.ListInstanceDeploymentsRequest", "apps.v1alpha1.ListInstanceDeploymentsResponse"},
    {"Apps", "ListDeployments", "GET", "instances/{instance}/namespaces/{namespace}/deployments", "", "apps.v1alpha1.ListDeploymentsRequest", "apps.v1alpha1.ListDeploymentsResponse"},
    {"Apps", "GetDeployment", "GET", "instances/{instance}/namespaces/{namespace}/deployments/{name}", "", "apps.v1alpha1.GetDeploymentRequest", "apps.v1alpha1.Deployment"},
    {"Apps", "GetDeploymentJSON", "GET", "instances/{instance}/namespaces/{namespace}/deployments/{name}/json", "", "apps.v1alpha1.GetDeploymentJSONRequest", "apps.v1alpha1.GetDeploymentJSONResponse"},
    {"Apps", "CreateDeployment", "POST", "instances/{instance}/namespaces/{namespace}/deployments", "*", "apps.v1alpha1.CreateDeploymentRequest", "apps.v1alpha1.CreateDeploymentResponse"},
    {"Apps", "PatchDeployment", "PATCH", "instances/{instance}/namespaces/{namespace}/deployments/{name}", "*", "apps.v1alpha1.PatchDeploymentRequest", "apps.v1alpha1.PatchDeploymentResponse"},
    {"Apps", "DeleteDeployment", "DELETE", "instances/{instance}/namespaces/{namespace}/deployments/{name}", "", "apps.v1alpha1.DeleteDeploymentRequest", "google.protobuf.Empty"},
    {"Apps", "PauseDeployment", "POST", "instances/{instance}/namespaces/{namespace}/deployments/{name=*}:pause", "", "apps.v1alpha1.PauseDeploymentRequest", "apps.v1alpha1.PauseDeploymentResponse"},
    {"Apps", "ResumeDeployment", "POST", "instances/{instance}/namespaces/{namespace}/deployments/{name=*}:resume", "", "apps.v1alpha1.ResumeDeploymentRequest", "apps.v1alpha1.ResumeDeploymentResponse"},
    {"Apps", "RestartDeployment", "POST", "instances/{instance}/namespaces/{namespace}/deployments/{name=*}:restart", "", "apps.v1alpha1.RestartDeploymentRequest", "apps.v1alpha1.RestartDeploymentResponse"},
    {"Apps", "ListMemberClusterDeployments", "GET", "instances/{instance}/member-clusters/{cluster}/namespaces/{namespace}/deployments", "", "apps.v1alpha1.ListMemberClusterDeploymentsRequest", "apps.v1alpha1.ListMemberClusterDeploymentsResponse"},
    {"Apps", "ListMemberClusterAllDeployments", "GET", "instances/{instance}/member-clusters/{cluster}/deployments", "", "apps.v1alpha1.ListMemberClusterDeploymentsRequest", "apps.v1alpha1.ListMemberClusterDeploymentsResponse"},
    {"Apps", "PromoteMemberClusterDeployment", "POST", "instances/{instance}/member-clusters/{cluster}/namespaces/{namespace}/deployments/{name=*}:promote", "", "apps.v1alpha1.PromoteMemberClusterDeploymentRequest", "google.protobuf.Empty"},
    {"Instance", "CreateInstance", "POST", "instances", "*", "instance.v1alpha1.CreateInstanceRequest", "instance.v1alpha1.Instance"},
    {"Instance", "GetInstance", "GET", "instances/{name}", "", "instance.v1alpha1.GetOrDeleteInstanceRequest", "instance.v1alpha1.Instance"},
    {"Instance", "GetInstanceJSON", "GET", "instances/{name}/json", "", "instance.v1alpha1.GetInstanceJSONRequest", "instance.v1alpha1.GetInstanceJSONResponse"},
    {"Instance", "DeleteInstance", "DELETE", "instances/{name}", "", "instance.v1alpha1.GetOrDeleteInstanceRequest", "google.protobuf.Empty"},
    {"Instance", "ListInstances", "GET", "instances", "", "instance.v1alpha1.ListInstanceRequest", "instance.v1alpha1.ListInstanceResponse"},
    {"Instance", "UpdateInstance", "PUT", "instances/{name}", "*", "instance.v1alpha1.UpdateInstanceRequest", "instance.v1alpha1.UpdateInstanceResponse"},
    {"Instance", "CreateInstanceAdminKubeConfig", "POST", "instances/{instance}/kubeconfig", "*", "instance.v1alpha1.CreateInstanceKubeConfigRequest", "instance.v1alpha1.CreateInstanceKubeConfigResponse"},
    {"CloudShell", "CreateCloudShell", "POST", "cloudshells", "*", "cloudshell.v1alpha1.CreateCloudShellRequest", "cloudshell.v1alpha1.CloudShell"},
    {"CloudShell", "GetCloudShell", "GET", "cloudshells/{name}", "", "cloudshell.v1alpha1.GetorDeleteCloudShellRequest", "cloudshell.v1alpha1.CloudShell"},
    {"CloudShell", "DeleteCloudShell", "DELETE", "cloudshells/{name}", "", "cloudshell.v1alpha1.GetorDeleteCloudShellRequest", "google.protobuf.Empty"},
    {"Lumarch", "QueryMetric", "GET", "instances/{instance}/metric", "", "lumarch.v1alpha1.PrometheusQueryRequest", "lumarch.v1alpha1.PrometheusQueryResult"},
    {"Lumarch", "QueryRangeMetric", "GET", "instances/{instance}/range-metric", "", "lumarch.v1alpha1.PrometheusQueryRangeRequest", "lumarch.v1alpha1.PrometheusQueryRangeResult"},
    {"Aggregation", "CreateAggregationResource", "POST", "instances/{instance}/namespaces/{namespace}/aggregationresource", "*", "aggregation.v1alpha1.CreateAggregationResourceRequest", "aggregation.v1alpha1.AggregationResource"},
    {"Workspace", "ListInstances", "GET", "workspace-management/instances", "", "workspace.v1alpha1.ListInstancesRequest", "workspace.v1alpha1.ListInstancesResponse"},
    {"Workspace", "BindInstances", "POST", "workspace-management/instances/-/actions", "*", "workspace.v1alpha1.BindInstancesAction", "workspace.v1alpha1.BindInstancesAction"},
    {"Workspace", "ListNamespaceInstances", "GET", "workspace-management/namespaces", "", "workspace.v1alpha1.ListNamespaceInstancesRequest", "workspace.v1alpha1.ListNamespaceInstancesResponse"},
    {"Workspace", "BindNamespaceInstances", "POST", "workspace-management/namespaces/-/actions", "*", "workspace.v1alpha1.BindNamespaceInstancesAction", "workspace.v1alpha1.BindNamespaceInstancesAction"},
    {"Workspace", "ListWorkspaces", "GET", "workspace-management/workspaces", "", "workspace.v1alpha1.ListWorkspacesRequest", "workspace.v1alpha1.ListWorkspacesResponse"},
  };
  return rows;
}

std::string FullType(const std::string& name) {
  // "core.v1alpha1.Secret" becomes "solvanta.io.api.core.v1alpha1.Secret", while
  // "google.protobuf.Empty" stays as it is. Starting rfind at 0 limits the match to the front.
  return name.rfind("google.", 0) == 0 ? name : "solvanta.io.api." + name;
}

std::pair<std::string, std::string> VerbAndPath(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: return {"GET", rule.get()};
    case google::api::HttpRule::kPost: return {"POST", rule.post()};
    case google::api::HttpRule::kPut: return {"PUT", rule.put()};
    // The accessor has a trailing underscore because delete is a C++ keyword.
    case google::api::HttpRule::kDelete: return {"DELETE", rule.delete_()};
    case google::api::HttpRule::kPatch: return {"PATCH", rule.patch()};
    // Covers a custom verb and a rule with no pattern. No row has "?", so such a rule fails the
    // comparison instead of passing unseen.
    default: return {"?", ""};
  }
}

TEST(Services, EveryMethodHasItsVerbPathBodyRequestAndResponse) {
  const pb::FileDescriptor* f = Pool()->FindFileByName(kServicesFile);
  ASSERT_NE(f, nullptr);
  // Methods are collected across the services into one list, in declaration order, to line up with
  // Methods().
  std::vector<const pb::MethodDescriptor*> methods;
  std::vector<std::string> services;
  for (int s = 0; s < f->service_count(); ++s) {
    services.push_back(f->service(s)->name());
    for (int m = 0; m < f->service(s)->method_count(); ++m) methods.push_back(f->service(s)->method(m));
  }
  EXPECT_EQ(services, (std::vector<std::string>{"Policy", "Cluster", "Core", "Apps", "Instance",
                                                "CloudShell", "Lumarch", "Aggregation", "Workspace"}));
  // The loop reads Methods()[i] for each method, so the lengths have to agree first.
  ASSERT_EQ(methods.size(), Methods().size());
  std::map<std::string, int> verbs;
  int bodies = 0, empties = 0;
  std::set<std::string> requests, types;
  for (size_t i = 0; i < methods.size(); ++i) {
    const MethodRow& row = Methods()[i];
    const pb::MethodDescriptor* m = methods[i];
    SCOPED_TRACE(std::string(row.service) + "." + row.method);
    EXPECT_EQ(m->service()->name(), row.service);
    EXPECT_EQ(m->name(), row.method);
    EXPECT_EQ(m->input_type()->full_name(), FullType(row.request));
    EXPECT_EQ(m->output_type()->full_name(), FullType(row.response));
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // GetExtension on a method without the option would give an empty rule, so its absence is
    // caught here first.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
    const auto [verb, path] = VerbAndPath(rule);
    EXPECT_EQ(verb, row.verb);
    EXPECT_EQ(path, std::string("/apis/solvanta.io/v1alpha1/") + row.path);
    EXPECT_EQ(rule.body(), row.body);
    // Empty means that the whole response message becomes the HTTP body.
    EXPECT_EQ(rule.response_body(), "");
    // One rule a method, which is why the route table has as many routes as there are methods.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    ++verbs[verb];
    if (!rule.body().empty()) ++bodies;
    // The pointer comparison holds for the standard message alone; another type called Empty would
    // not be counted.
    if (m->output_type() == pb::Empty::descriptor()) ++empties;
    requests.insert(m->input_type()->full_name());
    types.insert(m->input_type()->full_name());
    types.insert(m->output_type()->full_name());
  }
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 48}, {"POST", 19}, {"DELETE", 10}, {"PUT", 8},
                                               {"PATCH", 5}}));
  // All 8 PUT and 5 PATCH methods have a body, and 15 of the 19 POST methods; pause, resume,
  // restart and promote have none.
  EXPECT_EQ(bodies, 28);
  // The 10 DELETE methods, and JoinCluster, CreateWorkloadService and
  // PromoteMemberClusterDeployment.
  EXPECT_EQ(empties, 13);
  // 82 requests and 70 further responses, the standard empty message among them.
  EXPECT_EQ(requests.size(), 82u);
  // Types used on both sides count once, as the two bind actions do, which are their own
  // responses. The 82 requests for 90 methods come from sharing: ClusterRequest serves three
  // methods and six others serve two each.
  EXPECT_EQ(types.size(), 152u);
  // The full method names differ where a method name repeats.
  EXPECT_NE(Pool()->FindMethodByName("solvanta.io.api.v1alpha1.Instance.ListInstances"), nullptr);
  // Instance and Workspace both have a ListInstances, so a lookup needs the service in the name.
  EXPECT_NE(Pool()->FindMethodByName("solvanta.io.api.v1alpha1.Workspace.ListInstances"), nullptr);
}

TEST(Services, EmptyResponsesAreTheStandardEmptyMessage) {
  const pb::MethodDescriptor* m =
      Pool()->FindMethodByName("solvanta.io.api.v1alpha1.Apps.PromoteMemberClusterDeployment");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->output_type(), Pool()->FindMessageTypeByName("google.protobuf.Empty"));
  // The type's own file is the one under google/protobuf, although the services file's import list
  // names google/api/empty.proto. Code that looks for the message through that import path finds a
  // file without messages.
  EXPECT_EQ(m->output_type()->file()->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(m->output_type()->field_count(), 0);
}

}  // namespace
