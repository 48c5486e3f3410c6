/*
 * Implements the stop signal and the source that keeps its objects in memory. A put or delete
 * changes a map under `mu_`, then calls the handlers with `mu_` released but `delivery_` still
 * held, which keeps deliveries from different threads apart. `delivery_` is taken before `mu_`
 * wherever both are needed. Handlers hear nothing until `Start`, which has no effect before
 * `GetListers` has been called. The listers read the same maps directly, whether or not the source
 * has started.
 */
#include "pravix-api/wssdk/v1alpha1/source.h"

#include <optional>

namespace oskel::pravix::wssdk {

const char* KindTypeName(Kind kind) {
  switch (kind) {
    case Kind::Workspace:
      return "*v1alpha1.Workspace";
    case Kind::PravixRoles:
      return "*v1alpha1.PravixRoles";
    case Kind::MembersRoles:
      return "*v1alpha1.MembersRoles";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

void StopSignal::Close() {
  {
    // The flag changes under the lock so that a waiter cannot test it, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

bool StopSignal::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate absorbs spurious wake-ups and supplies the result: true at once if already
  // closed, false if `d` passes first.
  return cv_.wait_for(l, d, [&] { return closed_; });
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

template <typename Obj>
std::vector<ObjectHandlers<Obj>> MemorySource::objectHandlersOf() {
  if (!started_) return {};  // informers deliver only while they run
  // The null pointer only selects the overload for `Obj` and is never dereferenced. The list is
  // returned as a copy, so it can be used after `mu_` is released.
  return objectHandlers(static_cast<const Obj*>(nullptr));
}

// Whether the key was already held decides the event, not whether the content differs. Putting
// workspace "5" at version "1" and then at "2" calls `on_add`, then `on_update` with "1" and "2".
template <typename Obj>
void MemorySource::put(std::map<std::string, Obj>& store, Kind kind, std::string key, Obj obj) {
  std::lock_guard<std::recursive_mutex> d(delivery_);
  std::optional<Obj> old;
  std::vector<ObjectHandlers<Obj>> objectHandlers;
  {
    // `mu_` is held for this block only. Handlers may call the listers, which lock `mu_`
    // themselves, and it is not recursive.
    std::lock_guard<std::mutex> l(mu_);
    auto it = store.find(key);
    if (it != store.end()) old = it->second;
    store[key] = obj;
    objectHandlers = objectHandlersOf<Obj>();
  }
  for (auto& h : handlersOf(kind)) {
    if (old) {
      if (h.on_update) h.on_update(old->resource_version, obj.resource_version);
    } else if (h.on_add) {
      h.on_add();
    }
  }
  for (auto& h : objectHandlers) {
    if (old) {
      if (h.on_update) h.on_update(*old, obj);
    } else if (h.on_add) {
      h.on_add(obj);
    }
  }
}

template <typename Obj>
void MemorySource::erase(std::map<std::string, Obj>& store, Kind kind, const std::string& key) {
  std::lock_guard<std::recursive_mutex> d(delivery_);
  Obj last;
  std::vector<ObjectHandlers<Obj>> objectHandlers;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = store.find(key);
    // Deleting an unknown key notifies nobody.
    if (it == store.end()) return;
    // The last state is moved out before the entry goes, so handlers still receive it while a
    // lister called from them no longer finds the object.
    last = std::move(it->second);
    store.erase(it);
    objectHandlers = objectHandlersOf<Obj>();
  }
  for (auto& h : handlersOf(kind))
    if (h.on_delete) h.on_delete();
  for (auto& h : objectHandlers)
    if (h.on_delete) h.on_delete(last);
}

template <typename Obj>
void MemorySource::addObjectHandlers(std::map<std::string, Obj>& store, ObjectHandlers<Obj> handlers) {
  std::lock_guard<std::recursive_mutex> d(delivery_);
  std::vector<Obj> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Registering and copying the held objects happen under one lock, with `delivery_` held around
    // both and the replay, so no put falls in between. Before the start nothing is replayed here,
    // because `Start` does it.
    objectHandlers(static_cast<const Obj*>(nullptr)).push_back(handlers);
    if (started_)
      for (const auto& [k, v] : store) held.push_back(v);
  }
  for (const auto& o : held)
    if (handlers.on_add) handlers.on_add(o);
}

// Takes `mu_` itself, so it must be called without it. Handlers of one kind come out in the order
// they were added, as a multimap keeps that order for equal keys.
std::vector<EventHandlers> MemorySource::handlersOf(Kind kind) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<EventHandlers> out;
  if (!started_) return out;  // informers deliver only while they run
  auto [b, e] = handlers_.equal_range(kind);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void MemorySource::PutWorkspace(WorkspaceObject obj) {
  // The key is copied first because the order in which arguments are evaluated is not fixed:
  // reading `obj.name` in the same call could find it already moved from.
  std::string key = obj.name;
  put(workspaces_, Kind::Workspace, key, std::move(obj));
}

void MemorySource::DeleteWorkspace(const std::string& name) { erase(workspaces_, Kind::Workspace, name); }

void MemorySource::PutRoles(RolesObject obj) {
  // The namespace is part of the key, so equal names in two namespaces stay apart, as in
  // "pravix-system/roles". `DeleteRoles` must build the key the same way.
  std::string key = obj.namespace_ + "/" + obj.name;
  put(roles_, Kind::PravixRoles, key, std::move(obj));
}

void MemorySource::DeleteRoles(const std::string& namespace_, const std::string& name) {
  erase(roles_, Kind::PravixRoles, namespace_ + "/" + name);
}

void MemorySource::PutMembersRoles(MembersRolesObject obj) {
  std::string key = obj.name;
  put(members_roles_, Kind::MembersRoles, key, std::move(obj));
}

void MemorySource::DeleteMembersRoles(const std::string& name) { erase(members_roles_, Kind::MembersRoles, name); }

void MemorySource::AddObjectHandlers(ObjectHandlers<WorkspaceObject> handlers) {
  addObjectHandlers(workspaces_, std::move(handlers));
}
void MemorySource::AddObjectHandlers(ObjectHandlers<RolesObject> handlers) {
  addObjectHandlers(roles_, std::move(handlers));
}
void MemorySource::AddObjectHandlers(ObjectHandlers<MembersRolesObject> handlers) {
  addObjectHandlers(members_roles_, std::move(handlers));
}

// Listers look the error up on each call, so a change also reaches those already handed out.
void MemorySource::SetListError(Kind kind, std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  if (error.empty())
    list_errors_.erase(kind);
  else
    list_errors_[kind] = std::move(error);
}

void MemorySource::SetSynced(bool synced) {
  {
    std::lock_guard<std::mutex> l(mu_);
    synced_ = synced;
  }
  // `cv_` also serves `WaitUntilSyncWaited`, so waking a single thread could pick the wrong one.
  cv_.notify_all();
}

void MemorySource::WaitUntilSyncWaited() {
  std::unique_lock<std::mutex> l(mu_);
  // Counts callers waiting now; a wait that has already ended does not satisfy it.
  cv_.wait(l, [&] { return sync_waiters_ > 0; });
}

bool MemorySource::started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

Listers MemorySource::GetListers() {
  {
    std::lock_guard<std::mutex> l(mu_);
    listers_asked_ = true;
  }
  Listers out;
  // The listers capture `this`, so the source must outlive them. The error check comes before the
  // clear, so a failing lister leaves the caller's vector unchanged.
  out.workspaces = [this](std::vector<WorkspaceObject>* objs) -> Err {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = list_errors_.find(Kind::Workspace); it != list_errors_.end()) return utils::NewError(it->second);
    objs->clear();
    for (const auto& [k, v] : workspaces_) objs->push_back(v);
    return nullptr;
  };
  out.roles = [this](std::vector<RolesObject>* objs) -> Err {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = list_errors_.find(Kind::PravixRoles); it != list_errors_.end()) return utils::NewError(it->second);
    objs->clear();
    for (const auto& [k, v] : roles_) objs->push_back(v);
    return nullptr;
  };
  out.membersRoles = [this](std::vector<MembersRolesObject>* objs) -> Err {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = list_errors_.find(Kind::MembersRoles); it != list_errors_.end())
      return utils::NewError(it->second);
    objs->clear();
    for (const auto& [k, v] : members_roles_) objs->push_back(v);
    return nullptr;
  };
  return out;
}

