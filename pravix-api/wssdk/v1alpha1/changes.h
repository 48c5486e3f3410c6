#pragma once

// Change detection for the change subscriptions: pure functions that turn
// the old and new states of a Workspace, MembersRoles or PravixRoles object
// into the records handed to subscribers. They keep no state; roles are
// judged through the cache owner's current role snapshot.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pravix-api/wssdk/v1alpha1/cache.h"
#include "pravix-api/wssdk/v1alpha1/source.h"
#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace oskel::pravix::wssdk {

inline constexpr const char kEventAuthorize[] = "authorize";
inline constexpr const char kEventDeauthorize[] = "deauthorize";
inline constexpr const char kEventBindResource[] = "bind-resource";
inline constexpr const char kEventUnbindResource[] = "unbind-resource";

// Resource key, "%s|%s|%s": name, type, scope. Equal keys are one resource.
std::string resourceNameIndex(const std::string& resourceName, const std::string& resourceType,
                              const std::string& resourceScope);
// Change key, "%d||%s||%s||%s||%s||%s": workspace id, member type, member
// name, resource type, resource scope, resource name (roles and event aside).
std::string resourceIndex(const types::WorkspaceResource& resource);
// A copy of `resource` with the member's name, type and roles and `event`.
types::WorkspaceResource newResource(const types::MemberRoles& member, const types::WorkspaceResource& resource,
                                     const types::ResourceEvent& event);

using ResourceByKey = std::map<std::string, types::WorkspaceResource>;    // resource key -> record
using MemberRolesByKey = std::map<std::string, types::MemberRoles>;       // member key -> roles

// The workspace's bound resources of the watched types, in stored order,
// without a workspace record; none (and a logged error) when the object's
// name is not a decimal integer (within `budget`, when given).
std::vector<types::WorkspaceResource> filterWorkspaceResources(const std::set<types::ResourceType>& resourceTypes,
                                                               const WorkspaceObject& workspace,
                                                               LineBudget* budget = nullptr);
// One record per resource and member, in that order, for the members that
// hold at least one role of the module; the record carries those roles.
std::vector<types::WorkspaceResource> fillWorkspacesResourceWithMembers(
    const workspaces& ws, const std::vector<types::WorkspaceResource>& resources,
    const std::vector<types::MemberRoles>& members);
// (added, deleted) by resource key; only name, type and scope count.
std::pair<ResourceByKey, ResourceByKey> compareWorkspaceResourceChange(
    const std::vector<types::WorkspaceResource>& before, const std::vector<types::WorkspaceResource>& after);
// (added, deleted): per member the gained and the lost roles; a new member
// with all its roles in added, a vanished one with all its roles in deleted.
std::pair<std::vector<types::MemberRoles>, std::vector<types::MemberRoles>> comparePlatformRoleChange(
    const std::vector<types::MemberRoles>& oldGs, const std::vector<types::MemberRoles>& newGs);
// comparePlatformRoleChange over two authz lists, keyed by member.
std::pair<MemberRolesByKey, MemberRolesByKey> compareWorkspaceAuthzChange(
    const std::vector<WorkspaceAuthzEntry>& before, const std::vector<WorkspaceAuthzEntry>& after);
// (added, deleted) change records: "authorize" then "bind-resource" records
// in added, "deauthorize" then "unbind-resource" records in deleted; each
// list keeps the first record of each change key.
std::pair<std::vector<types::WorkspaceResource>, std::vector<types::WorkspaceResource>> compareWorkspaceChanges(
    int64_t workspaceId, const std::vector<types::WorkspaceResource>& oldWs,
    const std::vector<types::WorkspaceResource>& newWs, const ResourceByKey& addedRs, const ResourceByKey& deletedRs,
    const std::vector<WorkspaceAuthzEntry>& oldRoles, const std::vector<WorkspaceAuthzEntry>& newRoles,
    const MemberRolesByKey& addedMemberRole, const MemberRolesByKey& deletedMemberRole);

// Per member, the roles that are watched (all when `watchingRoles` is
// empty), platform-wide and of the module; members left without roles drop.
std::vector<types::MemberRoles> filterPlatformRoles(const workspaces& ws, const MembersRolesObject& memberRoles,
                                                    const std::vector<std::string>& watchingRoles);
// The roles holding permissions of `quorlent`, with those permissions.
std::vector<types::RolePerms> filterRolePerms(const RolesObject& roles, const types::Quorlent& quorlent);

struct RoleChanges {
  std::vector<types::RolePerms> addedPerm;    // roles that gained a permission
  std::vector<types::RolePerms> deletedPerm;  // roles that lost a permission
  std::vector<types::RolePerms> deletedRole;  // roles that are gone
};
// Every record carries the role's module permissions after the change (none
// for a gone role); a role whose auth scope changed counts as a new role.
RoleChanges comparePravixRolesChange(const types::Quorlent& quorlent, const RolesObject& before,
                                     const RolesObject& after);

}  // namespace oskel::pravix::wssdk
