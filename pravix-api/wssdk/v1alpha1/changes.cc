/*
 * Works out what changed between two states of workspaces, member roles and role definitions, and
 * turns it into change records. The diff functions reduce the old and the new state to additions
 * and deletions; compareWorkspaceChanges then crosses these with the members or resources of the
 * matching side. The filter functions narrow their input to what the product follows, partly by
 * asking a workspaces object, so those results depend on the roles it has loaded at that moment.
 */
#include "pravix-api/wssdk/v1alpha1/changes.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace oskel::pravix::wssdk {

// Identifies a resource within one workspace. The workspace id is not part of the key, so lists of
// different workspaces must not be compared by it.
std::string resourceNameIndex(const std::string& resourceName, const std::string& resourceType,
                              const std::string& resourceScope) {
  return resourceName + "|" + resourceType + "|" + resourceScope;
}

// Key for dropping repeated change records. Roles and event are left out, so two records that
// differ just in those count as the same.
std::string resourceIndex(const types::WorkspaceResource& r) {
  return std::to_string(r.WorkspaceId) + "||" + r.MemberType + "||" + r.MemberName + "||" + r.ResourceType + "||" +
         r.ResourceScope + "||" + r.ResourceName;
}

types::WorkspaceResource newResource(const types::MemberRoles& member, const types::WorkspaceResource& resource,
                                     const types::ResourceEvent& event) {
  types::WorkspaceResource out = resource;
  out.MemberName = member.MemberName;
  out.MemberType = member.MemberType;
  out.RoleName = member.Roles;
  out.ChangeEvent = event;
  return out;
}

std::vector<types::WorkspaceResource> filterWorkspaceResources(const std::set<types::ResourceType>& resourceTypes,
                                                               const WorkspaceObject& workspace,
                                                               LineBudget* budget) {
  int64_t id = 0;
  if (!workspaceIdOf(workspace.name, &id, budget)) return {};
  return transferWorkspaceResource(resourceTypes, id, workspace.alias, workspace.resources, true);
}

// Pairs resources with members, keeping just the roles that ws follows; a member left without
// roles gives no record. The event stays empty, as these records describe a state and not a
// change.
std::vector<types::WorkspaceResource> fillWorkspacesResourceWithMembers(
    const workspaces& ws, const std::vector<types::WorkspaceResource>& resources,
    const std::vector<types::MemberRoles>& members) {
  std::vector<types::WorkspaceResource> out;
  for (const auto& r : resources)
    for (const auto& m : members) {
      types::MemberRoles followed{m.MemberName, m.MemberType, {}};
      for (const auto& role : m.Roles)
        if (ws.followRole(role)) followed.Roles.push_back(role);
      if (!followed.Roles.empty()) out.push_back(newResource(followed, r, ""));
    }
  return out;
}

std::pair<ResourceByKey, ResourceByKey> compareWorkspaceResourceChange(
    const std::vector<types::WorkspaceResource>& before, const std::vector<types::WorkspaceResource>& after) {
  ResourceByKey added, deleted;
  // Starts with the whole old state as deleted and takes out what the new state still has. Going
  // from c1, c2 to c2, c3 leaves c1 deleted and c3 added. A new alias alone is no change, as the
  // key does not hold it.
  for (const auto& r : before) deleted[resourceNameIndex(r.ResourceName, r.ResourceType, r.ResourceScope)] = r;
  for (const auto& r : after) {
    std::string key = resourceNameIndex(r.ResourceName, r.ResourceType, r.ResourceScope);
    if (deleted.erase(key) == 0) added[key] = r;
  }
  return {added, deleted};
}

