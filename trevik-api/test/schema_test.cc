// Descriptor census of the container-management schema files: paths,
// packages, declaration counts and order, the numbers, types and JSON names
// of the fields the collector uses, enum values, and wire forms.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test/support/census.h"
#include "test/support/hex.h"
#include "trevik-api/v1alpha1/aliases.h"

namespace {

namespace pb = google::protobuf;
namespace types = trevik::api::types;
namespace core = trevik::api::core;
namespace clusters = trevik::api::clusters;
namespace apiextensions = trevik::api::apiextensions;
using oskel::testing::Counts;
using oskel::testing::CountFile;
using oskel::testing::Hex;
using oskel::testing::Imports;
using oskel::testing::SerializedSize;

// The generated pool holds the descriptors of the .proto files compiled into this test binary. A
// lookup by name gives nullptr for a file or message that is not linked in, so the tests assert on
// the result before they use it.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// One expected row per schema file. The top_ counts cover declarations directly in the file, while
// messages and enums also take in nested ones. For pod.proto that is 73 top-level messages and 74
// in all, and no top-level enum but 4 nested ones.
struct FileCase {
  const char* path;
  const char* package;
  // Go's option form: the import path, then a semicolon and the package name, so
  // "trevik.io/api/types;types" is imported by that path and used as types.
  const char* go_package;
  // Compared with message_type_count(), which does not descend into nested messages. The last
  // valid top-level index is therefore this number minus one, which DeclarationOrder relies on for
  // its last-message rows.
  int top_messages;
  int top_enums;
  // Nested messages are included, but the entry types that protobuf creates for map fields are
  // not. objectmeta.proto shows the split: 8 messages here, with its 4 map entries in the next
  // column.
  int messages;
  // Protobuf turns a map field into a repeated field of a generated nested message with a key and
  // a value. This column counts those generated types, so adding a map field to a schema raises it
  // by one.
  int map_entries;
  // Top-level and nested enums together: namespace.proto has 3 top-level enums and 4 in all, the
  // fourth being Scope inside ListClusterNamespaceSummaryResponse.
  int enums;
  // Compared as a vector, so order matters as well as content. Reordering the import lines of a
  // schema file means reordering them here too.
  std::vector<std::string> imports;
  size_t serialized;  // 0 where not pinned
};

// Table-driven: a row names a file by its pool path, and the loop below compares the descriptor
// with the row. The columns must agree with ChapterTotals, which sums the same 28 files; changing
// a message, map or enum in one schema means updating its row here and the totals there.
TEST(TrevikSchema, FileCensus) {
  const std::vector<FileCase> cases = {
      {"trevik.io/api/types/objectmeta.proto", "trevik.io.api.types", "trevik.io/api/types;types", 8, 1, 8,
       4, 1, {}, 1870},
      {"trevik.io/api/types/page.proto", "trevik.io.api.types", "trevik.io/api/types;types", 1, 2, 1, 0, 2,
       {}, 348},
      {"trevik.io/api/types/types.proto", "trevik.io.api.types", "trevik.io/api/types;types", 0, 1, 0, 0, 1,
       {}, 178},
      {"trevik.io/api/core/v1alpha1/namespace.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 24, 3, 24, 1, 4,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"}, 0},
      {"trevik.io/api/core/v1alpha1/node.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 31, 2, 32, 4, 3,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto",
        "trevik.io/api/types/types.proto", "trevik.io/api/core/v1alpha1/pod.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/pod.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 73, 0, 74, 0, 4,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"}, 0},
      {"trevik.io/api/clustersetting/v1alpha1/clustersetting.proto", "trevik.io.api.clustersetting.v1alpha1",
       "trevik.io/api/clustersetting/v1alpha1;v1alpha1", 11, 1, 11, 0, 1,
       {"trevik.io/api/core/v1alpha1/pod.proto"}, 2235},
      {"trevik.io/api/clusters/v1alpha1/cluster.proto", "trevik.io.api.clusters.v1alpha1",
       "trevik.io/api/clusters/v1alpha1;v1alpha1", 25, 3, 25, 8, 3,
       {"google/protobuf/wrappers.proto", "trevik.io/api/clustersetting/v1alpha1/clustersetting.proto",
        "trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       6783},
      {"trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.proto",
       "trevik.io.api.apiextensions.v1alpha1", "trevik.io/api/apiextensions/v1alpha1;v1alpha1", 43, 0, 43, 1,
       2, {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"}, 0},
      {"trevik.io/api/core/v1alpha1/configmap.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 15, 0, 15, 3, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/event.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 9, 1, 9, 0, 2,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/limitrange.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 15, 0, 15, 5, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/persistentvolume.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 14, 3, 14, 1, 4,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/core/v1alpha1/event.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/persistentvolumeclaim.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 28, 0, 28, 4, 2,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/core/v1alpha1/persistentvolume.proto", "trevik.io/api/core/v1alpha1/pod.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/resourcequota.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 13, 0, 13, 3, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/secret.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 15, 0, 15, 3, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/service.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 23, 1, 23, 2, 2,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/core/v1alpha1/event.proto"},
       0},
      {"trevik.io/api/core/v1alpha1/serviceaccount.proto", "trevik.io.api.core.v1alpha1",
       "trevik.io/api/core/v1alpha1;v1alpha1", 9, 0, 9, 0, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/addon/v1alpha1/helmchart.proto", "trevik.io.api.addon.v1alpha1",
       "trevik.io/api/addon/v1alpha1;v1alpha1", 13, 1, 14, 2, 1,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/addon/v1alpha1/helmoperation.proto", "trevik.io.api.addon.v1alpha1",
       "trevik.io/api/addon/v1alpha1;v1alpha1", 10, 0, 10, 2, 1,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/addon/v1alpha1/helmrelease.proto", "trevik.io.api.addon.v1alpha1",
       "trevik.io/api/addon/v1alpha1;v1alpha1", 32, 2, 32, 4, 2,
       {"google/protobuf/wrappers.proto", "trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/addon/v1alpha1/helmchart.proto"},
       0},
      {"trevik.io/api/addon/v1alpha1/helmrepo.proto", "trevik.io.api.addon.v1alpha1",
       "trevik.io/api/addon/v1alpha1;v1alpha1", 12, 2, 13, 6, 2,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/controllerrevision.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 3, 0, 3, 0, 1,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/apps/v1alpha1/deployment.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/daemonset.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 16, 0, 16, 0, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/apps/v1alpha1/controllerrevision.proto", "trevik.io/api/core/v1alpha1/pod.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/deployment.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 22, 0, 22, 0, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/types/page.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/replicaset.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 14, 0, 14, 0, 1,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/core/v1alpha1/pod.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/request.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 16, 1, 16, 0, 1,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/core/v1alpha1/event.proto", "trevik.io/api/core/v1alpha1/persistentvolumeclaim.proto", "trevik.io/api/core/v1alpha1/service.proto", "trevik.io/api/apps/v1alpha1/replicaset.proto"},
       0},
      {"trevik.io/api/apps/v1alpha1/statefulset.proto", "trevik.io.api.apps.v1alpha1",
       "trevik.io/api/apps/v1alpha1;v1alpha1", 22, 0, 22, 0, 0,
       {"trevik.io/api/types/objectmeta.proto", "trevik.io/api/types/page.proto", "trevik.io/api/apps/v1alpha1/controllerrevision.proto", "trevik.io/api/core/v1alpha1/pod.proto", "trevik.io/api/core/v1alpha1/persistentvolumeclaim.proto"},
       0},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so without the trace a failure would not tell which
    // file it belongs to.
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor* f = Pool()->FindFileByName(c.path);
    // A fatal assertion returns from the test body. One missing file therefore ends the whole
    // census, and the rows after it are not checked in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    // Proto3 semantics underlie the later tests: plain scalar fields holding zero are not
    // serialized, and enum fields accept numbers that have no name.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->options().go_package(), c.go_package);
    EXPECT_EQ(f->message_type_count(), c.top_messages);
    EXPECT_EQ(f->enum_type_count(), c.top_enums);
    // These files carry messages and enums alone. The services whose methods the route tests look
    // up are declared in a separate file, trevik.proto.
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    // One walk supplies the three nested-inclusive columns. The two top_ checks above read the
    // descriptor directly, so a message moved from the top level into another message changes
    // top_messages but leaves messages as it was.
    Counts n = CountFile(f);
    EXPECT_EQ(n.messages, c.messages);
    EXPECT_EQ(n.map_entries, c.map_entries);
    EXPECT_EQ(n.enums, c.enums);
    EXPECT_EQ(Imports(f), c.imports);
    if (c.serialized != 0) {
      EXPECT_EQ(SerializedSize(f), c.serialized);
    }
  }
}

// The chapter's 28 files together: messages, map entries (one per map field),
// enums and declared fields of the messages other than map entries.
TEST(TrevikSchema, ChapterTotals) {
  // Paths are relative to "trevik.io/api/", which the loop adds in front. The order has no effect,
  // since the files are only summed.
  const std::vector<std::string> files = {
      "types/objectmeta.proto",
      "types/page.proto",
      "types/types.proto",
      "core/v1alpha1/configmap.proto",
      "core/v1alpha1/event.proto",
      "core/v1alpha1/limitrange.proto",
      "core/v1alpha1/namespace.proto",
      "core/v1alpha1/node.proto",
      "core/v1alpha1/persistentvolume.proto",
      "core/v1alpha1/persistentvolumeclaim.proto",
      "core/v1alpha1/pod.proto",
      "core/v1alpha1/resourcequota.proto",
      "core/v1alpha1/secret.proto",
      "core/v1alpha1/service.proto",
      "core/v1alpha1/serviceaccount.proto",
      "clustersetting/v1alpha1/clustersetting.proto",
      "clusters/v1alpha1/cluster.proto",
      "apiextensions/v1alpha1/custom_resource_definition.proto",
      "addon/v1alpha1/helmchart.proto",
      "addon/v1alpha1/helmoperation.proto",
      "addon/v1alpha1/helmrelease.proto",
      "addon/v1alpha1/helmrepo.proto",
      "apps/v1alpha1/controllerrevision.proto",
      "apps/v1alpha1/daemonset.proto",
      "apps/v1alpha1/deployment.proto",
      "apps/v1alpha1/replicaset.proto",
      "apps/v1alpha1/request.proto",
      "apps/v1alpha1/statefulset.proto",
  };
  Counts total;
  // A second count of maps, taken from the fields rather than from the generated entry types, so
  // the two can be checked against each other at the end.
  int map_fields = 0;
  for (const auto& name : files) {
    const pb::FileDescriptor* f = Pool()->FindFileByName("trevik.io/api/" + name);
    // There is no trace in this loop, so the file name is attached to the assertion itself. The
    // check also has to come first because CountFile and the walk below both use f.
    ASSERT_NE(f, nullptr) << name;
    total += CountFile(f);
    // Depth-first walk over the file's messages with an explicit stack. It is seeded with the
    // top-level messages, and popping one pushes its nested types, so a map field at any depth is
    // reached. The visiting order does not matter for a sum.
    std::vector<const pb::Descriptor*> stack;
    for (int i = 0; i < f->message_type_count(); ++i) stack.push_back(f->message_type(i));
    while (!stack.empty()) {
      const pb::Descriptor* d = stack.back();
      stack.pop_back();
      // The nested types include the generated map entries, so these are visited as well. They add
      // nothing: an entry has just a key and a value field, and a map value cannot itself be a
      // map.
      for (int i = 0; i < d->field_count(); ++i) map_fields += d->field(i)->is_map() ? 1 : 0;
      for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
    }
  }
  // The first figure is the sum of the messages column in FileCensus: 8 + 1 + 0 + 24 + 32 + 74 and
  // so on up to 521. The map entry and enum totals, 53 and 40, are the sums of their columns in
  // the same way.
  EXPECT_EQ(total.messages, 521);
  EXPECT_EQ(total.map_entries, 53);
  // Must equal the map entry total above, because a map field generates exactly one entry type. A
  // mismatch would mean that the two walks disagree about what they visit.
  EXPECT_EQ(map_fields, 53);
  EXPECT_EQ(total.enums, 40);
  EXPECT_EQ(total.fields, 1967);
}

// Declaration order fixes index paths: check the first, last and a few
// positions the other files cite.
TEST(TrevikSchema, DeclarationOrder) {
  // The index is the zero-based position among the file's top-level messages; nested messages do
  // not shift it.
  struct Case {
    const char* file;
    int index;
    const char* name;
  };
  // Inserting a message in the middle of a schema file moves those behind it and breaks their rows
  // here, while one appended at the end shows up in FileCensus instead. The highest index of a
  // file is its top-level count minus one: 72 for pod.proto with 73 messages, 42 for
  // custom_resource_definition.proto with 43.
  const std::vector<Case> cases = {
      {"trevik.io/api/types/objectmeta.proto", 0, "OwnerReference"},
      {"trevik.io/api/types/objectmeta.proto", 1, "ObjectMeta"},
      {"trevik.io/api/types/objectmeta.proto", 7, "Condition"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 0, "PodTemplateSpec"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 2, "PodStatus"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 9, "Running"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 19, "Container"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 44, "Volume"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 53, "Handler"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 66, "PodAntiAffinity"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 69, "ListPodsRequest"},
      {"trevik.io/api/core/v1alpha1/pod.proto", 72, "ListPodsResponse"},
      {"trevik.io/api/core/v1alpha1/node.proto", 10, "ListNodesRequest"},
      {"trevik.io/api/core/v1alpha1/node.proto", 30, "UnbindNodeToNamespaceResponse"},
      {"trevik.io/api/core/v1alpha1/namespace.proto", 6, "ListClusterNamespacesRequest"},
      {"trevik.io/api/core/v1alpha1/namespace.proto", 9, "ListClusterNamespaceSummaryResponse"},
      {"trevik.io/api/core/v1alpha1/namespace.proto", 23, "DisableNamespacePodSecurityRequest"},
      {"trevik.io/api/clusters/v1alpha1/cluster.proto", 0, "ListClustersRequest"},
      {"trevik.io/api/clusters/v1alpha1/cluster.proto", 17, "Cluster"},
      {"trevik.io/api/clusters/v1alpha1/cluster.proto", 18, "ListClusterSummaryResponse"},
      {"trevik.io/api/clusters/v1alpha1/cluster.proto", 24, "GetClusterAdminKubeConfigResponse"},
      {"trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.proto", 5, "Version"},
      {"trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.proto", 6,
       "ListCustomResourceDefinitionsRequest"},
      {"trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.proto", 18, "CustomResource"},
      {"trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.proto", 42, "CreateResourceResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    const pb::FileDescriptor* f = Pool()->FindFileByName(c.file);
    ASSERT_NE(f, nullptr);
    // message_type() needs an index in range and does not report a bad one as a test failure, so
    // the bound is asserted before the access below.
    ASSERT_LT(c.index, f->message_type_count());
    EXPECT_EQ(f->message_type(c.index)->name(), c.name);
  }
  const auto* f = Pool()->FindFileByName("trevik.io/api/core/v1alpha1/namespace.proto");
  ASSERT_NE(f, nullptr);
  // These three are the top-level enums of namespace.proto, matching the top_enums value of 3 in
  // its FileCensus row. Enum indexes are counted apart from message indexes.
  EXPECT_EQ(f->enum_type(0)->name(), "NamespacePhase");
  EXPECT_EQ(f->enum_type(1)->name(), "Level");
  EXPECT_EQ(f->enum_type(2)->name(), "Mode");
  // Nested types sit where the other files expect them.
  EXPECT_EQ(core::PodStatus::OwnedBy::descriptor()->index(), 0);
  // Comparing pointers is enough here: a pool holds one descriptor object per type, so equal
  // pointers mean the same type.
  EXPECT_EQ(core::PodStatus::OwnedBy::descriptor()->containing_type(), core::PodStatus::descriptor());
  // For a nested enum, index() counts within the enclosing message and not within the file. Kind
  // is thus the first enum inside OwnedBy.
  EXPECT_EQ(core::PodStatus::OwnedBy::Kind_descriptor()->index(), 0);
  EXPECT_EQ(core::ListPodsRequest::Kind_descriptor()->containing_type(), core::ListPodsRequest::descriptor());
  // This is the one nested message of node.proto, which is why its census row has 31 top-level
  // messages but 32 in all.
  EXPECT_EQ(core::NodeStatus::Status::descriptor()->containing_type(), core::NodeStatus::descriptor());
  // Scope is nested, so its position depends on the enclosing message. The 9 is the same index
  // that the table above gives ListClusterNamespaceSummaryResponse.
  EXPECT_EQ(core::ListClusterNamespaceSummaryResponse::Scope_descriptor()->containing_type()->index(), 9);
}

// The fields the collector sets and reads: number, name, kind, label and,
// for messages and enums, the type's full name.
TEST(TrevikSchema, FieldsTheCollectorUses) {
  using FD = pb::FieldDescriptor;
  // One expected field. Number and type together fix the bytes on the wire, the name fixes lookups
  // and JSON, and a change to either side breaks callers that were built against the old schema.
  struct Case {
    const char* message;
    const char* field;
    int number;
    FD::Type type;
    // Also true for a map: descriptors present it as a repeated message field, as in the
    // ObjectMeta labels row, whose type is the generated LabelsEntry.
    bool repeated;
    // Empty for scalar fields, where neither comparison in the loop runs. A message or enum row
    // must give the full name, with the enclosing message for nested types, as in PodStatus.Phase.
    const char* type_name;  // message or enum types
  };
  // Equal names do not imply equal numbers, so a row cannot be copied from a similar message.
  // page_size is 3 in ListNodesRequest, 4 in ListPodsRequest and 6 in
  // ListClusterNamespacesRequest; metadata is 1 in Node but 3 in Pod.
  const std::vector<Case> cases = {
      {"trevik.io.api.clusters.v1alpha1.ListClustersRequest", "page_size", 3, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.clusters.v1alpha1.ListClustersResponse", "items", 1, FD::TYPE_MESSAGE, true,
       "trevik.io.api.clusters.v1alpha1.Cluster"},
      {"trevik.io.api.clusters.v1alpha1.Cluster", "metadata", 1, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.ObjectMeta"},
      {"trevik.io.api.clusters.v1alpha1.Cluster", "spec", 2, FD::TYPE_MESSAGE, false,
       "trevik.io.api.clusters.v1alpha1.ClusterSpec"},
      {"trevik.io.api.clusters.v1alpha1.Cluster", "status", 3, FD::TYPE_MESSAGE, false,
       "trevik.io.api.clusters.v1alpha1.ClusterStatus"},
      {"trevik.io.api.clusters.v1alpha1.ClusterSpec", "provider", 1, FD::TYPE_ENUM, false,
       "trevik.io.api.clusters.v1alpha1.ClusterProvider"},
      {"trevik.io.api.clusters.v1alpha1.ClusterStatus", "phase", 6, FD::TYPE_ENUM, false,
       "trevik.io.api.clusters.v1alpha1.ClusterPhase"},
      {"trevik.io.api.clusters.v1alpha1.ClusterStatus", "node_summary", 11, FD::TYPE_MESSAGE, false,
       "trevik.io.api.clusters.v1alpha1.ResourceSummary"},
      {"trevik.io.api.clusters.v1alpha1.ClusterStatus", "pod_summary", 12, FD::TYPE_MESSAGE, false,
       "trevik.io.api.clusters.v1alpha1.ResourceSummary"},
      {"trevik.io.api.clusters.v1alpha1.ResourceSummary", "total_num", 1, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.clusters.v1alpha1.ResourceSummary", "ready_num", 2, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.types.ObjectMeta", "name", 1, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.types.ObjectMeta", "labels", 7, FD::TYPE_MESSAGE, true,
       "trevik.io.api.types.ObjectMeta.LabelsEntry"},
      {"trevik.io.api.types.ObjectMeta", "cluster", 10, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.types.Pagination", "total", 1, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.core.v1alpha1.ListClusterNamespaceSummaryRequest", "cluster", 1, FD::TYPE_STRING, false,
       ""},
      {"trevik.io.api.core.v1alpha1.ListClusterNamespaceSummaryResponse", "data", 1, FD::TYPE_MESSAGE, true,
       "trevik.io.api.core.v1alpha1.NamespaceSummary"},
      {"trevik.io.api.core.v1alpha1.ListClusterNamespacesRequest", "cluster", 1, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListClusterNamespacesRequest", "page_size", 6, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.core.v1alpha1.ListClusterNamespacesResponse", "items", 1, FD::TYPE_MESSAGE, true,
       "trevik.io.api.core.v1alpha1.Namespace"},
      {"trevik.io.api.core.v1alpha1.Namespace", "metadata", 1, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.ObjectMeta"},
      {"trevik.io.api.core.v1alpha1.ListNodesRequest", "cluster", 1, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListNodesRequest", "page_size", 3, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.core.v1alpha1.ListNodesResponse", "items", 1, FD::TYPE_MESSAGE, true,
       "trevik.io.api.core.v1alpha1.Node"},
      {"trevik.io.api.core.v1alpha1.Node", "metadata", 1, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.ObjectMeta"},
      {"trevik.io.api.core.v1alpha1.Node", "status", 3, FD::TYPE_MESSAGE, false,
       "trevik.io.api.core.v1alpha1.NodeStatus"},
      {"trevik.io.api.core.v1alpha1.NodeStatus", "system_info", 10, FD::TYPE_MESSAGE, false,
       "trevik.io.api.core.v1alpha1.NodeSystemInfo"},
      {"trevik.io.api.core.v1alpha1.NodeSystemInfo", "container_runtime_version", 3, FD::TYPE_STRING, false,
       ""},
      {"trevik.io.api.core.v1alpha1.NodeSystemInfo", "architecture", 7, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListPodsRequest", "cluster", 1, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListPodsRequest", "namespace", 2, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListPodsRequest", "page_size", 4, FD::TYPE_INT32, false, ""},
      {"trevik.io.api.core.v1alpha1.ListPodsRequest", "name", 7, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.ListPodsRequest", "phase", 8, FD::TYPE_ENUM, false,
       "trevik.io.api.core.v1alpha1.PodStatus.Phase"},
      {"trevik.io.api.core.v1alpha1.ListPodsResponse", "items", 1, FD::TYPE_MESSAGE, true,
       "trevik.io.api.core.v1alpha1.Pod"},
      {"trevik.io.api.core.v1alpha1.ListPodsResponse", "pagination", 2, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.Pagination"},
      {"trevik.io.api.core.v1alpha1.Pod", "metadata", 3, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.ObjectMeta"},
      {"trevik.io.api.core.v1alpha1.Pod", "spec", 4, FD::TYPE_MESSAGE, false,
       "trevik.io.api.core.v1alpha1.PodSpec"},
      {"trevik.io.api.core.v1alpha1.Pod", "status", 5, FD::TYPE_MESSAGE, false,
       "trevik.io.api.core.v1alpha1.PodStatus"},
      {"trevik.io.api.core.v1alpha1.PodSpec", "containers", 3, FD::TYPE_MESSAGE, true,
       "trevik.io.api.core.v1alpha1.Container"},
      {"trevik.io.api.core.v1alpha1.Container", "image", 2, FD::TYPE_STRING, false, ""},
      {"trevik.io.api.core.v1alpha1.PodStatus", "phase", 1, FD::TYPE_ENUM, false,
       "trevik.io.api.core.v1alpha1.PodStatus.Phase"},
      {"trevik.io.api.apiextensions.v1alpha1.ListCustomResourceDefinitionsRequest", "cluster", 1,
       FD::TYPE_STRING, false, ""},
      {"trevik.io.api.apiextensions.v1alpha1.ListCustomResourceDefinitionsRequest", "page_size", 3,
       FD::TYPE_INT32, false, ""},
      {"trevik.io.api.apiextensions.v1alpha1.ListCustomResourceDefinitionsResponse", "items", 1,
       FD::TYPE_MESSAGE, true, "trevik.io.api.apiextensions.v1alpha1.CustomResourceDefinition"},
      {"trevik.io.api.apiextensions.v1alpha1.CustomResourceDefinition", "metadata", 1, FD::TYPE_MESSAGE, false,
       "trevik.io.api.types.ObjectMeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    // The lookup goes by the name declared in the schema, such as page_size, and not by the JSON
    // name pageSize.
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_repeated(), c.repeated);
    // Of the listed fields, only messages may track presence. A scalar or enum declared optional,
    // or placed in a oneof, would have presence and fail here. Without it an unset field and one
    // set to zero look the same to a reader, and zero is left off the wire.
    EXPECT_FALSE(f->has_presence() && f->type() != FD::TYPE_MESSAGE);
    // message_type() is null for fields of other kinds, and enum_type() below likewise, so at most
    // one of the two names is compared for a row.
    if (f->message_type() != nullptr) {
      EXPECT_EQ(f->message_type()->full_name(), c.type_name);
    }
    if (f->enum_type() != nullptr) {
      EXPECT_EQ(f->enum_type()->full_name(), c.type_name);
    }
  }
  const FD* labels = types::ObjectMeta::descriptor()->FindFieldByName("labels");
  ASSERT_NE(labels, nullptr);
  // The table row proves just a repeated message called LabelsEntry. This confirms that it is a
  // real map, which gives the C++ class its map accessor, as used by metadata().labels().empty()
  // further down.
  EXPECT_TRUE(labels->is_map());
}

TEST(TrevikSchema, EnumValues) {
  struct Case {
    // Taken from the generated C++ code and not looked up by name, so renaming or moving the enum
    // breaks the build instead of a lookup at run time.
    const pb::EnumDescriptor* e;
    // Name and number pairs in declaration order, which need not be a gapless sequence of numbers.
    std::vector<std::pair<std::string, int>> values;
  };
  // The same name can carry different numbers in different enums: Running is 3 in ClusterPhase and
  // PodStatus.Phase but 1 in WorkloadState, and Unknown is 1 in both phases but 3 in NodePhase.
  // Casting a number from one enum to another would change its meaning.
  const std::vector<Case> cases = {
      {clusters::ClusterProvider_descriptor(),
       {{"GENERIC", 0},
        {"BRENVOLT_KUBESPRAY", 1},
        {"BRENVOLT_CLUSTER_API", 2},
        {"BRENVOLT_VRN4", 3},
        {"REDHAT_OPENSHIFT4", 4},
        {"SUSE_RANCHER", 5},
        {"VMWARE_TANZU", 6},
        {"AWS_EKS", 7},
        {"ALIYUN_ACK", 8},
        {"TENCENT_TKE", 9},
        {"HUAWEI_CCE", 10},
        {"MICROSOFT_AZURE", 11}}},
      {clusters::ClusterPhase_descriptor(),
       {{"CLUSTER_PHASE_UNSPECIFIED", 0},
        {"Unknown", 1},
        {"Creating", 2},
        {"Running", 3},
        {"Updating", 4},
        {"Deleting", 5},
        {"Failed", 6}}},
      {core::PodStatus::Phase_descriptor(),
       {{"PHASE_UNSPECIFIED", 0}, {"Unknown", 1}, {"Pending", 2}, {"Running", 3}, {"Succeeded", 4}, {"Failed", 5}}},
      {types::WorkloadState_descriptor(),
       {{"WORKLOAD_STATE_UNSPECIFIED", 0},
        {"Running", 1},
        {"Deleting", 2},
        {"Not_Ready", 3},
        {"Stopped", 5},
        {"Waiting", 6}}},
      {types::SortDir_descriptor(), {{"desc", 0}, {"asc", 1}}},
      {types::SortBy_descriptor(),
       {{"SORT_BY_UNSPECIFIED", 0},
        {"field_name", 1},
        {"state", 2},
        {"workspace", 3},
        {"cluster", 4},
        {"namespace", 5},
        {"created_at", 6}}},
      {core::ListPodsRequest::Kind_descriptor(),
       {{"KIND_UNSPECIFIED", 0},
        {"Deployment", 1},
        {"StatefulSet", 2},
        {"DaemonSet", 3},
        {"Service", 4},
        {"Job", 5},
        {"CronJob", 6},
        {"ReplicaSet", 7},
        {"NetworkPolicy", 8}}},
      {core::NodePhase_descriptor(), {{"NODE_PHASE_UNSPECIFIED", 0}, {"Ready", 1}, {"Not_Ready", 2}, {"Unknown", 3}}},
      {core::NamespacePhase_descriptor(), {{"NAMESPACE_PHASE_UNSPECIFIED", 0}, {"Active", 1}, {"Terminating", 2}}},
      {trevik::api::clustersetting::PluginName_descriptor(),
       {{"PLUGIN_NAME_UNSPECIFIED", 0},
        {"HPA", 1},
        {"Lumarch", 2},
        {"GPU", 3},
        {"METALLB", 4},
        {"Fernlypool", 5},
        {"CustomMetrics", 6},
        {"CronHPA", 7},
        {"VPA", 8},
        {"Yorvidstor", 9},
        {"Flannel", 10},
        {"KubeOvn", 11}}},
      {apiextensions::PatchCustomResourceRequest::PatchType_descriptor(),
       {{"PATCH_TYPE_UNSPECIFIED", 0},
        {"PATCH_TYPE_JSON", 1},
        {"PATCH_TYPE_MERGE", 2},
        {"PATCH_TYPE_STRATEGIC_MERGE", 3},
        {"PATCH_TYPE_APPLY", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    // Fatal, because the loop below indexes c.values by the descriptor's value count and would run
    // past the end of the vector if the schema had more values than the row.
    ASSERT_EQ(c.e->value_count(), static_cast<int>(c.values.size()));
    for (int i = 0; i < c.e->value_count(); ++i) {
      EXPECT_EQ(c.e->value(i)->name(), c.values[i].first);
      // value(i) goes by position and not by number, so the number needs its own check. In
      // WorkloadState, position 4 holds Stopped, whose number is 5.
      EXPECT_EQ(c.e->value(i)->number(), c.values[i].second);
    }
  }
  // No value 4 in WorkloadState; the value is still carried as a number.
  EXPECT_EQ(types::WorkloadState_descriptor()->FindValueByNumber(4), nullptr);
}

// Protobuf's default JSON name drops an underscore and raises the letter after it, leaving the
// other letters alone. An explicit json_name option that differs from this form would fail here
// for the fields listed.
TEST(TrevikSchema, JsonNamesAreTheDefaultForm) {
  struct Case {
    const pb::Descriptor* d;
    const char* field;
    const char* json;
  };
  // Traced examples: cpuUsage_rate loses its underscore and raises the r, giving cpuUsageRate,
  // while hostIP and TCPSocket have no underscore and stay as they are, capitals included.
  // kube_systemID and kubeSystemID are different schema names that end up with the same JSON name.
  const std::vector<Case> cases = {
      {types::ObjectMeta::descriptor(), "workspace_alias", "workspaceAlias"},
      {types::ObjectMeta::descriptor(), "resourceVersion", "resourceVersion"},
      {types::Pagination::descriptor(), "page_size", "pageSize"},
      {core::PodStatus::descriptor(), "cpuUsage_rate", "cpuUsageRate"},
      {core::PodStatus::descriptor(), "hostIP", "hostIP"},
      {core::EnvVarSource::descriptor(), "ConfigMapKeyRef", "ConfigMapKeyRef"},
      {core::Handler::descriptor(), "TCPSocket", "TCPSocket"},
      {core::Lifecycle::descriptor(), "PostStart", "PostStart"},
      {core::DownwardAPIVolumeSource::descriptor(), "DefaultMode", "DefaultMode"},
      {core::NodeSelector::descriptor(), "node_selector_terms", "nodeSelectorTerms"},
      {core::NamespaceSpec::descriptor(), "Finalizers", "Finalizers"},
      {clusters::GetClusterAdminKubeConfigRequest::descriptor(), "kube_systemID", "kubeSystemID"},
      {clusters::CreateOpenAPIClusterCertRequest::descriptor(), "kubeSystemID", "kubeSystemID"},
      {clusters::ClusterStatus::descriptor(), "node_summary", "nodeSummary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d->full_name() + "." + c.field);
    const pb::FieldDescriptor* f = c.d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->json_name(), c.json);
  }
}

// The expected bytes follow from the field numbers: a tag is the number shifted left by three,
// plus the wire type, 0 for a varint or 2 for length-delimited data. Renumbering a field changes
// its tag, and a peer built with the old number would no longer read it as that field.
TEST(TrevikSchema, WireFormsOfTheCollectorsRequests) {
  clusters::ListClustersRequest clusters_req;
  clusters_req.set_page_size(-1);
  // 0x18 is field 3 as a varint (3 * 8 + 0). A negative int32 is sign-extended to 64 bits before
  // encoding, so -1 takes ten bytes: nine ff with seven bits each make 63 bits, and the final 01
  // holds the last one.
  EXPECT_EQ(Hex(clusters_req.SerializeAsString()), "18 ff ff ff ff ff ff ff ff ff 01");

  core::ListNodesRequest nodes_req;
  nodes_req.set_cluster("c1");
  nodes_req.set_page_size(-1);
  // 0x0a is field 1 with length-delimited data (1 * 8 + 2), then the length 02 and the two
  // characters "c1". The page size follows under the same tag 0x18 as in ListClustersRequest.
  EXPECT_EQ(Hex(nodes_req.SerializeAsString()), "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");

  core::ListClusterNamespacesRequest ns_req;
  ns_req.set_cluster("c1");
  ns_req.set_page_size(100);
  // Here page_size is field 6, so the tag is 0x30 (6 * 8 + 0) and not 0x18. The value 100 fits in
  // one varint byte, 0x64.
  EXPECT_EQ(Hex(ns_req.SerializeAsString()), "0a 02 63 31 30 64");

  core::ListClusterNamespaceSummaryRequest summary_req;
  summary_req.set_cluster("c1");
  EXPECT_EQ(Hex(summary_req.SerializeAsString()), "0a 02 63 31");
  summary_req.set_phase(core::Active);
  // Setting a phase appends one pair: 0x60 is field 12 as a varint (12 * 8 + 0), and 01 is Active.
  // Before that the unset phase had added no bytes.
  EXPECT_EQ(Hex(summary_req.SerializeAsString()), "0a 02 63 31 60 01");

  core::ListPodsRequest pods_req;
  pods_req.set_cluster("c");
  // The generated accessor has a trailing underscore because namespace is a C++ keyword; the
  // schema name and the wire form are unaffected.
  pods_req.set_namespace_("kube-system");
  pods_req.set_name("kube-apiserver");
  // Only the first field is checked. The eight characters of hex text cover three bytes: the tag,
  // the length 01 and "c".
  EXPECT_EQ(Hex(pods_req.SerializeAsString()).substr(0, 8), "0a 01 63");
  // Clearing drops the three strings set above, so the next comparison sees nothing but the phase
  // and the sort direction.
  pods_req.Clear();
  pods_req.set_phase(core::PodStatus::Succeeded);
  pods_req.set_sort_dir(types::desc);  // the zero value is not written
  // 0x40 is field 8 as a varint (8 * 8 + 0), and 04 is Succeeded.
  EXPECT_EQ(Hex(pods_req.SerializeAsString()), "40 04");

  apiextensions::ListCustomResourceDefinitionsRequest crd_req;
  crd_req.set_cluster("c1");
  crd_req.set_page_size(-1);
  EXPECT_EQ(Hex(crd_req.SerializeAsString()), "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");
  // The argument is serialized into a temporary string before the parse clears the message, so
  // parsing an object from its own bytes works.
  ASSERT_TRUE(crd_req.ParseFromString(crd_req.SerializeAsString()));
  // The ten-byte form is cut back to 32 bits on reading, so -1 comes back as -1 and not as a large
  // positive number.
  EXPECT_EQ(crd_req.page_size(), -1);
}

TEST(TrevikSchema, NumbersThatDifferBetweenLookalikes) {
  core::Pod pod;
  pod.mutable_metadata()->set_name("p");
  // 0x1a is field 3 with length-delimited data (3 * 8 + 2), the number that the field table gives
  // for a pod's metadata.
  EXPECT_EQ(static_cast<unsigned char>(pod.SerializeAsString()[0]), 0x1a);
  core::PodTemplateSpec tmpl;
  // A template's bytes set neither metadata nor spec of a pod.
  tmpl.mutable_metadata()->set_name("p");
  // ParseFromString clears the pod first, which removes the metadata set above. That makes the two
  // checks below meaningful: had the template's bytes landed on field 3 or 4, has_metadata() or
  // has_spec() would be true again.
  ASSERT_TRUE(pod.ParseFromString(tmpl.SerializeAsString()));
  EXPECT_FALSE(pod.has_metadata());
  EXPECT_FALSE(pod.has_spec());

  core::Volume volume;
  volume.mutable_configmap()->set_name("cm");
  // Field numbers from 16 up need a two-byte tag. Here the tag is 20 * 8 + 2 = 162: the low seven
  // bits, 0x22, with the continuation bit give a2, and the remaining 1 gives 01. The substring is
  // cut from the raw bytes before the hex conversion, so 2 means two bytes.
  EXPECT_EQ(Hex(volume.SerializeAsString().substr(0, 2)), "a2 01");
  core::PodSpec spec;
  spec.add_tolerations();
  // The tag is 24 * 8 + 2 = 194, written as c2 01. The element itself is empty, yet it is still
  // written with length 00, since dropping it would change the number of elements.
  EXPECT_EQ(Hex(spec.SerializeAsString()), "c2 01 00");

  core::SecurityContext sc;
  sc.set_privileged(true);
  sc.set_runasuser(5);
  // 0x10 is field 2 and 0x28 is field 5, both varints. The generated setters spell the schema
  // names in lower case, here and for other mixed-case fields.
  EXPECT_EQ(Hex(sc.SerializeAsString()), "10 01 28 05");

  // A ListClusterPodsRequest's name (5) lands on ListPodsRequest's enum kind:
  // a length-delimited value does not fit it and is kept as unknown.
  core::ListClusterPodsRequest cluster_pods;
  // Serializes as 2a 01 78: field 5, length-delimited, one character. An enum under the same
  // number would have the tag 28, and this difference in wire type is what the checks below turn
  // on.
  cluster_pods.set_name("x");
  core::ListPodsRequest pods;
  ASSERT_TRUE(pods.ParseFromString(cluster_pods.SerializeAsString()));
  EXPECT_EQ(pods.name(), "");
  EXPECT_EQ(pods.kind(), core::ListPodsRequest::KIND_UNSPECIFIED);
  // Unknown fields are kept and written back, so a relay that reads the message as the wrong type
  // still passes on the original bytes.
  EXPECT_EQ(pods.SerializeAsString(), cluster_pods.SerializeAsString());
}

TEST(TrevikSchema, UnknownFieldsAndUnnamedEnumNumbersSurvive) {
  core::ListClusterNamespaceSummaryRequest req;
  // Field 5 (unassigned here) as a varint, then the cluster.
  const std::string wire = std::string("\x28\x07\x0a\x01\x63", 5);
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.cluster(), "c");
  // Only the sizes are compared. The input has the unknown field first, but C++ protobuf writes
  // unknown fields after the known ones, so the same five bytes may come out in another order.
  EXPECT_EQ(req.SerializeAsString().size(), wire.size());

  core::UnbindNodeToNamespaceResponse empty;
  // The test then feeds in 08 01, field 1 as a varint with the value 1, and expects the same two
  // bytes back out.
  EXPECT_EQ(empty.SerializeAsString(), "");
  ASSERT_TRUE(empty.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_EQ(Hex(empty.SerializeAsString()), "08 01");

  clusters::ClusterStatus status;
  ASSERT_TRUE(status.ParseFromString(std::string("\x30\x07", 2)));  // phase 7 has no name
  // Proto3 enums are open: 7 lies beyond Failed (6), yet it is stored in the phase field itself.
  // Code that switches over ClusterPhase therefore has to expect numbers without a name.
  EXPECT_EQ(static_cast<int>(status.phase()), 7);
  EXPECT_EQ(Hex(status.SerializeAsString()), "30 07");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(status, &json).ok());
  // JSON normally carries the enum value's name. For a number without one, the printer falls back
  // to the bare number, so the value is not lost.
  EXPECT_EQ(json, R"({"phase":7})");
}

// A getter on an unset message field returns a shared default instance, so chains such as
// status().node_summary().total_num() need no null checks and do not create the submessage.
// Readers who must tell absent from zero have to ask has_status() and the like.
TEST(TrevikSchema, AbsentMessagesReadAsZeroValues) {
  clusters::Cluster cluster;
  EXPECT_EQ(cluster.status().phase(), clusters::CLUSTER_PHASE_UNSPECIFIED);
  EXPECT_EQ(cluster.status().node_summary().total_num(), 0);
  // GENERIC is number 0, so a cluster without a spec reads the same as one whose provider was
  // explicitly set to GENERIC.
  EXPECT_EQ(cluster.spec().provider(), clusters::GENERIC);
  EXPECT_TRUE(cluster.metadata().labels().empty());
  core::Node node;
  EXPECT_EQ(node.status().system_info().architecture(), "");
  EXPECT_EQ(node.status().status().phase(), core::NODE_PHASE_UNSPECIFIED);
  core::ListPodsResponse pods;
  EXPECT_EQ(pods.pagination().total(), 0);
  EXPECT_EQ(pods.items_size(), 0);
}

TEST(TrevikSchema, JsonUsesDeclaredNamesAndCase) {
  core::PodStatus status;
  status.set_phase(core::PodStatus::Running);
  status.set_hostip("10.0.0.1");
  // 0.5 is exact in binary floating point, which keeps the printed text in the comparison below
  // short and predictable.
  status.set_cpuusage_rate(0.5);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(status, &json).ok());
  // The three fields that were set are the ones printed; fields at their default value are left
  // out. The phase appears by its name, and the keys are the JSON names, so cpuUsage_rate comes
  // out as cpuUsageRate.
  EXPECT_EQ(json, R"({"phase":"Running","hostIP":"10.0.0.1","cpuUsageRate":0.5})");

  core::EnvVarSource source;
  // The key keeps its leading capital because the schema name has one and the default JSON form
  // does not lower it. JSON keys are matched case-sensitively, as the failing parse below shows.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"ConfigMapKeyRef":{"name":"cm"}})", &source).ok());
  EXPECT_EQ(source.configmapkeyref().name(), "cm");
  // The lower-case spelling names no field.
  EXPECT_FALSE(pb::util::JsonStringToMessage(R"({"configMapKeyRef":{"name":"cm"}})", &source).ok());
}

}  // namespace