// Nothing is replayed to these handlers, here or in `Start`: they hear only of changes made while
// the source is started.
void MemorySource::AddEventHandlers(Kind kind, EventHandlers handlers) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_.emplace(kind, std::move(handlers));
}

// One handler set hears all the objects before the next set begins, in key order, which is string
// order: "10" comes before "5".
template <typename Obj>
static void replay(const std::vector<ObjectHandlers<Obj>>& handlers, const std::map<std::string, Obj>& held) {
  for (const auto& h : handlers)
    for (const auto& [k, o] : held)
      if (h.on_add) h.on_add(o);
}

void MemorySource::Start(std::shared_ptr<StopSignal> /*stop*/) {
  // Held through the replay, so a put from another thread waits and its notification follows the
  // additions.
  std::lock_guard<std::recursive_mutex> d(delivery_);
  std::map<std::string, WorkspaceObject> workspaces;
  std::map<std::string, RolesObject> roles;
  std::map<std::string, MembersRolesObject> membersRoles;
  std::vector<ObjectHandlers<WorkspaceObject>> wh;
  std::vector<ObjectHandlers<RolesObject>> rh;
  std::vector<ObjectHandlers<MembersRolesObject>> mh;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_ || !listers_asked_) return;
    started_ = true;
    // Objects and handlers are copied so that the replay can run without `mu_`.
    workspaces = workspaces_;
    roles = roles_;
    membersRoles = members_roles_;
    wh = workspace_handlers_;
    rh = roles_handlers_;
    mh = members_roles_handlers_;
  }
  // Like an informer's first list: every held object is an addition.
  replay(wh, workspaces);
  replay(rh, roles);
  replay(mh, membersRoles);
}

std::vector<std::pair<std::string, bool>> MemorySource::WaitForCacheSync(std::shared_ptr<StopSignal> stop) {
  std::unique_lock<std::mutex> l(mu_);
  // Raised before the notification, so that `WaitUntilSyncWaited` finds the new count when it
  // wakes.
  ++sync_waiters_;
  cv_.notify_all();
  // The stop signal has its own lock: poll it between waits on ours.
  while (!synced_ && !stop->Closed()) cv_.wait_for(l, std::chrono::milliseconds(20));
  --sync_waiters_;
  std::vector<std::pair<std::string, bool>> out;
  // An unstarted source has no informers to report, so the result is empty rather than three
  // failures.
  if (!started_) return out;
  // One flag stands for all three kinds, so a wait ended by `stop` while still unsynced reports
  // each of them as false.
  for (Kind k : {Kind::Workspace, Kind::PravixRoles, Kind::MembersRoles}) out.emplace_back(KindTypeName(k), synced_);
  return out;
}

}  // namespace oskel::pravix::wssdk
