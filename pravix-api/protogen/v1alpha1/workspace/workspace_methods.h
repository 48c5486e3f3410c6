#pragma once

// X(Method, Request, Response) for each method of v1alpha1.workspace.Workspace,
// in the service's declaration order (32 methods). Request and response are
// short names of ::v1alpha1::workspace.
#define PRAVIX_WORKSPACE_METHODS(X)                                                                             \
  X(ListWorkspaces, ListWorkspacesRequest, ListWorkspacesResponse)                                              \
  X(ListExclusiveResourcesByWorkspace, ListExclusiveResourcesByWorkspaceRequest,                                \
    ListExclusiveResourcesByWorkspaceResponse)                                                                  \
  X(ListSharedResourcesByWorkspace, ListSharedResourcesByWorkspaceRequest, ListSharedResourcesByWorkspaceResponse) \
  X(ListAvailableExclusiveResourcesByWorkspace, ListAvailableExclusiveResourcesByWorkspaceRequest,              \
    ListAvailableExclusiveResourcesByWorkspaceResponse)                                                         \
  X(ListAvailableSharedResourcesByWorkspace, ListAvailableSharedResourcesByWorkspaceRequest,                    \
    ListAvailableSharedResourcesByWorkspaceResponse)                                                            \
  X(BindExclusiveResourceToWorkspace, BindExclusiveResourceToWorkspaceRequest,                                  \
    BindExclusiveResourceToWorkspaceResponse)                                                                   \
  X(BindSharedResourceToWorkspace, BindSharedResourceToWorkspaceRequest, BindSharedResourceToWorkspaceResponse) \
  X(UnbindResourceFromWorkspace, UnbindResourceFromWorkspaceRequest, UnbindResourceFromWorkspaceResponse)       \
  X(CreateWorkspace, CreateWorkspaceRequest, CreateWorkspaceResponse)                                           \
  X(GetWorkspace, GetWorkspaceRequest, GetWorkspaceResponse)                                                    \
  X(DeleteWorkspace, DeleteWorkspaceRequest, DeleteWorkspaceResponse)                                           \
  X(ListMembersRolesByWorkspace, ListMembersRolesByWorkspaceRequest, ListMembersRolesByWorkspaceResponse)       \
  X(ListFolders, ListFoldersRequest, ListFoldersResponse)                                                       \
  X(ListFolderTree, ListFolderTreeRequest, ListFolderTreeResponse)                                              \
  X(CreateFolder, CreateFolderRequest, CreateFolderResponse)                                                    \
  X(GetFolder, GetFolderRequest, GetFolderResponse)                                                             \
  X(DeleteFolder, DeleteFolderRequest, DeleteFolderResponse)                                                    \
  X(UpdateFolder, UpdateFolderRequest, UpdateFolderResponse)                                                    \
  X(Authorize, AuthorizeRequest, AuthorizeResponse)                                                             \
  X(Deauthorize, DeauthorizeRequest, DeauthorizeResponse)                                                       \
  X(Reauthorize, ReauthorizeRequest, ReauthorizeResponse)                                                       \
  X(ListMembersRolesByFolder, ListMembersRolesByFolderRequest, ListMembersRolesByFolderResponse)                \
  X(ListExclusiveResourceTypes, ListExclusiveResourceTypesRequest, ListExclusiveResourceTypesResponse)          \
  X(ListSharedResourceTypes, ListSharedResourceTypesRequest, ListSharedResourceTypesResponse)                   \
  X(BindSharedResourceAndSetQuotaHardToWorkspace, BindSharedResourceAndSetQuotaHardToWorkspaceRequest,          \
    BindSharedResourceAndSetQuotaHardToWorkspaceResponse)                                                       \
  X(SetQuotaHardForWorkspaceSharedResource, SetQuotaHardForWorkspaceSharedResourceRequest,                      \
    SetQuotaHardForWorkspaceSharedResourceResponse)                                                             \
  X(GetWorkspaceSharedResourceQuota, GetWorkspaceSharedResourceQuotaRequest,                                    \
    GetWorkspaceSharedResourceQuotaResponse)                                                                    \
  X(ListResourceQuotaTypes, ListResourceQuotaTypesRequest, ListResourceQuotaTypesResponse)                      \
  X(UpdateQuotaCheck, UpdateQuotaCheckRequest, UpdateQuotaCheckResponse)                                        \
  X(FolderListUsers, FolderListUsersRequest, FolderListUsersResponse)                                           \
  X(FolderListGroups, FolderListGroupsRequest, FolderListGroupsResponse)                                        \
  X(FolderListPermissions, FolderListPermissionsRequest, FolderListPermissionsResponse)
