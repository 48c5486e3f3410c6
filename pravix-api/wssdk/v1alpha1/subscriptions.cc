/*
 * Turns informer notifications about workspaces, member roles and role definitions into change
 * records for one subscriber. Each builder returns a handler set: additions and deletions share
 * one callable that fills one side of the record, while updates first compare resource versions
 * and then diff the filtered old and new objects. The lambdas hold copies of their settings, so
 * they can run long after the builder returns. Records that need roles read the cache snapshot
 * current at the notification, so the same object can give different records at different times.
 */
#include "pravix-api/wssdk/v1alpha1/subscriptions.h"

#include <tuple>
#include <utility>

#include "pravix-api/wssdk/v1alpha1/changes.h"

namespace oskel::pravix::wssdk {

namespace {

template <typename Handler, typename Record>
void deliver(const Handler& handler, const Record& record) {
  // Calling an empty std::function would throw, so a subscriber without a handler is skipped.
  if (!handler) return;
  rpc::CallContext background;  // no deadline, no metadata, no values
  handler(background, record);
}

// A periodic resync hands every object over again unchanged.
template <typename Obj>
bool changed(const Obj& o, const Obj& n) {
  return o.resource_version != n.resource_version;
}

// Handlers of additions and deletions that both go to `whole(object, deleted)`.
template <typename Obj, typename Whole>
ObjectHandlers<Obj> wholeObjects(Whole whole) {
  // Leaves on_update unset; each builder assigns its own, because an update needs both objects.
  ObjectHandlers<Obj> h;
  h.on_add = [whole](const Obj& o) { whole(o, false); };
  h.on_delete = [whole](const Obj& o) { whole(o, true); };
  return h;
}

// Drops the keys and keeps the map's iteration order.
std::vector<types::WorkspaceResource> valuesOf(const ResourceByKey& byKey) {
  std::vector<types::WorkspaceResource> out;
  for (const auto& [key, r] : byKey) out.push_back(r);
  return out;
}

}  // namespace

ObjectHandlers<WorkspaceObject> deltaResourcesHandlers(subscriptionScope scope, types::DeltaResourceHandler handler) {
  auto h = wholeObjects<WorkspaceObject>([scope, handler](const WorkspaceObject& w, bool deleted) {
    auto resources = filterWorkspaceResources(scope.resourceTypes, w, scope.idLines.get());
    // An object without a watched resource ends here, before the snapshot is loaded, and gives no
    // record.
    if (resources.empty()) return;
    // The loaded pointer keeps this snapshot alive while the members are filled in, even if a
    // newer one is stored meanwhile. It is null until the first Start.
    auto ws = scope.caches->load();
    if (!ws) return;
    types::Events ev;
    (deleted ? ev.Deleted : ev.Added) =
        fillWorkspacesResourceWithMembers(*ws, resources, transferWorkspaceAuthz(w.authz));
    deliver(handler, ev);  // also when no member holds a role of the module
  });
  h.on_update = [scope, handler](const WorkspaceObject& o, const WorkspaceObject& n) {
    if (!changed(o, n)) return;
    auto before = filterWorkspaceResources(scope.resourceTypes, o, scope.idLines.get());
    auto after = filterWorkspaceResources(scope.resourceTypes, n, scope.idLines.get());
    auto [addedRs, deletedRs] = compareWorkspaceResourceChange(before, after);
    auto [addedMembers, deletedMembers] = compareWorkspaceAuthzChange(o.authz, n.authz);
    int64_t id = 0;
    // Without a numeric id, as with the name "x1", the whole update is dropped.
    if (!workspaceIdOf(o.name, &id, scope.idLines.get())) return;
    types::Events ev;
    // Resource and member changes meet in one record. If workspace 5 holds c1 with alice, and c2
    // and bob are added, Added gets bob on c1 and c2 as authorize and alice on c2 as
    // bind-resource.
    std::tie(ev.Added, ev.Deleted) = compareWorkspaceChanges(id, before, after, addedRs, deletedRs, o.authz, n.authz,
                                                             addedMembers, deletedMembers);
    deliver(handler, ev);  // also when nothing changed but the version
  };
  return h;
}

ObjectHandlers<WorkspaceObject> deltaResourceWithoutMemberHandlers(subscriptionScope scope,
                                                                    types::DeltaResourceHandler handler) {
  auto h = wholeObjects<WorkspaceObject>([scope, handler](const WorkspaceObject& w, bool deleted) {
    types::Events ev;
    (deleted ? ev.Deleted : ev.Added) = filterWorkspaceResources(scope.resourceTypes, w, scope.idLines.get());
    if (!ev.Added.empty() || !ev.Deleted.empty()) deliver(handler, ev);
  });
  h.on_update = [scope, handler](const WorkspaceObject& o, const WorkspaceObject& n) {
    if (!changed(o, n)) return;
    // Replacing c5 with c6 gives one record with c6 added and c5 deleted. Changes to members alone
    // leave both maps empty and are not delivered.
    auto [added, deleted] = compareWorkspaceResourceChange(filterWorkspaceResources(scope.resourceTypes, o, scope.idLines.get()),
                                                           filterWorkspaceResources(scope.resourceTypes, n, scope.idLines.get()));
    if (added.empty() && deleted.empty()) return;
    deliver(handler, types::Events{valuesOf(added), valuesOf(deleted)});
  };
  return h;
}

ObjectHandlers<MembersRolesObject> deltaGlobalAuthzHandlers(subscriptionScope scope,
                                                            std::vector<std::string> watchingRoles,
                                                            types::DeltaGlobalRolesHandler handler) {
  // Without a snapshot the result is empty, so an addition or deletion then reaches nobody.
  auto filtered = [scope, watchingRoles](const MembersRolesObject& m) -> std::vector<types::MemberRoles> {
    auto ws = scope.caches->load();
    return ws ? filterPlatformRoles(*ws, m, watchingRoles) : std::vector<types::MemberRoles>{};
  };
  auto h = wholeObjects<MembersRolesObject>([filtered, handler](const MembersRolesObject& m, bool deleted) {
    types::DeltaMemberRoles delta;
    (deleted ? delta.Deleted : delta.Added) = filtered(m);
    if (!delta.Added.empty() || !delta.Deleted.empty()) deliver(handler, delta);
  });
  h.on_update = [filtered, handler](const MembersRolesObject& o, const MembersRolesObject& n) {
    if (!changed(o, n)) return;
    types::DeltaMemberRoles delta;
    // Both sides are filtered before the comparison, so a change in an unwatched role leaves no
    // trace in the lists. Watching only Admin, a member who loses PlatLum gives two empty lists.
    std::tie(delta.Added, delta.Deleted) = comparePlatformRoleChange(filtered(o), filtered(n));
    deliver(handler, delta);  // also when both lists are empty
  };
  return h;
}

ObjectHandlers<RolesObject> roleChangeHandlers(subscriptionScope scope, types::RoleChangeHandler handler) {
  // Copied out so that the lambdas hold this value alone and not the caches.
  const types::Quorlent quorlent = scope.quorlent;
  // The roles of an object that comes or goes are reported as permissions
  // added or deleted, never as deleted roles.
  auto h = wholeObjects<RolesObject>([quorlent, handler](const RolesObject& p, bool deleted) {
    types::RoleChangedEvents ev;
    (deleted ? ev.DeletedPerm : ev.AddedPerm) = filterRolePerms(p, quorlent);
    if (!ev.AddedPerm.empty() || !ev.DeletedPerm.empty()) deliver(handler, ev);
  });
  h.on_update = [quorlent, handler](const RolesObject& o, const RolesObject& n) {
    if (!changed(o, n)) return;
    RoleChanges c = comparePravixRolesChange(quorlent, o, n);
    // All three lists count: a removed role without permissions of this module appears only in
    // deletedRole, while a removed one that had some appears in deletedPerm too.
    if (c.addedPerm.empty() && c.deletedPerm.empty() && c.deletedRole.empty()) return;
    deliver(handler, types::RoleChangedEvents{c.addedPerm, c.deletedPerm, c.deletedRole});
  };
  return h;
}

}  // namespace oskel::pravix::wssdk