// Compares by member and then by role, so one member can be in both lists: going from roles a, b
// to b, c puts c in added and a in deleted. A vanished member is deleted with the roles it had.
std::pair<std::vector<types::MemberRoles>, std::vector<types::MemberRoles>> comparePlatformRoleChange(
    const std::vector<types::MemberRoles>& oldGs, const std::vector<types::MemberRoles>& newGs) {
  std::vector<types::MemberRoles> added, deleted;
  MemberRolesByKey old;
  for (const auto& m : oldGs) old[memberRoleIndex(m.MemberName, m.MemberType)] = m;
  for (const auto& n : newGs) {
    auto it = old.find(memberRoleIndex(n.MemberName, n.MemberType));
    if (it == old.end()) {
      added.push_back(n);
      continue;
    }
    const types::MemberRoles& e = it->second;
    std::unordered_set<std::string> kept(e.Roles.begin(), e.Roles.end());
    types::MemberRoles gained{n.MemberName, n.MemberType, {}};
    types::MemberRoles lost{n.MemberName, n.MemberType, {}};
    for (const auto& role : n.Roles)
      if (kept.erase(role) == 0) gained.Roles.push_back(role);
    // By now kept holds the old roles that found no match, despite its name. Going through e.Roles
    // and not the set keeps their order.
    for (const auto& role : e.Roles)
      if (kept.count(role)) lost.Roles.push_back(role);
    if (!gained.Roles.empty()) added.push_back(std::move(gained));
    if (!lost.Roles.empty()) deleted.push_back(std::move(lost));
    // The erase comes last because e refers into this entry. What stays in old are members missing
    // from the new state.
    old.erase(it);
  }
  for (auto& [key, m] : old) deleted.push_back(std::move(m));
  return {added, deleted};
}

std::pair<MemberRolesByKey, MemberRolesByKey> compareWorkspaceAuthzChange(
    const std::vector<WorkspaceAuthzEntry>& before, const std::vector<WorkspaceAuthzEntry>& after) {
  auto [added, deleted] = comparePlatformRoleChange(transferWorkspaceAuthz(before), transferWorkspaceAuthz(after));
  auto byKey = [](const std::vector<types::MemberRoles>& list) {
    MemberRolesByKey out;
    for (const auto& m : list) out[memberRoleIndex(m.MemberName, m.MemberType)] = m;
    return out;
  };
  return {byKey(added), byKey(deleted)};
}

namespace {

// A list of change records that keeps the first record of each change key.
class changeList {
 public:
  void add(types::WorkspaceResource r) {
    if (seen_.insert(resourceIndex(r)).second) list_.push_back(std::move(r));
  }
  // Moves the list out while seen_ keeps its keys, so call this last.
  std::vector<types::WorkspaceResource> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<types::WorkspaceResource> list_;
};

// Member changes: one record per resource of the workspace, or one record
// with only the workspace id when it has none.
void memberChanges(changeList& out, int64_t workspaceId, const std::vector<types::WorkspaceResource>& resources,
                   const MemberRolesByKey& members, const char* event) {
  for (const auto& [key, m] : members) {
    if (resources.empty()) {
      types::WorkspaceResource bare;
      bare.WorkspaceId = workspaceId;
      out.add(newResource(m, bare, event));
      continue;
    }
    for (const auto& r : resources) out.add(newResource(m, r, event));
  }
}

// Resource changes: one record per member of the workspace, or one record
// without a member when it has none.
void resourceChanges(changeList& out, const ResourceByKey& resources, const std::vector<types::MemberRoles>& members,
                     const char* event) {
  for (const auto& [key, r] : resources) {
    if (members.empty()) {
      out.add(newResource(types::MemberRoles{}, r, event));
      continue;
    }
    for (const auto& m : members) out.add(newResource(m, r, event));
  }
}

}  // namespace

