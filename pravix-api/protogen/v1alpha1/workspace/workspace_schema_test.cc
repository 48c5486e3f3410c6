/*
 * Pins the workspace schema as the generated code carries it. The schema tests read descriptors:
 * registration, size, counts, declaration positions and the compressed form. The wire tests
 * compare exact protobuf bytes, and the JSON tests cover names, enum forms, unsigned values and
 * maps. Expected numbers are written out by hand, so a deliberate schema change has to be followed
 * by matching changes here.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proto/proto.h"
#include "pravix-api/protogen/v1alpha1/workspace/types.h"
#include "test/support/census.h"
#include "test/support/hex.h"
#include "v1alpha1/workspace.grpc.pb.h"
#include "v1alpha1/workspace.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ws = ::v1alpha1::workspace;
using oskel::testing::Hex;
using oskel::testing::Imports;
using oskel::testing::SerializedSize;

const pb::FileDescriptor* File() { return ws::File_v1alpha1_workspace_proto(); }

TEST(WorkspaceSchema, FileRegistersUnderItsPath) {
  const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName("v1alpha1/workspace.proto");
  ASSERT_NE(f, nullptr);
  // Comparing pointers shows that the accessor returns the pool's own registered object and not a
  // copy of it.
  EXPECT_EQ(f, File());
  EXPECT_EQ(f->package(), "v1alpha1.workspace");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->options().go_package(), "v1alpha1/workspace");
  EXPECT_EQ(Imports(f), (std::vector<std::string>{"google/api/annotations.proto", "validate/validate.proto"}));
}

// The serialized descriptor, JSON names included, as a peer generating from
// the same schema carries it: its length pins every name, number, option and
// rule of the file.
TEST(WorkspaceSchema, SerializedDescriptorLength) {
  // A schema edit that adds or removes bytes in the descriptor changes this number, so the two are
  // updated together.
  EXPECT_EQ(SerializedSize(File()), 17634u);
}

TEST(WorkspaceSchema, Census) {
  const auto* f = File();
  EXPECT_EQ(f->enum_type_count(), 5);
  EXPECT_EQ(f->message_type_count(), 74);
  EXPECT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  std::vector<std::string> entries;
  // Protobuf turns each map field into a nested entry message. The loop checks that no other kind
  // of nested message exists and collects the names in declaration order, so a new map field needs
  // a new line in the expected list.
  for (int i = 0; i < f->message_type_count(); ++i)
    for (int j = 0; j < f->message_type(i)->nested_type_count(); ++j) {
      const auto* n = f->message_type(i)->nested_type(j);
      EXPECT_TRUE(n->options().map_entry()) << n->full_name();
      entries.push_back(n->full_name());
    }
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "v1alpha1.workspace.SetQuotaHardForWorkspaceSharedResourceRequest.QuotaHardEntry",
                         "v1alpha1.workspace.GetWorkspaceSharedResourceQuotaResponse.SettingEntry",
                         "v1alpha1.workspace.GetWorkspaceSharedResourceQuotaResponse.AllocatableEntry",
                         "v1alpha1.workspace.GetWorkspaceSharedResourceQuotaResponse.UsedEntry",
                         "v1alpha1.workspace.UpdateQuotaCheckRequest.QuotaHardEntry",
                         "v1alpha1.workspace.BindSharedResourceAndSetQuotaHardToWorkspaceRequest.QuotaHardEntry"}));
  const std::vector<std::string> enums = {"FolderPermission", "QuotaType", "WorkspaceResourceTypeEnum",
                                          "WorkspaceResourceKindEnum", "ClusterStatus"};
  for (size_t i = 0; i < enums.size(); ++i) EXPECT_EQ(f->enum_type(static_cast<int>(i))->name(), enums[i]);
  // These sizes count distinct numbers or names in the lookup maps; an alias for an existing
  // number would add to a _value map but not to a _name map.
  EXPECT_EQ(ws::FolderPermission_name.size(), 13u);
  EXPECT_EQ(ws::QuotaType_value.size(), 6u);
  EXPECT_EQ(ws::WorkspaceResourceTypeEnum_name.size(), 7u);
  EXPECT_EQ(ws::WorkspaceResourceKindEnum_value.size(), 3u);
  EXPECT_EQ(ws::ClusterStatus_name.size(), 3u);
  EXPECT_EQ(ws::QuotaType_name.at(0), "requestsCpu");
  EXPECT_EQ(ws::WorkspaceResourceTypeEnum_value.at("solvanta_namespace"), 6);
  EXPECT_EQ(ws::ClusterStatus_StatusRunning, 1);

  const auto* svc = f->service(0);
  EXPECT_EQ(svc->full_name(), "v1alpha1.workspace.Workspace");
  // The count is asserted because the fixed indexes below would be out of range in a shorter
  // service.
  ASSERT_EQ(svc->method_count(), 32);
  for (int i = 0; i < svc->method_count(); ++i) {
    EXPECT_FALSE(svc->method(i)->client_streaming());
    EXPECT_FALSE(svc->method(i)->server_streaming());
  }
  // Method indexes start at zero, so 24 is the 25th method of the service.
  EXPECT_EQ(svc->method(24)->name(), "BindSharedResourceAndSetQuotaHardToWorkspace");
  EXPECT_EQ(svc->method(3)->input_type(), ws::ListAvailableExclusiveResourcesByWorkspaceRequest::descriptor());
}

// Declaration positions are the index paths the descriptor accessors return.
TEST(WorkspaceSchema, Positions) {
  const std::vector<std::pair<const pb::Descriptor*, int>> cases = {
      {ws::Pagination::descriptor(), 0},
      {ws::UpdateFolderResponse::descriptor(), 35},
      {ws::AuthorizeRequest::descriptor(), 36},
      {ws::User::descriptor(), 64},
      {ws::Group::descriptor(), 67},
      {ws::ListAvailableExclusiveResourcesByWorkspaceRequest::descriptor(), 70},
      {ws::ListAvailableSharedResourcesByWorkspaceRequest::descriptor(), 71},
      {ws::ListAvailableExclusiveResourcesByWorkspaceResponse::descriptor(), 72},
      {ws::ListAvailableSharedResourcesByWorkspaceResponse::descriptor(), 73},
  };
  // A top-level type has a path of one element, its index among the file's messages; a nested type
  // would have a longer path.
  for (const auto& [d, idx] : cases) EXPECT_EQ(oskel::proto::IndexPath(d), std::vector<int>{idx}) << d->name();
  // Enums are counted apart from messages, so ClusterStatus is 4 as the fifth enum, whatever the
  // number of messages.
  EXPECT_EQ(oskel::proto::IndexPath(ws::ClusterStatus_descriptor()), std::vector<int>{4});
  // items (2) is declared before pagination (1).
  const auto* g = ws::FolderListGroupsResponse::descriptor();
  // field(i) goes by position in the schema, not by field number, so index 0 holds number 2 here.
  EXPECT_EQ(g->field(0)->name(), "items");
  EXPECT_EQ(g->field(0)->number(), 2);
  EXPECT_EQ(g->field(1)->name(), "pagination");
  EXPECT_EQ(g->field(1)->number(), 1);
}

TEST(WorkspaceSchema, CompressedDescriptorIsStableAndDecompresses) {
  const std::string& a = ws::file_v1alpha1_workspace_proto_rawDescGZIP();
  const std::string& b = oskel::proto::DescribeMessage(ws::FolderTree::descriptor()).compressed;
  // The same compressed bytes are reached from the file and from one of its messages, so both
  // routes must agree byte for byte.
  EXPECT_EQ(a, b);
  pb::FileDescriptorProto fdp;
  // Parsing the unpacked bytes proves they are a complete descriptor, which the equality above
  // cannot show.
  ASSERT_TRUE(fdp.ParseFromString(oskel::proto::Gunzip(a)));
  EXPECT_EQ(fdp.name(), "v1alpha1/workspace.proto");
  EXPECT_EQ(fdp.message_type_size(), 74);
}

TEST(WorkspaceWire, PaginationNumbering) {
  ws::Pagination p;
  p.set_total(42);
  p.set_page(2);
  p.set_page_size(10);
  // A tag is the field number shifted left by three plus the wire type. 08, 10 and 18 are fields
  // 1, 2 and 3 as varints, followed by 42, 2 and 10.
  EXPECT_EQ(Hex(p.SerializeAsString()), "08 2a 10 02 18 0a");
}

TEST(WorkspaceWire, ZeroValuesAreNotWritten) {
  ws::WorkspacesResourceInfo info;
  // StatusUnknown is zero, and a proto3 field without presence treats an explicit zero as unset,
  // so nothing is written.
  info.set_cluster_status(ws::StatusUnknown);
  EXPECT_EQ(info.SerializeAsString(), "");
  EXPECT_EQ(ws::ListFolderTreeRequest().SerializeAsString(), "");
  EXPECT_EQ(ws::AuthorizeResponse().SerializeAsString(), "");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(ws::ListFolderTreeRequest(), &json).ok());
  EXPECT_EQ(json, "{}");
  ASSERT_TRUE(pb::util::MessageToJsonString(info, &json).ok());
  EXPECT_EQ(json.find("clusterStatus"), std::string::npos);
  pb::util::JsonPrintOptions defaults;
  // With this option the printer includes fields at their default value, so the zero status
  // appears by name.
  defaults.always_print_primitive_fields = true;
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(info, &json, defaults).ok());
  EXPECT_NE(json.find("\"clusterStatus\":\"StatusUnknown\""), std::string::npos) << json;
}

TEST(WorkspaceWire, EnumListsKeepZeroAndReadUnpacked) {
  ws::FolderTree t;
  t.add_resource_kind(ws::resource_group);
  t.add_resource_kind(ws::registry);
  // 42 is field 8 with the length-delimited type and 02 is the payload size. The elements 0 and 2
  // follow packed; a zero inside a list is data and is kept.
  EXPECT_EQ(Hex(t.SerializeAsString()), "42 02 00 02");
  ws::FolderTree u;
  // The same list unpacked: tag 40 is field 8 as a varint, repeated before each element. The
  // explicit length 4 is needed because the data contains a zero byte, at which a plain C string
  // would end.
  ASSERT_TRUE(u.ParseFromString(std::string("\x40\x00\x40\x02", 4)));
  ASSERT_EQ(u.resource_kind_size(), 2);
  EXPECT_EQ(u.resource_kind(0), ws::resource_group);
  EXPECT_EQ(u.resource_kind(1), ws::registry);
}

TEST(WorkspaceWire, FolderTreeRoundTrips) {
  ws::ListFolderTreeResponse resp;
  // The pointers taken from here on refer to messages owned by resp, so the tree is built in
  // place, three levels deep.
  auto* root = resp.mutable_folder_tree();
  root->set_id(1);
  root->set_name("root");
  root->add_permissions(ws::GetFolder);
  auto* child = root->add_children();
  child->set_id(2);
  child->set_parent_id(1);
  auto* leaf = child->add_children();
  leaf->set_id(3);
  leaf->set_is_workspace(true);
  leaf->add_resource_kind(ws::shared_resource);
  resp.set_default_id(3);

  ws::ListFolderTreeResponse wire;
  ASSERT_TRUE(wire.ParseFromString(resp.SerializeAsString()));
  EXPECT_EQ(wire.SerializeAsString(), resp.SerializeAsString());
  EXPECT_TRUE(wire.folder_tree().children(0).children(0).is_workspace());

  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(resp, &json).ok());
  EXPECT_NE(json.find("\"folderTree\""), std::string::npos);
  EXPECT_NE(json.find("\"isWorkspace\":true"), std::string::npos);
  ws::ListFolderTreeResponse back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  // The JSON result is compared through its binary form, which covers every field of the tree at
  // once.
  EXPECT_EQ(back.SerializeAsString(), resp.SerializeAsString());
}

TEST(WorkspaceWire, UnknownFieldsSurvive) {
  // Field 3 of WorkspacesResourceInfo and field 2 of CreateWorkspaceRequest are not declared.
  ws::WorkspacesResourceInfo info;
  // 1a 01 x is the undeclared field 3 with one byte of text, and 30 07 is field 6, workspace_id,
  // with value 7. The letter x is no hex digit, so it ends the \x01 escape.
  ASSERT_TRUE(info.ParseFromString(std::string("\x1a\x01x\x30\x07", 5)));
  EXPECT_EQ(info.workspace_id(), 7);
  // Known fields are written first and unknown ones after them, so the two swap places while their
  // bytes stay the same.
  EXPECT_EQ(Hex(info.SerializeAsString()), "30 07 1a 01 78");
  ws::CreateWorkspaceRequest req;
  ASSERT_TRUE(req.ParseFromString(std::string("\x10\x05", 2)));
  EXPECT_EQ(req.SerializeAsString(), std::string("\x10\x05", 2));
  // An undeclared enum number keeps its number and prints as digits.
  ws::ResourceInfo r;
  // Tag 30 is field 6 as a varint. Proto3 enums are open, so 9 is stored in the field itself and
  // not set aside as unknown.
  ASSERT_TRUE(r.ParseFromString(std::string("\x30\x09", 2)));
  EXPECT_EQ(r.cluster_status(), 9);
  EXPECT_EQ(r.SerializeAsString(), std::string("\x30\x09", 2));
  EXPECT_EQ(oskel::proto::EnumText(ws::ClusterStatus_descriptor(), 9), "9");
}

TEST(WorkspaceJson, AcceptsBothNamesAndEnumForms) {
  ws::ListWorkspacesRequest a, b;
  // The JSON parser takes the lowerCamelCase name as well as the name declared in the schema.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"pageSize": 5})", &a).ok());
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"page_size": 5})", &b).ok());
  EXPECT_EQ(a.page_size(), 5);
  EXPECT_EQ(b.page_size(), 5);
  ws::WorkspacesResourceInfo byName, byNumber;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"clusterStatus": "StatusRunning"})", &byName).ok());
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"clusterStatus": 2})", &byNumber).ok());
  EXPECT_EQ(byName.cluster_status(), ws::StatusRunning);
  EXPECT_EQ(byNumber.cluster_status(), ws::StatusNotRunning);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(byName, &json).ok());
  // Output uses the camel-case field name and the enum value's name, whichever form was read.
  EXPECT_EQ(json, R"({"clusterStatus":"StatusRunning"})");
}

TEST(WorkspaceJson, UnsignedAndMaps) {
  ws::Group g;
  // Four ff bytes give 28 one bits and 0f the top four, so all 32 bits are set. A signed 32-bit
  // field would read this as -1.
  ASSERT_TRUE(g.ParseFromString(std::string("\x18\xff\xff\xff\xff\x0f", 6)));
  EXPECT_EQ(g.user_count(), 4294967295u);
  ws::UpdateQuotaCheckRequest q;
  (*q.mutable_quota_hard())["requests.cpu"] = "2";
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(q, &json).ok());
  // The field name becomes camel case, but the map key is data and keeps its dot. A single entry
  // keeps the exact comparison independent of map order.
  EXPECT_EQ(json, R"({"quotaHard":{"requests.cpu":"2"}})");
}

}  // namespace
