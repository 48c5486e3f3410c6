// Descriptor census and wire quirks of the container-management schema files
// for autoscaling, jobs, cluster lifecycle, cloud shells, etcd backups,
// storage, networking, the cluster stream, access control, observability
// views, image registries and workspaces.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test/support/census.h"
#include "test/support/hex.h"
#include "platform/proto/proto.h"
#include "trevik.io/api/autoscaling/v1alpha1/custommetric.pb.h"
#include "trevik.io/api/autoscaling/v1alpha1/verticalpodautoscaler.pb.h"
#include "trevik.io/api/batch/v1alpha1/cronjob.pb.h"
#include "trevik.io/api/clusterlcm/v1alpha1/clusterlcm.pb.h"
#include "trevik.io/api/etcdbackuprestore/v1alpha1/etcdbackuprestore.pb.h"
#include "trevik.io/api/networking/v1alpha1/ingress.pb.h"
#include "trevik.io/api/networking/v1alpha1/metallb.pb.h"
#include "trevik.io/api/networking/v1alpha1/networkpolicy.pb.h"
#include "trevik.io/api/rbac/v1alpha1/common.pb.h"
#include "trevik.io/api/registry/v1alpha1/registry.pb.h"
#include "trevik.io/api/stream/v1alpha1/stream.pb.h"
#include "trevik.io/api/tamberin/v1alpha1/image.pb.h"