// Additions are joined with the new state and deletions with the old, where removed members and
// resources are still found. If bob joins alice and c2 joins c1 in one update, bob gets authorize
// records for c1 and c2, alice gets a bind record for c2, and the bind record of bob for c2 is
// dropped as a repeat.
std::pair<std::vector<types::WorkspaceResource>, std::vector<types::WorkspaceResource>> compareWorkspaceChanges(
    int64_t workspaceId, const std::vector<types::WorkspaceResource>& oldWs,
    const std::vector<types::WorkspaceResource>& newWs, const ResourceByKey& addedRs, const ResourceByKey& deletedRs,
    const std::vector<WorkspaceAuthzEntry>& oldRoles, const std::vector<WorkspaceAuthzEntry>& newRoles,
    const MemberRolesByKey& addedMemberRole, const MemberRolesByKey& deletedMemberRole) {
  changeList added, deleted;
  // Member changes go first because the list keeps the first record of a key; swapping the calls
  // would change the event such repeats end up with.
  memberChanges(added, workspaceId, newWs, addedMemberRole, kEventAuthorize);
  resourceChanges(added, addedRs, transferWorkspaceAuthz(newRoles), kEventBindResource);
  memberChanges(deleted, workspaceId, oldWs, deletedMemberRole, kEventDeauthorize);
  resourceChanges(deleted, deletedRs, transferWorkspaceAuthz(oldRoles), kEventUnbindResource);
  return {added.take(), deleted.take()};
}

std::vector<types::MemberRoles> filterPlatformRoles(const workspaces& ws, const MembersRolesObject& memberRoles,
                                                    const std::vector<std::string>& watchingRoles) {
  const std::set<std::string> watched(watchingRoles.begin(), watchingRoles.end());
  std::vector<types::MemberRoles> out;
  for (const auto& m : memberRoles.members) {
    types::MemberRoles kept{m.member_name, m.member_type, {}};
    // An empty watch list means no restriction, but followPlatformRole still has to accept the
    // role.
    for (const auto& role : m.roles)
      if ((watched.empty() || watched.count(role)) && ws.followPlatformRole(role)) kept.Roles.push_back(role);
    if (!kept.Roles.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<types::RolePerms> filterRolePerms(const RolesObject& roles, const types::Quorlent& quorlent) {
  std::vector<types::RolePerms> out;
  for (const auto& role : roles.roles) {
    auto perms = groupPermsByResourceType(role.permissions, quorlent);
    if (perms.empty()) continue;
    out.push_back(types::RolePerms{role.name, role.auth_scope, types::TransformRoleType(role.type), std::move(perms)});
  }
  return out;
}

// The records carry the product permissions the role has now, not the difference, and an empty
// type. If a role goes from get, list to get, watch on one resource type, it is in both addedPerm
// and deletedPerm, each time with get and watch.
RoleChanges comparePravixRolesChange(const types::Quorlent& quorlent, const RolesObject& before,
                                     const RolesObject& after) {
  struct changeRoles {
    std::vector<std::string> before;
    // No value means that the role is gone, which differs from a role that is still there without
    // permissions of the product.
    std::optional<std::vector<std::string>> after;
  };
  auto productPerms = [&](const RoleEntry& role) {
    std::vector<std::string> out;
    for (const auto& p : role.permissions)
      if (PermEqualQuorlent(p, quorlent)) out.push_back(p);
    return out;
  };
  auto holds = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // Keyed by role name and auth scope.
  std::map<std::pair<std::string, std::string>, changeRoles> table;
  // The old side has to go in first, since it overwrites the entry whole. The scope is in the key,
  // so a role that moves to another scope counts as one deleted and one new.
  for (const auto& role : before.roles) table[{role.name, role.auth_scope}] = changeRoles{productPerms(role), std::nullopt};
  for (const auto& role : after.roles) table[{role.name, role.auth_scope}].after = productPerms(role);

  RoleChanges out;
  for (const auto& [key, c] : table) {
    const std::vector<std::string> now = c.after.value_or(std::vector<std::string>{});
    bool gained = std::any_of(now.begin(), now.end(), [&](const std::string& p) { return !holds(c.before, p); });
    bool lost = std::any_of(c.before.begin(), c.before.end(), [&](const std::string& p) { return !holds(now, p); });
    types::RolePerms record{key.first, key.second, "", groupPermsByResourceType(now, quorlent)};
    if (gained) out.addedPerm.push_back(record);
    if (lost) out.deletedPerm.push_back(record);
    if (!c.after) out.deletedRole.push_back(record);
  }
  return out;
}

}  // namespace oskel::pravix::wssdk
