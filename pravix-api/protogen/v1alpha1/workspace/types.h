#pragma once

// The C++ face of v1alpha1/workspace.proto beside the generated code: the
// enums' name tables and prefixed value constants, and the schema file's
// registration and compressed descriptor.

#include <map>
#include <string>

#include "v1alpha1/workspace.pb.h"

namespace v1alpha1::workspace {

// Number -> value name and value name -> number, exactly the declared values.
extern const std::map<int, std::string> FolderPermission_name;
extern const std::map<std::string, int> FolderPermission_value;
extern const std::map<int, std::string> QuotaType_name;
extern const std::map<std::string, int> QuotaType_value;
extern const std::map<int, std::string> WorkspaceResourceTypeEnum_name;
extern const std::map<std::string, int> WorkspaceResourceTypeEnum_value;
extern const std::map<int, std::string> WorkspaceResourceKindEnum_name;
extern const std::map<std::string, int> WorkspaceResourceKindEnum_value;
extern const std::map<int, std::string> ClusterStatus_name;
extern const std::map<std::string, int> ClusterStatus_value;

// Value constants named "<Enum>_<value>", the value name's case kept.
inline constexpr FolderPermission FolderPermission_Unknown = Unknown;
inline constexpr FolderPermission FolderPermission_CreateFolder = CreateFolder;
inline constexpr FolderPermission FolderPermission_UpdateFolder = UpdateFolder;
inline constexpr FolderPermission FolderPermission_GetFolder = GetFolder;
inline constexpr FolderPermission FolderPermission_DeleteFolder = DeleteFolder;
inline constexpr FolderPermission FolderPermission_AuthorizeFolder = AuthorizeFolder;
inline constexpr FolderPermission FolderPermission_CreateWorkspace = CreateWorkspace;
inline constexpr FolderPermission FolderPermission_UpdateWorkspace = UpdateWorkspace;
inline constexpr FolderPermission FolderPermission_GetWorkspace = GetWorkspace;
inline constexpr FolderPermission FolderPermission_DeleteWorkspace = DeleteWorkspace;
inline constexpr FolderPermission FolderPermission_AuthorizeWorkspace = AuthorizeWorkspace;
inline constexpr FolderPermission FolderPermission_ResourceBindingWorkspace = ResourceBindingWorkspace;
inline constexpr FolderPermission FolderPermission_UpdateResourceQuotaWorkspace = UpdateResourceQuotaWorkspace;

inline constexpr QuotaType QuotaType_requestsCpu = requestsCpu;
inline constexpr QuotaType QuotaType_limitsCpu = limitsCpu;
inline constexpr QuotaType QuotaType_requestsMemory = requestsMemory;
inline constexpr QuotaType QuotaType_limitsMemory = limitsMemory;
inline constexpr QuotaType QuotaType_persistentvolumeclaims = persistentvolumeclaims;
inline constexpr QuotaType QuotaType_requestsStorage = requestsStorage;

inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_cluster = cluster;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_shared_cluster = shared_cluster;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_cluster_namespace = cluster_namespace;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_mesh = mesh;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_mesh_namespace = mesh_namespace;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_solvanta = solvanta;
inline constexpr WorkspaceResourceTypeEnum WorkspaceResourceTypeEnum_solvanta_namespace = solvanta_namespace;

inline constexpr WorkspaceResourceKindEnum WorkspaceResourceKindEnum_resource_group = resource_group;
inline constexpr WorkspaceResourceKindEnum WorkspaceResourceKindEnum_shared_resource = shared_resource;
inline constexpr WorkspaceResourceKindEnum WorkspaceResourceKindEnum_registry = registry;

inline constexpr ClusterStatus ClusterStatus_StatusUnknown = StatusUnknown;
inline constexpr ClusterStatus ClusterStatus_StatusRunning = StatusRunning;
inline constexpr ClusterStatus ClusterStatus_StatusNotRunning = StatusNotRunning;

// The generated code registers the file when its library loads; this makes
// sure it has happened and is idempotent.
void file_v1alpha1_workspace_proto_init();
// The registered file.
const ::google::protobuf::FileDescriptor* File_v1alpha1_workspace_proto();
// The file's gzip-compressed serialized descriptor, made once.
const std::string& file_v1alpha1_workspace_proto_rawDescGZIP();

}  // namespace v1alpha1::workspace