namespace {

namespace pb = google::protobuf;
using oskel::testing::Counts;
using oskel::testing::CountFile;
namespace autoscaling = trevik::io::api::autoscaling::v1alpha1;
namespace batch = trevik::io::api::batch::v1alpha1;
namespace clusterlcm = trevik::io::api::clusterlcm::v1alpha1;
namespace etcd = trevik::io::api::etcdbackuprestore::v1alpha1;
namespace networking = trevik::io::api::networking::v1alpha1;
namespace rbac = trevik::io::api::rbac::v1alpha1;
namespace registry = trevik::io::api::registry::v1alpha1;
namespace stream = trevik::io::api::stream::v1alpha1;
namespace tamberin = trevik::io::api::tamberin::v1alpha1;
using oskel::testing::Hex;
using oskel::testing::Imports;

// The generated pool holds the descriptors that compiled schema code registers, so a file whose
// header is not included above, such as the storage, cloudshell, lumarch and pravix ones, can
// still be looked up by name. A name the pool does not know gives null, which is why the lookups
// below are followed by an ASSERT_NE before the pointer is used.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Takes ints so that one list can mix tag bytes, lengths and character literals, and so that
// values of 0x80 and up need no cast at the call. Zero bytes are kept because the string grows one
// char at a time. Bytes({0x0a, 1, 'c'}) is field 1, length-delimited, one byte long, holding "c".
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Prints with the default options: lowerCamelCase names, enum values by name, and plain proto3
// fields at their default left out. The check is an EXPECT because ASSERT needs a function
// returning void; after a failure the caller's own comparison still runs on whatever was written.
std::string ToJson(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

// Files() joins this string into its rows on its first call, which happens inside a running test,
// so this global has been initialised by then.
const std::string kTypes = "trevik.io/api/types/";

// One expected row per schema file, filled by position, so the order of the members is the order
// of the columns. The two top_ counts cover direct children of the file; messages, map_entries and
// enums cover nested types as well. Map entries are not counted in messages: clusterlcm.proto has
// 43 top-level messages and one ordinary nested one, giving 44, with its 9 map entries counted
// apart.
struct FileCase {
  const char* path;
  const char* package;
  int top_messages;
  int top_enums;
  int messages;
  int map_entries;
  int enums;
  std::vector<std::string> imports;
};

// Built once and returned by reference, since two tests walk the same table. Reading a row:
// cronjob.proto has 14 top-level messages, no top-level enum, 15 messages in all because
// CronJobCondition is nested in CronJobStatus, no map entries, and one enum, the nested
// CronJobState. The imports must stand in the order the schema declares them.
const std::vector<FileCase>& Files() {
  static const std::vector<FileCase> files = {
      {"trevik.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto",
       "trevik.io.api.autoscaling.v1alpha1",
       28,
       3,
       28,
       0,
       5,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/autoscaling/v1alpha1/cronhorizontalpodautoscaler.proto",
       "trevik.io.api.autoscaling.v1alpha1",
       14,
       0,
       14,
       0,
       2,
       {kTypes + "objectmeta.proto", kTypes + "page.proto",
        "trevik.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto"}},
      {"trevik.io/api/autoscaling/v1alpha1/custommetric.proto",
       "trevik.io.api.autoscaling.v1alpha1",
       5,
       1,
       6,
       0,
       1,
       {kTypes + "page.proto"}},
      {"trevik.io/api/autoscaling/v1alpha1/verticalpodautoscaler.proto",
       "trevik.io.api.autoscaling.v1alpha1",
       19,
       3,
       19,
       0,
       5,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", kTypes + "types.proto",
        "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto"}},
      {"trevik.io/api/batch/v1alpha1/job.proto",
       "trevik.io.api.batch.v1alpha1",
       13,
       0,
       13,
       0,
       1,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/core/v1alpha1/pod.proto"}},
      {"trevik.io/api/batch/v1alpha1/cronjob.proto",
       "trevik.io.api.batch.v1alpha1",
       14,
       0,
       15,
       0,
       1,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/batch/v1alpha1/job.proto"}},
      {"trevik.io/api/clusterlcm/v1alpha1/clusterlcm.proto",
       "trevik.io.api.clusterlcm.v1alpha1",
       43,
       2,
       44,
       9,
       13,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/addon/v1alpha1/helmrelease.proto"}},
      {"trevik.io/api/cloudshell/v1alpha1/cloudshell.proto",
       "trevik.io.api.cloudshell.v1alpha1",
       5,
       0,
       5,
       0,
       1,
       {kTypes + "objectmeta.proto"}},
      {"trevik.io/api/etcdbackuprestore/v1alpha1/etcdbackuprestore.proto",
       "trevik.io.api.etcdbackuprestore.v1alpha1",
       29,
       0,
       29,
       0,
       4,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/storage/v1alpha1/storageclass.proto",
       "trevik.io.api.storage.v1alpha1",
       11,
       0,
       11,
       1,
       2,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/storage/v1alpha1/snapshot.proto",
       "trevik.io.api.storage.v1alpha1",
       15,
       0,
       15,
       0,
       0,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/core/v1alpha1/pod.proto"}},
      {"trevik.io/api/networking/v1alpha1/ingress.proto",
       "trevik.io.api.networking.v1alpha1",
       31,
       1,
       31,
       1,
       1,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/networking/v1alpha1/networkpolicy.proto",
       "trevik.io.api.networking.v1alpha1",
       19,
       0,
       19,
       0,
       1,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/networking/v1alpha1/ingress.proto"}},
      {"trevik.io/api/networking/v1alpha1/metallb.proto",
       "trevik.io.api.networking.v1alpha1",
       4,
       0,
       4,
       0,
       0,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/stream/v1alpha1/stream.proto",
       "trevik.io.api.stream.v1alpha1",
       2,
       1,
       2,
       0,
       1,
       {"trevik.io/api/clusters/v1alpha1/cluster.proto"}},
      {"trevik.io/api/rbac/v1alpha1/common.proto",
       "trevik.io.api.rbac.v1alpha1",
       14,
       0,
       14,
       2,
       0,
       {kTypes + "objectmeta.proto", kTypes + "page.proto"}},
      {"trevik.io/api/rbac/v1alpha1/rolebinding.proto",
       "trevik.io.api.rbac.v1alpha1",
       5,
       0,
       5,
       0,
       0,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/rbac/v1alpha1/common.proto"}},
      {"trevik.io/api/rbac/v1alpha1/clusterrolebinding.proto",
       "trevik.io.api.rbac.v1alpha1",
       5,
       0,
       5,
       0,
       0,
       {kTypes + "objectmeta.proto", kTypes + "page.proto", "trevik.io/api/rbac/v1alpha1/common.proto"}},
      {"trevik.io/api/lumarch/v1alpha1/metric.proto", "trevik.io.api.lumarch.v1alpha1", 16, 1, 16, 3, 1, {}},
      {"trevik.io/api/lumarch/v1alpha1/lumarch.proto",
       "trevik.io.api.lumarch.v1alpha1",
       10,
       0,
       11,
       5,
       0,
       {kTypes + "page.proto", "trevik.io/api/lumarch/v1alpha1/metric.proto"}},
      {"trevik.io/api/lumarch/v1alpha1/type.proto", "trevik.io.api.lumarch.v1alpha1", 0, 1, 0, 0, 1, {}},
      {"trevik.io/api/tamberin/v1alpha1/image.proto",
       "trevik.io.api.tamberin.v1alpha1",
       14,
       0,
       14,
       0,
       0,
       {kTypes + "page.proto"}},
      {"trevik.io/api/registry/v1alpha1/registry.proto", "trevik.io.api.registry.v1alpha1", 6, 0, 6, 0, 0, {}},
      {"trevik.io/api/pravix/v1alpha1/workspace.proto", "trevik.io.api.pravix.v1alpha1", 7, 0, 7, 0, 0, {}},
  };
  return files;
}

// Checks each schema file twice over: the direct children through the descriptor itself, then the
// totals through CountFile, which also reaches nested types. A type moved from top level into
// another message therefore changes the first count even where the total stays the same.
TEST(LifecycleSchema, FileCensus) {
  // Guards the table itself: a row lost in an edit would otherwise just make the loop shorter and
  // the test would still pass. Adding a schema file means adding a row and raising this number.
  ASSERT_EQ(Files().size(), 24u);
  for (const auto& c : Files()) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor* f = Pool()->FindFileByName(c.path);
    // A missing file ends the whole test here, so the rows after it go unchecked in that run. The
    // trace set above puts the path into the failure message.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    // The wire tests further down rest on proto3 rules: repeated enums are packed by default, enum
    // numbers outside the table are kept, and plain fields at their default are not written.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // Only types declared directly in the file count here. custommetric.proto shows the
    // difference: 5 top-level messages against 6 in total, the sixth being
    // CustomMetricValue.DescribedObject.
    EXPECT_EQ(f->message_type_count(), c.top_messages);
    EXPECT_EQ(f->enum_type_count(), c.top_enums);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    Counts n = CountFile(f);
    EXPECT_EQ(n.messages, c.messages);
    EXPECT_EQ(n.map_entries, c.map_entries);
    EXPECT_EQ(n.enums, c.enums);
    // Vectors are compared element by element, so a reordered import list fails as much as a
    // missing or an extra one.
    EXPECT_EQ(Imports(f), c.imports);
  }
}

// type.proto holds one enum and is imported by no file; it registers all the
// same. The lookups go by name only: no code here names its generated types.
TEST(LifecycleSchema, FileNothingImportsIsRegistered) {
  const pb::FileDescriptor* f = Pool()->FindFileByName("trevik.io/api/lumarch/v1alpha1/type.proto");
  ASSERT_NE(f, nullptr);
  // With no imports of its own and, by the loop below, no importer in the table, nothing but its
  // own registration can bring this file into the pool.
  EXPECT_EQ(f->dependency_count(), 0);
  const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName("trevik.io.api.lumarch.v1alpha1.NodeMetric");
  ASSERT_NE(e, nullptr);
  // A pool keeps a single descriptor object per file, so comparing pointers is enough to tell that
  // the enum belongs to this file. The loop below relies on the same property.
  EXPECT_EQ(e->file(), f);
  // Looks at the direct imports of the table's files. The file's own row is walked too and adds
  // nothing, having no dependencies.
  for (const auto& c : Files()) {
    const pb::FileDescriptor* other = Pool()->FindFileByName(c.path);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < other->dependency_count(); ++i) {
      EXPECT_NE(other->dependency(i), f) << c.path;
    }
  }
}

// Pins the position of each top-level message, because position is what the index paths and the
// type list below are made of. SSHInfo stands sixteenth here, hence path {15} and slot 13 + 15 in
// the type list. A message inserted anywhere but at the end shifts the index of each one after it.
TEST(LifecycleSchema, ClusterLifecycleDeclarationOrder) {
  const std::vector<std::string> order = {"CreateClusterRequest",
                                          "GetClusterSettingsRequest",
                                          "ClusterSettings",
                                          "AddonInfo",
                                          "UpgradeClusterRequest",
                                          "KubesprayArgs",
                                          "DNSConfig",
                                          "GetClusterlcmOpsRequest",
                                          "GetClusterlcmOpsJSONRequest",
                                          "GetClusterlcmOpsJSONResponse",
                                          "ListClusterlcmOpsRequest",
                                          "ListClusterlcmOpsResponse",
                                          "DeleteParloxClusterOpsRequest",
                                          "NodeConfig",
                                          "NodeInfo",
                                          "SSHInfo",
                                          "NTPConfig",
                                          "NetworkConfig",
                                          "CommonNetworkConfig",
                                          "CiliumConfig",
                                          "CalicoConfig",
                                          "CalicoAutoDetectionMethod",
                                          "FlannelConfig",
                                          "KubeOvnConfig",
                                          "ResetClusterRequest",
                                          "RemoveNodeRequest",
                                          "BatchAddNodeRequest",
                                          "ClusterlcmResponse",
                                          "ClusterlcmOps",
                                          "ClusterlcmOpsSpec",
                                          "JobRef",
                                          "ClusterlcmOpsStatus",
                                          "ListAvailableVersionsRequest",
                                          "ListAvailableVersionsResponse",
                                          "YumRepoInfo",
                                          "DockerRepoInfo",
                                          "CheckClusterRequest",
                                          "CheckClusterResponse",
                                          "CheckNodeRequest",
                                          "PreCheckClusterRequest",
                                          "GetPreCheckClusterInfoRequest",
                                          "GetPreCheckClusterInfoResponse",
                                          "PreCheckNodeInfo"};
  // Starts from a generated type rather than a path, which reaches the same file descriptor
  // without a lookup that could return null.
  const pb::FileDescriptor* f = clusterlcm::CreateClusterRequest::descriptor()->file();
  std::vector<std::string> got;
  for (int i = 0; i < f->message_type_count(); ++i) got.push_back(f->message_type(i)->name());
  EXPECT_EQ(got, order);
  // Enums are numbered apart from messages, so ActionType is index 0 although CreateClusterRequest
  // is message 0 as well.
  EXPECT_EQ(f->enum_type(0)->name(), "ActionType");
  EXPECT_EQ(f->enum_type(1)->name(), "Phase");

  // The nine map entries, and no other nested message but PreferredVersion.
  std::set<std::string> entries;
  // Looks one level deep. The ordinary nested message is checked in place by its full name, while
  // the map entries are gathered and compared as a whole after the loop.
  for (int i = 0; i < f->message_type_count(); ++i) {
    const pb::Descriptor* d = f->message_type(i);
    for (int j = 0; j < d->nested_type_count(); ++j) {
      const pb::Descriptor* n = d->nested_type(j);
      // protoc turns a map field into a repeated nested message carrying this option, named after
      // the field in camel case with "Entry" added: labels becomes LabelsEntry. The option tells
      // such a message from one that the schema declares itself.
      if (n->options().map_entry())
        entries.insert(d->name() + "." + n->name());
      else
        EXPECT_EQ(n->full_name(), "trevik.io.api.clusterlcm.v1alpha1.ListAvailableVersionsResponse.PreferredVersion");
    }
  }
  // A set makes this comparison independent of declaration order; the order of the nested types is
  // checked by position in the type list test.
  EXPECT_EQ(entries, (std::set<std::string>{"CreateClusterRequest.LabelsEntry", "CreateClusterRequest.AnnotationsEntry",
                                            "ClusterSettings.LabelsEntry", "ClusterSettings.AnnotationsEntry",
                                            "KubesprayArgs.ParamsEntry", "KubesprayArgs.SysctlParamsEntry",
                                            "CiliumConfig.ExtraVarsEntry", "GetPreCheckClusterInfoResponse.NodesEntry",
                                            "PreCheckNodeInfo.OsTypeEntry"}));
  // Map entries are not types of their own in the registry.
  EXPECT_NE(Pool()->FindMessageTypeByName("trevik.io.api.clusterlcm.v1alpha1.SSHInfo"), nullptr);
}

// Index paths of the legacy descriptor accessor, by full name.
TEST(LifecycleSchema, IndexPaths) {
  // The first number of a path is the index of the top-level type in its file, and a second one is
  // the index within that parent. Messages and enums are counted separately, which is why
  // CronJobState and CronJobCondition both have {2, 0}: the first enum and the first nested
  // message of message 2.
  struct Case {
    const char* name;
    bool is_enum;
    std::vector<int> path;
  };
  // The first table leaves this prefix out of its names; the second spans several packages and
  // spells its names in full. The autoscaling rows come from several files of one package, and the
  // indexes start again in each file, so MetricSourceType, MetricResourceKind and UpdateMode are
  // each enum 0.
  const std::string as = "trevik.io.api.autoscaling.v1alpha1.";
  const std::vector<Case> cases = {
      {"HorizontalPodAutoscaler", false, {0}},
      {"MetricTarget", false, {7}},
      {"HorizontalPodAutoscalerStatus", false, {18}},
      {"HorizontalPodAutoscalerStatus.Phase", true, {18, 0}},
      {"ListHorizontalPodAutoscalersRequest.Kind", true, {19, 0}},
      {"MetricSourceType", true, {0}},
      {"ResourceName", true, {2}},
      {"CronHPAJob", false, {2}},
      {"CronHPACondition.JobState", true, {4, 0}},
      {"ListCronHorizontalPodAutoscalersRequest.Kind", true, {5, 0}},
      {"CustomMetricValue", false, {4}},
      {"CustomMetricValue.DescribedObject", false, {4, 0}},
      {"MetricResourceKind", true, {0}},
      {"ContainerResourcePolicy", false, {4}},
      {"ContainerResourcePolicy.ContainerScalingMode", true, {4, 0}},
      {"VerticalPodAutoscalerCondition", false, {9}},
      {"ListVerticalPodAutoscalersRequest.Kind", true, {10, 0}},
      {"UpdateMode", true, {0}},
      {"ContainerControlledValues", true, {1}},
      {"VerticalPodAutoscalerConditionType", true, {2}},
  };
  const std::vector<Case> others = {
      {"trevik.io.api.batch.v1alpha1.CronJobStatus.CronJobState", true, {2, 0}},
      {"trevik.io.api.batch.v1alpha1.CronJobStatus.CronJobCondition", false, {2, 0}},
      {"trevik.io.api.batch.v1alpha1.JobStatus.JobState", true, {2, 0}},
      {"trevik.io.api.clusterlcm.v1alpha1.ActionType", true, {0}},
      {"trevik.io.api.clusterlcm.v1alpha1.Phase", true, {1}},
      {"trevik.io.api.clusterlcm.v1alpha1.CreateClusterRequest", false, {0}},
      {"trevik.io.api.clusterlcm.v1alpha1.SSHInfo", false, {15}},
      {"trevik.io.api.clusterlcm.v1alpha1.PreCheckNodeInfo", false, {42}},
      {"trevik.io.api.clusterlcm.v1alpha1.ListAvailableVersionsResponse.PreferredVersion", false, {33, 0}},
      {"trevik.io.api.clusterlcm.v1alpha1.KubesprayArgs.Runtime", true, {5, 0}},
      {"trevik.io.api.clusterlcm.v1alpha1.ListClusterlcmOpsRequest.Action", true, {10, 0}},
      {"trevik.io.api.clusterlcm.v1alpha1.KubeOvnConfig.NetworkType", true, {23, 0}},
      {"trevik.io.api.cloudshell.v1alpha1.GetorDeleteCloudShellRequest", false, {4}},
      {"trevik.io.api.cloudshell.v1alpha1.CreateCloudShellRequest.Type", true, {3, 0}},
      {"trevik.io.api.networking.v1alpha1.Ingress", false, {0}},
      {"trevik.io.api.networking.v1alpha1.IngressClassSummary", false, {30}},
      {"trevik.io.api.networking.v1alpha1.Protocol", true, {0}},
      {"trevik.io.api.networking.v1alpha1.NetworkPolicy", false, {0}},
      {"trevik.io.api.networking.v1alpha1.DeleteNetworkPolicyRequest", false, {18}},
      {"trevik.io.api.networking.v1alpha1.NetworkPolicySpec.PolicyType", true, {1, 0}},
      {"trevik.io.api.networking.v1alpha1.ListMetallbIPPoolResponse", false, {3}},
      {"trevik.io.api.stream.v1alpha1.ClusterStreamResponse", false, {1}},
      {"trevik.io.api.lumarch.v1alpha1.BatchQueryRangeResult", false, {15}},
      {"trevik.io.api.lumarch.v1alpha1.requestStatus", true, {0}},
      {"trevik.io.api.lumarch.v1alpha1.GetPodContainerLogResponse.Data", false, {1, 0}},
      {"trevik.io.api.lumarch.v1alpha1.PublicMetricResponse", false, {9}},
      {"trevik.io.api.lumarch.v1alpha1.NodeMetric", true, {0}},
      {"trevik.io.api.tamberin.v1alpha1.DetectTamberinResponse", false, {13}},
      {"trevik.io.api.registry.v1alpha1.ListImageTagsResponse", false, {5}},
      {"trevik.io.api.pravix.v1alpha1.UnbindResourceFromWorkspaceResponse", false, {6}},
  };
  // ASSERT inside a lambda returns from the lambda only. A type that is not found ends its own
  // check, and the loops below go on to the next row. The lambda returns nothing, as ASSERT
  // requires.
  auto check = [](const std::string& name, bool is_enum, const std::vector<int>& path) {
    SCOPED_TRACE(name);
    // The pool looks up messages and enums through separate calls, and asking for an enum as a
    // message gives null, so each row has to state which kind it names.
    if (is_enum) {
      const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(name);
      ASSERT_NE(e, nullptr);
      // For HorizontalPodAutoscalerStatus.Phase the expected {18, 0} reads as message 18 of its
      // file, then the first enum inside it.
      EXPECT_EQ(oskel::proto::IndexPath(e), path);
    } else {
      const pb::Descriptor* d = Pool()->FindMessageTypeByName(name);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(oskel::proto::IndexPath(d), path);
    }
  };
  for (const auto& c : cases) check(as + c.name, c.is_enum, c.path);
  for (const auto& c : others) check(c.name, c.is_enum, c.path);
}

// The legacy accessor's compressed copy: made once per file, the same bytes
// for every type of the file, decompressing to the file's descriptor with
// its JSON names.
TEST(LifecycleSchema, CompressedDescriptorIsSharedAndExact) {
  // One message and one enum of the same file, so that the comparison below covers both kinds of
  // type.
  auto a = oskel::proto::DescribeMessage(clusterlcm::SSHInfo::descriptor());
  auto b = oskel::proto::DescribeEnum(clusterlcm::NetworkConfig::CNI_descriptor());
  // Compares addresses, not contents: two separate but equal copies would fail. This holds only
  // while compressed refers to storage shared by the file rather than being a member held by
  // value.
  EXPECT_EQ(&a.compressed, &b.compressed);
  EXPECT_EQ(a.path, std::vector<int>{15});
  // NetworkConfig is message 17 in the declaration order checked above, and CNI is its first
  // nested enum.
  EXPECT_EQ(b.path, (std::vector<int>{17, 0}));
  pb::FileDescriptorProto proto;
  // CopyTo leaves the JSON names out, so a second call adds them. The order matters:
  // CopyJsonNameTo fills in the fields of a proto that already has the file's structure and
  // refuses one of a different shape, such as an empty one.
  clusterlcm::SSHInfo::descriptor()->file()->CopyTo(&proto);
  clusterlcm::SSHInfo::descriptor()->file()->CopyJsonNameTo(&proto);
  pb::FileDescriptorProto round;
  ASSERT_TRUE(round.ParseFromString(oskel::proto::Gunzip(a.compressed)));
  // Comparing the text forms makes a mismatch readable in the test output, where two serialized
  // strings would show only bytes.
  EXPECT_EQ(round.DebugString(), proto.DebugString());
}

TEST(LifecycleSchema, EnumTables) {
  // A size of 0 means that the number of entries is not checked, as for CalicoTunnel and
  // BackendType. The samples are (number, name) pairs looked up in both directions, and an empty
  // list leaves just the size check.
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::pair<int, std::string>> samples;
  };
  // Names are written exactly as the schema has them, including ROlE_UNSPECIFIED with a lowercase
  // l and RECLAIM_AOLICY_UNSPECIFIED. They are the text that JSON carries, so a tidied spelling
  // here would no longer match.
  const std::vector<Case> cases = {
      {"trevik.io.api.autoscaling.v1alpha1.MetricSourceType", 5, {{0, "METRICS_SOURCE_TYPE_UNSPECIFIED"}}},
      {"trevik.io.api.autoscaling.v1alpha1.MetricTargetType",
       4,
       {{0, "MetricTargetType_UNSPECIFIED"}, {3, "AverageValue"}}},
      {"trevik.io.api.autoscaling.v1alpha1.ResourceName", 3, {{1, "cpu"}, {2, "memory"}}},
      {"trevik.io.api.autoscaling.v1alpha1.UpdateMode", 5, {{1, "Off"}, {4, "Auto"}}},
      {"trevik.io.api.autoscaling.v1alpha1.ContainerResourcePolicy.ContainerScalingMode", 3, {{1, "Auto"}, {2, "Off"}}},
      {"trevik.io.api.autoscaling.v1alpha1.ListVerticalPodAutoscalersRequest.Kind", 8, {{4, "ReplicaSet"}}},
      {"trevik.io.api.autoscaling.v1alpha1.ListHorizontalPodAutoscalersRequest.Kind", 4, {{3, "ReplicaSet"}}},
      {"trevik.io.api.autoscaling.v1alpha1.CronHPACondition.JobState", 4, {{1, "Succeed"}}},
      {"trevik.io.api.autoscaling.v1alpha1.VerticalPodAutoscalerConditionType", 7, {}},
      {"trevik.io.api.batch.v1alpha1.JobStatus.JobState", 6, {{1, "Waiting"}, {4, "Deleting"}}},
      {"trevik.io.api.batch.v1alpha1.CronJobStatus.CronJobState",
       5,
       {{0, "CRONJOB_STATE_UNSPECIFIED"}, {1, "Waiting"}, {4, "Deleting"}}},
      {"trevik.io.api.clusterlcm.v1alpha1.NetworkConfig.CNI", 6, {{5, "none"}}},
      {"trevik.io.api.clusterlcm.v1alpha1.Phase", 5, {{0, "STATUS_UNSPECIFIED"}}},
      {"trevik.io.api.clusterlcm.v1alpha1.NodeInfo.Role", 3, {{0, "ROlE_UNSPECIFIED"}, {1, "Worker"}}},
      {"trevik.io.api.clusterlcm.v1alpha1.CalicoConfig.CalicoTunnel", 0, {{3, "VXLAN"}}},
      {"trevik.io.api.clusterlcm.v1alpha1.FlannelConfig.BackendType", 0, {{1, "VXLAN"}}},
      {"trevik.io.api.cloudshell.v1alpha1.CreateCloudShellRequest.Type", 6, {{1, "bash"}}},
      {"trevik.io.api.etcdbackuprestore.v1alpha1.SnapshotterConfig.GarbageCollectingPolicy",
       3,
       {{0, "ETCD_BACKUP_TYPE_UNSPECIFIED"}, {2, "LimitBased"}}},
      {"trevik.io.api.storage.v1alpha1.StorageClass.ReclaimPolicy",
       3,
       {{0, "RECLAIM_AOLICY_UNSPECIFIED"}, {2, "Retain"}}},
      {"trevik.io.api.networking.v1alpha1.Protocol", 4, {{0, "PROTOCOL_UNSPECIFIED"}}},
      {"trevik.io.api.networking.v1alpha1.NetworkPolicySpec.PolicyType", 3, {{1, "Ingress"}, {2, "Egress"}}},
      {"trevik.io.api.stream.v1alpha1.Message", 4, {{0, "MESSAGE_UNSPECIFIED"}}},
      {"trevik.io.api.lumarch.v1alpha1.requestStatus", 3, {{0, "STATUS_UNSPECIFIED"}}},
      {"trevik.io.api.lumarch.v1alpha1.NodeMetric", 31, {{0, "NODE_METRIC_UNSPECIFIED"}, {603, "node_load15"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    // The two tables are inverse views of one enum, number to name and name to number. Requiring
    // the same size of both also shows that no two names share a number, since an alias would
    // leave fewer numbers than names.
    auto names = oskel::proto::EnumNameTable(e);
    auto values = oskel::proto::EnumValueTable(e);
    // The size checks come before the sample lookups because the subscript operator of a map adds
    // an absent key. A missing sample then shows up as an empty name or a zero, not as a crash.
    if (c.size != 0) {
      EXPECT_EQ(names.size(), c.size);
      EXPECT_EQ(values.size(), c.size);
    }
    for (const auto& [number, name] : c.samples) {
      EXPECT_EQ(names[number], name);
      EXPECT_EQ(values[name], number);
    }
  }
}

// Each group of metrics has its own block of a hundred, starting at 1 within the block. The test
// builds the expected sequence from the group sizes and compares it with the declared one, so it
// catches a number out of order as well as one missing.
TEST(LifecycleSchema, NodeMetricNumbering) {
  const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName("trevik.io.api.lumarch.v1alpha1.NodeMetric");
  ASSERT_NE(e, nullptr);
  const std::vector<std::pair<std::string, int>> groups = {{"cpu", 3},   {"memory", 4}, {"net", 3},
                                                           {"disk", 11}, {"pod", 6},    {"load", 3}};
  std::vector<int> want = {0};
  // The block is the group's position plus one. "disk" is at g = 3 with 11 values, which gives 401
  // to 411; "load" is at g = 5 with 3, which gives 601 to 603. With the leading 0 that makes 1 + 3
  // + 4 + 3 + 11 + 6 + 3 = 31 numbers, the size the enum table test expects.
  for (size_t g = 0; g < groups.size(); ++g) {
    for (int i = 1; i <= groups[g].second; ++i) want.push_back(static_cast<int>(g + 1) * 100 + i);
  }
  std::vector<int> got;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    got.push_back(v->number());
    // Zero belongs to no block: 0 / 100 - 1 would be -1, which is no index into groups. Its number
    // has already been recorded, so the final comparison still covers it.
    if (v->number() == 0) continue;
    // Reverses the numbering: 603 / 100 - 1 is 5 in integer division, which selects "load".
    const std::string& word = groups[v->number() / 100 - 1].first;
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means
    // that the name starts with the prefix.
    EXPECT_EQ(v->name().rfind("node_" + word, 0), 0u) << v->name();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(e->FindValueByName("node_load15")->number(), 603);
  // 104 and 412 are the first numbers past the end of their blocks, cpu ending at 103 and disk at
  // 411. They prove that the blocks are not padded.
  EXPECT_EQ(e->FindValueByNumber(104), nullptr);
  EXPECT_EQ(e->FindValueByNumber(412), nullptr);
  // A number without a name is rendered as its decimal digits, not as an empty string.
  EXPECT_EQ(oskel::proto::EnumText(e, 104), "104");
}

// Field numbers and names as the wire has them: gaps, misspellings, capital
// letters and the JSON names protoc derives from them.
TEST(LifecycleSchema, FieldQuirks) {
  // A number of 0, which no protobuf field can have, marks a row that checks just the existence
  // and the JSON name of the field.
  struct Case {
    const char* message;
    const char* field;
    int number;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"autoscaling.v1alpha1.ContainerResourcePolicy", "controlle_values", 6, "controlleValues"},
      {"autoscaling.v1alpha1.ContainerResourcePolicy", "controlled_resources", 5, "controlledResources"},
      {"clusterlcm.v1alpha1.JobRef", "namesapce", 1, "namesapce"},
      {"clusterlcm.v1alpha1.CreateClusterRequest", "qmv_cluster_name", 1, "qmvClusterName"},
      {"clusterlcm.v1alpha1.ClusterlcmResponse", "qmv_cluster_name", 2, "qmvClusterName"},
      {"clusterlcm.v1alpha1.CommonNetworkConfig", "podIPv4CIDR", 0, "podIPv4CIDR"},
      {"clusterlcm.v1alpha1.KubeOvnConfig", "default_vlan_id", 0, "defaultVlanId"},
      {"networking.v1alpha1.MetallbIPPoolSpec", "auto_Assign", 2, "autoAssign"},
      {"networking.v1alpha1.MetallbIPPoolSpec", "avoid_BuggyIPs", 3, "avoidBuggyIPs"},
      {"networking.v1alpha1.ListIngressesRequest", "label_selector", 11, "labelSelector"},
      {"networking.v1alpha1.ListIngressesRequest", "fuzzy_name", 13, "fuzzyName"},
      {"networking.v1alpha1.ListClusterIngressesRequest", "label_selector", 7, "labelSelector"},
      {"networking.v1alpha1.ListNetworkPoliciesRequest", "label_selector", 11, "labelSelector"},
      {"networking.v1alpha1.ListNetworkPoliciesRequest", "field_selector", 12, "fieldSelector"},
      {"networking.v1alpha1.NetworkPolicySpec", "policy_types", 4, "policyTypes"},
      {"rbac.v1alpha1.RoleRef", "APIGroup", 1, "APIGroup"},
      {"rbac.v1alpha1.Subject", "APIGroup", 2, "APIGroup"},
      {"batch.v1alpha1.Job", "executionTimestamp", 0, "executionTimestamp"},
      {"batch.v1alpha1.CronJobsJob", "execute_timestamp", 4, "executeTimestamp"},
      {"lumarch.v1alpha1.GetPodContainerLogResponse.Data", "timeStamp", 0, "timeStamp"},
      {"lumarch.v1alpha1.BatchQueryRequest", "queryList", 0, "queryList"},
      {"lumarch.v1alpha1.BatchQueryRequest", "matchLabels", 0, "matchLabels"},
      {"lumarch.v1alpha1.PrometheusQueryRequest", "query", 3, "query"},
      {"lumarch.v1alpha1.MatchLabel", "extraLabel", 3, "extraLabel"},
      {"tamberin.v1alpha1.ListRegistriesRequest", "public", 6, "public"},
      {"tamberin.v1alpha1.ListProjectsRequest", "public", 4, "public"},
      {"tamberin.v1alpha1.ListArtifactsRequest", "public", 8, "public"},
      {"registry.v1alpha1.ListImageTagsResponse", "data", 3, "data"},
      {"storage.v1alpha1.ListStorageClassesRequest", "reclaim_policy", 0, "reclaimPolicy"},
      {"pravix.v1alpha1.BindResourceToWorkspaceRequest", "workspace_alias", 2, "workspaceAlias"},
  };
  for (const auto& c : cases) {
    const std::string full = std::string("trevik.io.api.") + c.message;
    SCOPED_TRACE(full + "." + c.field);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(full);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Rows with number 0 skip this comparison but still go through both JSON name checks below.
    if (c.number != 0) {
      EXPECT_EQ(f->number(), c.number);
    }
    // The JSON name is checked against the literal in the row and then against the naming rule
    // worked out anew. The rule drops each underscore and capitalises the letter after it, leaving
    // other letters alone: avoid_BuggyIPs becomes avoidBuggyIPs, podIPv4CIDR stays as it is, and
    // APIGroup keeps its leading capital.
    EXPECT_EQ(f->json_name(), c.json);
    EXPECT_EQ(f->json_name(), oskel::testing::LowerCamel(f->name()));
  }
  // The misspellings are the only names: no corrected twin exists.
  EXPECT_EQ(clusterlcm::JobRef::descriptor()->FindFieldByName("namespace"), nullptr);
  EXPECT_EQ(autoscaling::ContainerResourcePolicy::descriptor()->FindFieldByName("controlled_values"), nullptr);
}

// The numbers each message uses, gaps included (no message reserves any).
TEST(LifecycleSchema, FieldNumberGaps) {
  // Numbers are listed in declaration order. An empty list stands for a message without fields,
  // and {3} for one whose sole field does not start at 1.
  struct Case {
    const char* message;
    std::vector<int> numbers;
  };
  // Numbers are scoped to their message. PreferredVersion uses 4, 5 and 6, exactly the ones its
  // parent ListAvailableVersionsResponse skips, yet in the parent those three remain undeclared;
  // the round-trip test below relies on that for number 4.
  const std::vector<Case> cases = {
      {"networking.v1alpha1.ListIngressesRequest", {1, 2, 3, 4, 5, 6, 7, 11, 12, 13}},
      {"networking.v1alpha1.ListClusterIngressesRequest", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"networking.v1alpha1.ListNetworkPoliciesRequest", {1, 2, 3, 4, 5, 6, 7, 11, 12}},
      {"networking.v1alpha1.ListClusterNetworkPoliciesRequest", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"networking.v1alpha1.ListMetallbIPPoolRequest", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"networking.v1alpha1.PortStatus", {1, 2, 3}},
      {"batch.v1alpha1.CronJobsJob", {1, 3, 4, 5, 6, 7}},
      {"clusterlcm.v1alpha1.KubesprayArgs", {3, 4, 5, 6, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"clusterlcm.v1alpha1.SSHInfo", {1, 3, 4, 5}},
      {"clusterlcm.v1alpha1.ListClusterlcmOpsRequest", {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}},
      {"clusterlcm.v1alpha1.ListAvailableVersionsResponse", {1, 2, 3, 7, 8, 9, 10}},
      {"clusterlcm.v1alpha1.ListAvailableVersionsResponse.PreferredVersion", {4, 5, 6}},
      {"etcdbackuprestore.v1alpha1.EtcdBackupStrategyConfig", {4, 5, 6}},
      {"etcdbackuprestore.v1alpha1.S3Config", {1, 2, 3, 4, 5, 7, 8}},
      {"storage.v1alpha1.StorageClass", {1, 2, 4, 5, 6, 7, 8}},
      {"storage.v1alpha1.UpdateStorageClassRequest", {1, 3, 4}},
      {"storage.v1alpha1.DeleteStorageClassRequest", {1, 3}},
      {"storage.v1alpha1.CreateVolumeSnapshotRequest", {1, 2, 4}},
      {"rbac.v1alpha1.ListUsersRequest", {1, 2, 5}},
      {"rbac.v1alpha1.ListGroupsRequest", {1, 2, 5}},
      {"registry.v1alpha1.ListImageTagsResponse", {3}},
      {"tamberin.v1alpha1.DetectTamberinRequest", {}},
      {"pravix.v1alpha1.ListWorkspacesRequest", {}},
  };
  for (const auto& c : cases) {
    const std::string full = std::string("trevik.io.api.") + c.message;
    SCOPED_TRACE(full);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(full);
    ASSERT_NE(d, nullptr);
    std::vector<int> numbers;
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    // Compares the sequence as declared, without sorting, so moving a field within its message
    // fails too even though the wire format would not change.
    EXPECT_EQ(numbers, c.numbers);
    // Since the gaps are not reserved, protoc would accept a new field on one of these numbers.
    // This table is what makes such an addition visible, and bytes already written under that
    // number would then be read as the new field.
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
}

// A repeated enum of a proto3 file is packed, and the unpacked form decodes
// to the same list.
TEST(LifecycleWire, PackedRepeatedEnums) {
  autoscaling::ContainerResourcePolicy p;
  p.add_controlled_resources(autoscaling::cpu);
  p.add_controlled_resources(autoscaling::memory);
  p.add_controlled_resources(autoscaling::cpu);
  // 0x2a is field 5 with wire type 2 (5 * 8 + 2 = 42), 03 is the payload length, and 01 02 01 are
  // cpu, memory, cpu. Order and duplicates are kept, as the JSON check repeats.
  EXPECT_EQ(Hex(p.SerializeAsString()), "2a 03 01 02 01");
  EXPECT_EQ(ToJson(p), R"({"controlledResources":["cpu","memory","cpu"]})");
  autoscaling::ContainerResourcePolicy unpacked;
  // 0x28 is the same field 5 with wire type 0, so here each value carries its own tag. A parser
  // has to take both forms; serializing again yields the packed one, which makes the two byte
  // strings equal.
  ASSERT_TRUE(unpacked.ParseFromString(Bytes({0x28, 1, 0x28, 2, 0x28, 1})));
  EXPECT_EQ(unpacked.SerializeAsString(), p.SerializeAsString());

  networking::NetworkPolicySpec spec;
  spec.add_policy_types(networking::NetworkPolicySpec::Ingress);
  spec.add_policy_types(networking::NetworkPolicySpec::Egress);
  // 7 is no declared PolicyType, so it needs the cast. Proto3 enums are open: the number is stored
  // in the list like the others instead of being moved to the unknown fields, and it keeps its
  // third place after a round trip.
  spec.add_policy_types(static_cast<networking::NetworkPolicySpec::PolicyType>(7));
  EXPECT_EQ(Hex(spec.SerializeAsString()), "22 03 01 02 07");
  networking::NetworkPolicySpec back;
  ASSERT_TRUE(back.ParseFromString(spec.SerializeAsString()));
  ASSERT_EQ(back.policy_types_size(), 3);
  EXPECT_EQ(back.policy_types(2), 7);
}

// The three oneofs: members, their numbers, and set/clear/last-wins.
TEST(LifecycleWire, Oneofs) {
  // Members are field numbers in declaration order. The oneof name is matched with its exact case,
  // since the generated accessors derive from it, as in Cni_config_case().
  struct Case {
    const pb::Descriptor* d;
    const char* oneof;
    std::vector<int> members;
  };
  const std::vector<Case> cases = {
      {clusterlcm::SSHInfo::descriptor(), "pass_data", {3, 4}},
      {clusterlcm::NetworkConfig::descriptor(), "Cni_config", {2, 3, 4, 5}},
      {etcd::SnapStoreConfig::descriptor(), "ConnectionConfig", {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d->full_name());
    // The count leaves out the synthetic oneofs that protoc makes for proto3 optional fields. Real
    // ones are placed before synthetic ones, so with a count of 1 the oneof at index 0 is the
    // declared one.
    ASSERT_EQ(c.d->real_oneof_decl_count(), 1);
    const pb::OneofDescriptor* o = c.d->oneof_decl(0);
    EXPECT_EQ(o->name(), c.oneof);
    std::vector<int> members;
    for (int i = 0; i < o->field_count(); ++i) members.push_back(o->field(i)->number());
    EXPECT_EQ(members, c.members);
  }

  clusterlcm::SSHInfo ssh;
  // Inside a oneof even an empty string counts as set and is written: 1a is field 3 with wire type
  // 2, and 00 its length. A plain proto3 string field would leave no bytes at all.
  ssh.set_pass("");
  EXPECT_EQ(ssh.pass_data_case(), clusterlcm::SSHInfo::kPass);
  EXPECT_EQ(Hex(ssh.SerializeAsString()), "1a 00");
  // Choosing another member clears the first, so pass() goes back to its default, the empty
  // string, and pass_data_case() is what tells an unset password from an empty one.
  ssh.set_secret_name("keys");
  EXPECT_EQ(ssh.pass_data_case(), clusterlcm::SSHInfo::kSecretName);
  EXPECT_EQ(ssh.pass(), "");
  clusterlcm::SSHInfo both;
  // The input carries field 4 (0x22) before field 3 (0x1a). The later one on the wire wins,
  // whatever its number, so the result is the password "p" and the secret name is gone.
  ASSERT_TRUE(both.ParseFromString(Bytes({0x22, 1, 'k', 0x1a, 1, 'p'})));
  EXPECT_EQ(both.pass_data_case(), clusterlcm::SSHInfo::kPass);
  EXPECT_EQ(both.pass(), "p");

  clusterlcm::NetworkConfig net;
  // The cni enum and the Cni_config oneof are separate fields and the schema does not tie them
  // together: calico can travel with a Cilium configuration. Code that reads this message cannot
  // infer one from the other.
  net.set_cni(clusterlcm::NetworkConfig::calico);
  // Calling the mutable accessor is enough to select the member. The configuration stays empty,
  // yet its presence survives the round trip below.
  net.mutable_cilium_config();
  clusterlcm::NetworkConfig net2;
  ASSERT_TRUE(net2.ParseFromString(net.SerializeAsString()));
  EXPECT_EQ(net2.cni(), clusterlcm::NetworkConfig::calico);
  EXPECT_EQ(net2.Cni_config_case(), clusterlcm::NetworkConfig::kCiliumConfig);
  // Selecting the Kube-OVN member discards the Cilium one together with its contents.
  net2.mutable_kube_ovn_config();
  EXPECT_FALSE(net2.has_cilium_config());

  etcd::SnapStoreConfig store;
  store.mutable_s3_config();
  // An empty message member still produces a tag and a zero length: 22 is field 4. Once temp_dir
  // is set, the output is 2a 00, field 5, with no trace of field 4.
  EXPECT_EQ(Hex(store.SerializeAsString()), "22 00");
  store.set_temp_dir("");
  EXPECT_EQ(Hex(store.SerializeAsString()), "2a 00");
  EXPECT_FALSE(store.has_s3_config());
  EXPECT_EQ(store.ConnectionConfig_case(), etcd::SnapStoreConfig::kTempDir);
}

// Numbers a message leaves free are kept as unrecognised fields and written
// back unchanged (after the declared fields, as the encoder orders them).
TEST(LifecycleWire, UndeclaredNumbersRoundTrip) {
  // m points at a message declared below in the test body, so its parsed state can still be
  // inspected after the loop. Each unknown part uses numbers that the field number table above
  // shows as gaps.
  struct Case {
    pb::Message* m;
    std::string known;
    std::string unknown;
  };
  networking::ListIngressesRequest ingresses;
  networking::ListNetworkPoliciesRequest policies;
  batch::CronJobsJob job;
  clusterlcm::KubesprayArgs args;
  clusterlcm::ListAvailableVersionsResponse versions;
  registry::ListImageTagsResponse tags;
  etcd::S3Config s3;
  // A tag byte is the field number times 8 plus the wire type. In the first row 0x0a and 0x5a are
  // fields 1 and 11, both declared, while 0x40 is field 8 as a varint and 0x4a field 9 as a
  // length-delimited value, neither of them declared.
  const std::vector<Case> cases = {
      {&ingresses, Bytes({0x0a, 1, 'c', 0x5a, 1, 'l'}), Bytes({0x40, 5, 0x4a, 1, 'x'})},  // 8, 9
      {&policies, Bytes({0x62, 1, 'f'}), Bytes({0x52, 1, 'y'})},                          // 10
      {&job, Bytes({0x20, 9}), Bytes({0x12, 2, 'o', 'k'})},                               // 2
      {&args, "", Bytes({0x08, 1, 0x12, 1, 'z', 0x60, 3})},                               // 1, 2, 12
      {&versions, "", Bytes({0x22, 1, 'v'})},                 // 4 is not the preferred version
      {&tags, Bytes({0x1a, 1, 't'}), Bytes({0x0a, 1, 'a'})},  // 1
      {&s3, "", Bytes({0x32, 1, 's'})},                       // 6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    // The unknown bytes are fed in first so that the expected output, with the known ones in
    // front, proves the reordering. Within each part the bytes come back in the order given.
    ASSERT_TRUE(c.m->ParseFromString(c.unknown + c.known));
    // Shows that the bytes were really kept as unknown fields. If one of these numbers were given
    // a field of a matching type, the round trip alone could still succeed.
    EXPECT_GT(c.m->GetReflection()->GetUnknownFields(*c.m).field_count(), 0);
    EXPECT_EQ(Hex(c.m->SerializeAsString()), Hex(c.known + c.unknown));
  }
  // The declared fields hold their own values, and none of the undeclared ones has slipped into
  // them: name() stays empty although field 9 carried an "x".
  EXPECT_EQ(ingresses.cluster(), "c");
  EXPECT_EQ(ingresses.label_selector(), "l");
  EXPECT_EQ(ingresses.name(), "");
  // Field 4 is declared in the nested PreferredVersion, not in the response itself, so at the
  // outer level it is an unknown number and sets no preferred version.
  EXPECT_FALSE(versions.has_preferred_version());
  EXPECT_EQ(tags.data_size(), 1);
}

// JSON takes the wire names exactly, odd spellings and cases included.
TEST(LifecycleWire, JsonUsesTheWireNames) {
  // The ok flag states whether parsing should succeed; the content is not compared here. Rows that
  // should fail matter as much as the others, because they show that near-miss spellings are
  // refused.
  struct Case {
    pb::Message* m;
    const char* json;
    bool ok;
  };
  clusterlcm::NodeInfo node;
  clusterlcm::JobRef ref;
  networking::MetallbIPPoolSpec pool;
  autoscaling::ContainerResourcePolicy policy;
  etcd::SnapshotterConfig snap;
  // The default parser accepts a field under its JSON name or its declared name, and one object
  // may mix the two, as the pool row does. A field name it does not know is an error, and enum
  // names are case-sensitive, so "Controller" passes and "controller" fails.
  const std::vector<Case> cases = {
      {&node, R"({"role":"ROlE_UNSPECIFIED"})", true},
      {&node, R"({"role":"Controller"})", true},
      {&node, R"({"role":"ROLE_UNSPECIFIED"})", false},
      {&node, R"({"role":"controller"})", false},
      {&ref, R"({"namesapce":"ops"})", true},
      {&ref, R"({"namespace":"ops"})", false},
      {&pool, R"({"autoAssign":true,"avoid_BuggyIPs":true})", true},
      {&policy, R"({"controlleValues":"RequestsOnly"})", true},
      {&policy, R"({"controlle_values":"RequestsOnly"})", true},
      {&policy, R"({"controlledValues":"RequestsOnly"})", false},
      {&snap, R"({"garbageCollectionPolicy":"ETCD_BACKUP_TYPE_UNSPECIFIED"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Several rows share one message, so each starts from an empty one and depends on nothing an
    // earlier row left behind.
    c.m->Clear();
    EXPECT_EQ(pb::util::JsonStringToMessage(c.json, c.m).ok(), c.ok);
  }
  // The loop has already parsed values into this message, so it is emptied before the printing
  // checks.
  pool.Clear();
  pool.set_auto_assign(true);
  // C++ accessors are lowercased, so avoid_BuggyIPs is reached as avoid_buggyips. The declared
  // case survives in the descriptor and comes out in the text format below, while JSON uses the
  // camel case form.
  pool.set_avoid_buggyips(true);
  EXPECT_EQ(ToJson(pool), R"({"autoAssign":true,"avoidBuggyIPs":true})");
  EXPECT_EQ(pool.ShortDebugString(), "auto_Assign: true avoid_BuggyIPs: true");

  clusterlcm::ClusterlcmOpsStatus status;
  status.set_start_time(1700000000123);
  // JSON prints 64-bit integers as strings, because many readers hold numbers as doubles, which
  // are exact only up to 2^53. The quoting follows the type of the field: this value would fit in
  // a double and is quoted all the same.
  EXPECT_EQ(ToJson(status), R"({"startTime":"1700000000123"})");

  // A field named after a C++ keyword keeps its name on the wire.
  tamberin::ListRegistriesRequest registries;
  // The trailing underscore exists in the C++ accessor alone. JSON shows plain "public", and on
  // the wire only the number counts: 0x30 is field 6 as a varint.
  registries.set_public_(true);
  EXPECT_EQ(ToJson(registries), R"({"public":true})");
  EXPECT_EQ(Hex(registries.SerializeAsString()), "30 01");

  // An enum number outside its table travels and prints as the number.
  stream::ClusterStreamResponse change;
  // Field 1 is set to 9, while the Message enum declares 4 values. JSON has no name to print and
  // falls back to the bare number, and the binary form is written back as it came.
  ASSERT_TRUE(change.ParseFromString(Bytes({0x08, 9})));
  EXPECT_EQ(change.message(), 9);
  EXPECT_EQ(ToJson(change), R"({"message":9})");
  EXPECT_EQ(Hex(change.SerializeAsString()), "08 09");
  EXPECT_FALSE(change.has_cluster());
}

// Maps whose values are messages: a missing value or key still makes an entry.
TEST(LifecycleWire, MessageMapsTolerateMissingKeyOrValue) {
  clusterlcm::GetPreCheckClusterInfoResponse info;
  // nodes (1): {key "n1"}, then {value {}} without key.
  ASSERT_TRUE(info.ParseFromString(Bytes({0x0a, 4, 0x0a, 2, 'n', '1', 0x0a, 2, 0x12, 0})));
  ASSERT_EQ(info.nodes_size(), 2);
  EXPECT_EQ(info.nodes().count("n1"), 1u);
  EXPECT_EQ(info.nodes().count(""), 1u);

  rbac::ListAllUserRoleSummaryResponse summary;
  // The same entry, key "u" without a value, is sent twice. A map keeps one entry per key, a later
  // one replacing an earlier one, so a single item is left.
  ASSERT_TRUE(summary.ParseFromString(Bytes({0x0a, 3, 0x0a, 1, 'u', 0x0a, 3, 0x0a, 1, 'u'})));
  EXPECT_EQ(summary.items_size(), 1);
}

// The flattened order of a file's types (top-level ones first, then the
// nested ones of each message in visit order), the type list built from it
// with the other files' types in the order of first reference, and each
// message- or enum-typed field's position in that list.
struct TypeList {
  // Holds full names. Since enums come first, a top-level message sits at the number of enums plus
  // its index in the file.
  std::vector<std::string> names;  // enums, messages, then other files' types
  // In field order, message by message. Scalar fields add no element, so a position in this vector
  // is not a field number or a field index.
  std::vector<int> field_refs;
};

// Records the parent before its children and goes all the way down into one child before the next.
// The pointers belong to the descriptor pool and are merely collected here. Map entry messages are
// visited like the others.
void VisitMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) VisitMessages(d->nested_type(i), out);
}

// Works in three steps whose order fixes the numbers: list the file's own enums and messages, join
// them with enums in front, then resolve the fields. The resolving step must come last, because it
// appends types from other files, and they have to land behind all of the file's own types.
TypeList BuildTypeList(const pb::FileDescriptor* f) {
  std::vector<const pb::Descriptor*> visit;
  for (int i = 0; i < f->message_type_count(); ++i) VisitMessages(f->message_type(i), &visit);
  std::vector<const pb::EnumDescriptor*> enums;
  std::vector<const pb::Descriptor*> messages;
  for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) messages.push_back(f->message_type(i));
  // Each visited message adds just its direct children. Deeper ones are still covered, because
  // each nested message is itself in visit, and each type is added once, by its parent. Nested
  // types thus follow all the top-level ones instead of standing beside their parent.
  for (const auto* d : visit) {
    for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) messages.push_back(d->nested_type(i));
  }
  TypeList list;
  for (const auto* e : enums) list.names.push_back(e->full_name());
  for (const auto* d : messages) list.names.push_back(d->full_name());
  // Walks messages in list order, not in visit order, so nested messages have their fields
  // resolved after those of all top-level ones. This decides the order in which foreign types are
  // first met.
  for (const auto* d : messages) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* field = d->field(i);
      std::string type;
      // A map field is message-typed too and refers to its entry message; the value type is then
      // referenced by the fields of that entry.
      if (field->message_type() != nullptr)
        type = field->message_type()->full_name();
      else if (field->enum_type() != nullptr)
        type = field->enum_type()->full_name();
      else
        continue;
      auto it = std::find(list.names.begin(), list.names.end(), type);
      // A type not yet listed must come from another file and is appended at its first use; later
      // uses find it there. The iterator is taken from insert because growing the vector may
      // invalidate the old one.
      if (it == list.names.end()) it = list.names.insert(list.names.end(), type);
      list.field_refs.push_back(static_cast<int>(it - list.names.begin()));
    }
  }
  return list;
}

TEST(LifecycleSchema, ClusterLifecycleTypeList) {
  const TypeList list = BuildTypeList(clusterlcm::SSHInfo::descriptor()->file());
  // 13 enums, 43 top-level messages and 10 nested ones make 66 own types; 5 types from other files
  // bring the total to 71.
  ASSERT_EQ(list.names.size(), 71u);
  EXPECT_EQ(list.names[15 + 13], "trevik.io.api.clusterlcm.v1alpha1.SSHInfo");
  // The nested messages begin at 13 + 43 = 56, with the first entry of the first message. In
  // parent order PreferredVersion is the eighth of the ten nested ones, so it has offset 50, and
  // OsTypeEntry, the last, has 52.
  EXPECT_EQ(list.names[13 + 43], "trevik.io.api.clusterlcm.v1alpha1.CreateClusterRequest.LabelsEntry");
  EXPECT_EQ(list.names[13 + 50], "trevik.io.api.clusterlcm.v1alpha1.ListAvailableVersionsResponse.PreferredVersion");
  EXPECT_EQ(list.names[13 + 52], "trevik.io.api.clusterlcm.v1alpha1.PreCheckNodeInfo.OsTypeEntry");
  // Foreign types start at 66 and stand in the order in which the fields first refer to them, not
  // in the order of the imports.
  EXPECT_EQ(std::vector<std::string>(list.names.begin() + 66, list.names.end()),
            (std::vector<std::string>{"trevik.io.api.addon.v1alpha1.CreateHelmReleaseRequest",
                                      "trevik.io.api.types.SortBy", "trevik.io.api.types.SortDir",
                                      "trevik.io.api.types.Pagination", "trevik.io.api.types.ObjectMeta"}));
  ASSERT_EQ(list.field_refs.size(), 59u);
  // The first four references point to the LabelsEntry and AnnotationsEntry of
  // CreateClusterRequest (56 and 57), then KubesprayArgs (13 + 5 = 18) and AddonInfo (13 + 3 =
  // 16).
  EXPECT_EQ(std::vector<int>(list.field_refs.begin(), list.field_refs.begin() + 4), (std::vector<int>{56, 57, 18, 16}));
  // 55 is 13 + 42, the slot of PreCheckNodeInfo, the last top-level message.
  EXPECT_EQ(list.field_refs.back(), 55);
  std::vector<std::string> enums;
  for (int i = 0; i < 13; ++i)
    enums.push_back(list.names[i].substr(std::string("trevik.io.api.clusterlcm.v1alpha1.").size()));
  // The two top-level enums lead. The nested ones follow by the position of their parent message,
  // from KubesprayArgs at 5 to KubeOvnConfig at 23, and CalicoConfig contributes two in a row.
  EXPECT_EQ(enums, (std::vector<std::string>{
                       "ActionType", "Phase", "KubesprayArgs.Runtime", "ListClusterlcmOpsRequest.Action",
                       "NodeInfo.Role", "SSHInfo.Type", "NetworkConfig.CNI", "CommonNetworkConfig.KubeProxyMode",
                       "CalicoConfig.CalicoTunnel", "CalicoConfig.CalicoIptablesBackendType",
                       "CalicoAutoDetectionMethod.Type", "FlannelConfig.BackendType", "KubeOvnConfig.NetworkType"}));

  const TypeList shell = BuildTypeList(Pool()->FindFileByName("trevik.io/api/cloudshell/v1alpha1/cloudshell.proto"));
  ASSERT_EQ(shell.names.size(), 7u);
  EXPECT_EQ(shell.names[6], "trevik.io.api.types.ObjectMeta");
  // One enum and five messages fill slots 0 to 5, so the foreign ObjectMeta gets 6. It is the
  // first type referred to and still has the highest number, because own types are listed before
  // any field is resolved. The 0 is the nested enum Type of CreateCloudShellRequest.
  EXPECT_EQ(shell.field_refs, (std::vector<int>{6, 2, 3, 0, 1}));

  const TypeList cron = BuildTypeList(Pool()->FindFileByName("trevik.io/api/batch/v1alpha1/cronjob.proto"));
  // One enum and 14 top-level messages come first, so slot 15 is the first nested message.
  EXPECT_EQ(cron.names[1 + 14], "trevik.io.api.batch.v1alpha1.CronJobStatus.CronJobCondition");
}

}  // namespace
