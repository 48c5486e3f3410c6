/*
 * Derives the enum lookup maps from the generated descriptors and gives access to the schema's own
 * descriptor. The registration hook and the compressed form both go through the same accessor, so
 * they refer to one file object.
 */
#include "pravix-api/protogen/v1alpha1/workspace/types.h"

#include "platform/proto/proto.h"

namespace v1alpha1::workspace {

namespace op = ::oskel::proto;

// These maps are filled during static initialization, so initializers of statics in other
// translation units must not read them.
const std::map<int, std::string> FolderPermission_name = op::EnumNameTable(FolderPermission_descriptor());
const std::map<std::string, int> FolderPermission_value = op::EnumValueTable(FolderPermission_descriptor());
const std::map<int, std::string> QuotaType_name = op::EnumNameTable(QuotaType_descriptor());
const std::map<std::string, int> QuotaType_value = op::EnumValueTable(QuotaType_descriptor());
const std::map<int, std::string> WorkspaceResourceTypeEnum_name =
    op::EnumNameTable(WorkspaceResourceTypeEnum_descriptor());
const std::map<std::string, int> WorkspaceResourceTypeEnum_value =
    op::EnumValueTable(WorkspaceResourceTypeEnum_descriptor());
const std::map<int, std::string> WorkspaceResourceKindEnum_name =
    op::EnumNameTable(WorkspaceResourceKindEnum_descriptor());
const std::map<std::string, int> WorkspaceResourceKindEnum_value =
    op::EnumValueTable(WorkspaceResourceKindEnum_descriptor());
const std::map<int, std::string> ClusterStatus_name = op::EnumNameTable(ClusterStatus_descriptor());
const std::map<std::string, int> ClusterStatus_value = op::EnumValueTable(ClusterStatus_descriptor());

void file_v1alpha1_workspace_proto_init() { (void)File_v1alpha1_workspace_proto(); }

// Reaches the file through one of its messages; another top-level message of the schema would lead
// to the same descriptor.
const ::google::protobuf::FileDescriptor* File_v1alpha1_workspace_proto() {
  return ::v1alpha1::workspace::Pagination::descriptor()->file();
}

const std::string& file_v1alpha1_workspace_proto_rawDescGZIP() {
  return op::CompressedFileDescriptor(File_v1alpha1_workspace_proto());
}

}  // namespace v1alpha1::workspace
