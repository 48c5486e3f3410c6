/*
 * Declares the abstract client that callers hold, together with the result shapes its operations
 * share. Start has to succeed before queries and remote operations are answered, and Stop ends the
 * client for good. Queries about the current user take the identity from the bearer token in the
 * call context and are answered from the caches, while quota checks, binds and the user and group
 * lists go to the service.
 */
#pragma once

// The workspace SDK's public face. Every operation returns its result with
// an error value (null on success); a failed operation's results are empty.
// Errors are the fixed utils::SDKError values (compare by identity), a remote
// call's utils::StatusFailure, or a decoder's utils::TextFailure, unchanged.

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/rpc/context.h"
#include "pravix-api/utils/errors.h"
#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace oskel::pravix::wssdk {

namespace types = ::oskel::pravix::wssdk::types;
using utils::Err;
using Ctx = rpc::CallContext;
using StringMap = std::map<std::string, std::string>;

// Test the error before using the value: an empty list with a null error is a real answer, such as
// a user who holds no roles.
template <typename T>
using Ret = std::pair<T, Err>;

class Interface {
 public:
  // Virtual, so an implementation can be destroyed through a pointer to this interface.
  virtual ~Interface() = default;

  // An id that does not fit 32 bits gives an error and nothing is sent. A resource that is already
  // bound comes back as the service's own status, for example ALREADY_EXISTS.
  virtual Err BindResourceToWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                                      const types::ResourceType& resourceType, const std::string& resourceScope) = 0;
  virtual Err BindSharedResourceToWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                                            const types::ResourceType& resourceType,
                                            const std::string& resourceScope) = 0;
  // Reports no error itself: an unusable host shows up in the next Start, where an empty one fails
  // with code 14.
  virtual void ChangeHost(const std::string& host) = 0;
  virtual Ret<types::RolePerms> GetRolePermissionsByRole(const Ctx& ctx, const std::string& roleName) = 0;
  // allocatable, setting, error
  virtual std::tuple<StringMap, StringMap, Err> GetWorkspaceResourceQuotaAllocatable(
      const Ctx& ctx, int64_t workspaceId, const std::string& clusterName) = 0;
  virtual Ret<std::vector<types::MemberRoles>> ListAllMembersRoles(const Ctx& ctx) = 0;
  virtual Ret<std::vector<types::WorkspaceResource>> ListAllResources(const Ctx& ctx) = 0;
  // The user's own roles come first, then those of the groups in the token, without repeats.
  virtual Ret<std::vector<std::string>> ListGlobalRolesForCurrentUser(const Ctx& ctx) = 0;
  // Paging and search are passed to the service. If its reply carries no pagination, the total
  // reads as 0 even when groups are returned, so do not use it to decide whether the list is
  // empty.
  virtual Ret<types::Groups> ListGroups(const Ctx& ctx, int64_t page, int64_t pageSize,
                                        const std::string& search) = 0;
  virtual Ret<std::vector<types::Perms>> ListPlatformRolePermissionsForCurrentUser(const Ctx& ctx,
                                                                                   const std::string& roleType) = 0;
  virtual Ret<std::vector<types::Perms>> ListRolePermissionsByWorkspaceForCurrentUser(const Ctx& ctx,
                                                                                      int64_t workspaceId) = 0;
  virtual Ret<std::vector<types::RolePerms>> ListRoles(const Ctx& ctx, const std::string& authScope,
                                                       const std::string& roleType) = 0;
  virtual Ret<types::Users> ListUsers(const Ctx& ctx, int64_t page, int64_t pageSize, const std::string& search) = 0;
  // Counts bindings rather than distinct names: a cluster bound both exclusively and as shared
  // appears twice.
  virtual Ret<std::vector<types::Cluster>> ListVisibleClustersByWorkspace(const Ctx& ctx, int64_t workspaceId) = 0;
  // An empty type list selects nothing and returns at once, before the token is read. A resource
  // reached through several groups is listed once, with no member name.
  virtual Ret<std::vector<types::WorkspaceResource>> ListVisibleWorkspaceResources(
      const Ctx& ctx, int64_t workspaceId, const std::vector<types::ResourceType>& resourceTypes) = 0;
  // Sorted by workspace id, each listed once however many groups lead to it. A global role that
  // grants the visibility permission shows them all, even those without members.
  virtual Ret<std::vector<types::Workspace>> ListVisibleWorkspaces(const Ctx& ctx) = 0;
  // An empty type list means all types here, the opposite of ListVisibleWorkspaceResources, and
  // the caller need not be identified.
  virtual Ret<std::vector<types::WorkspaceResource>> ListWorkspaceResources(
      const Ctx& ctx, int64_t workspaceId, const std::vector<types::ResourceType>& resourceTypes) = 0;
  virtual Ret<std::vector<types::WorkspaceResource>> MemberRoleResources(
      const Ctx& ctx, const types::ResourceQueryParams* params) = 0;
  virtual Err RegisterDeltaGlobalAuthzHandler(const Ctx& ctx, const std::vector<std::string>& watchedRoles,
                                              types::DeltaGlobalRolesHandler handler) = 0;
  virtual Err RegisterDeltaResourceWithoutMemberHandler(const Ctx& ctx, types::DeltaResourceHandler handler) = 0;
  virtual Err RegisterDeltaResourcesHandler(const Ctx& ctx, types::DeltaResourceHandler handler) = 0;
  virtual Err RegisterRoleChangeHandler(const Ctx& ctx, types::RoleChangeHandler handler) = 0;
  // Blocks until the caches have synced or Stop is called. Calls made meanwhile wait for it, up to
  // the configured cap, and then fail as not started.
  virtual Err Start() = 0;
  // May be called from another thread while Start is waiting, which makes that Start return an
  // error. A later Start fails too, so a new client is needed to resume.
  virtual Err Stop() = 0;
  virtual Err UnbindResourceFromWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                                          const types::ResourceType& resourceType,
                                          const std::string& resourceScope) = 0;
  // passed, reason, error
  virtual std::tuple<bool, std::string, Err> UpdateQuotaCheck(const Ctx& ctx, const std::string& resourceName,
                                                              const types::ResourceType& resourceType,
                                                              const std::string& resourceScope, int64_t workspaceId,
                                                              const types::QuotaSetting& quota) = 0;
  // The permission may contain wildcards and is matched as text: "pravix.*.get" is covered by a
  // role that grants "*.*.*".
  virtual Ret<bool> VerifyGlobalRolePermission(const Ctx& ctx, const std::string& permission) = 0;
  // The member to check is named by the arguments, so it need not be the caller.
  virtual Ret<bool> VerifyPermission(const Ctx& ctx, const std::string& memberName,
                                     const types::MemberType& memberType, int64_t workspaceId,
                                     const types::ResourceType& resourceType, const std::string& resourceScope,
                                     const std::string& resourceName, const std::string& permission) = 0;
  virtual Ret<bool> VerifyResourcePermission(const Ctx& ctx, const std::string& resourceName,
                                             const types::ResourceType& resourceType,
                                             const std::string& resourceScope, const std::string& permission) = 0;
  // Stricter than the global check: a wildcard such as "pravix.*.get" is refused with
  // PermissionFormatErr. The user name is checked first, so a token without one gives
  // TokenNoUsername whatever the permission. False with a null error means not granted.
  virtual Ret<bool> VerifyWorkspacePermission(const Ctx& ctx, int64_t workspaceId, const std::string& permission) = 0;
};

}  // namespace oskel::pravix::wssdk
