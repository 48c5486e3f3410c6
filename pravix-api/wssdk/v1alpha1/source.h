#pragma once

// The edge between the workspace SDK and the informers that watch the
// global-management custom resources. The SDK reads three kinds (Workspace,
// PravixRoles, MembersRoles) only through the plain records and the `Source`
// interface below, so that its caches and queries work the same whether the
// objects come from a Kubernetes API server or from memory.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pravix-api/utils/errors.h"

namespace oskel::pravix::wssdk {

using utils::Err;

// What the SDK reads of a Workspace object. `name` is the workspace id.
struct WorkspaceAuthzEntry {
  std::string member_name;
  std::string member_type;
  std::vector<std::string> roles;
};
struct WorkspaceResourceEntry {
  std::string resource_type;
  std::string resource_scope;
  std::string resource_name;
};
struct WorkspaceObject {
  std::string name;
  std::string resource_version;
  std::string alias;
  std::vector<WorkspaceAuthzEntry> authz;
  std::vector<WorkspaceResourceEntry> resources;
};

// What the SDK reads of a PravixRoles object.
struct RoleEntry {
  std::string name;
  std::string auth_scope;
  std::string type;  // "internal" or "custom"
  std::vector<std::string> permissions;
};
struct RolesObject {
  std::string namespace_;
  std::string name;
  std::string resource_version;
  std::vector<RoleEntry> roles;
};

// What the SDK reads of a MembersRoles object.
struct MemberEntry {
  std::string member_type;
  std::string member_name;
  std::vector<std::string> roles;
};
struct MembersRolesObject {
  std::string name;
  std::string resource_version;
  std::vector<MemberEntry> members;
};

// Listers over the informers' caches: every object of a kind, every
// namespace, no selector, in no fixed order.
struct Listers {
  std::function<Err(std::vector<WorkspaceObject>*)> workspaces;
  std::function<Err(std::vector<RolesObject>*)> roles;
  std::function<Err(std::vector<MembersRolesObject>*)> membersRoles;
};

enum class Kind { Workspace, PravixRoles, MembersRoles };

// The object type names an informer reports when it syncs.
const char* KindTypeName(Kind kind);  // "*v1alpha1.Workspace", ...

// One informer's notifications, reduced to what the SDK looks at: an update
// carries the resource versions of the old and the new object.
struct EventHandlers {
  std::function<void()> on_add;
  std::function<void(const std::string& old_version, const std::string& new_version)> on_update;
  std::function<void()> on_delete;
};

// One informer's notifications with the objects themselves, for the change
// subscriptions. A deletion carries the last state the informer knew.
template <typename Obj>
struct ObjectHandlers {
  std::function<void(const Obj&)> on_add;
  std::function<void(const Obj& old_obj, const Obj& new_obj)> on_update;
  std::function<void(const Obj&)> on_delete;
};

// A signal that is closed once and never reopened.
class StopSignal {
 public:
  void Close();
  bool Closed() const;
  // Waits until the signal closes or `d` passes; true when closed.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The informer machinery the SDK client drives.
class Source {
 public:
  virtual ~Source() = default;
  // Asking for the listers makes the three informers exist.
  virtual Listers GetListers() = 0;
  virtual void AddEventHandlers(Kind kind, EventHandlers handlers) = 0;
  // Attaches a set of handlers that see the objects (asking makes the
  // informer exist). A set attached while the informer runs first hears one
  // addition per object it holds. Each set hears its notifications one at a
  // time, in the order the informer observed them.
  virtual void AddObjectHandlers(ObjectHandlers<WorkspaceObject> handlers) = 0;
  virtual void AddObjectHandlers(ObjectHandlers<RolesObject> handlers) = 0;
  virtual void AddObjectHandlers(ObjectHandlers<MembersRolesObject> handlers) = 0;
  // Starts every informer asked for so far; running ones are left alone.
  virtual void Start(std::shared_ptr<StopSignal> stop) = 0;
  // Waits until every started informer has synced or `stop` closes; one
  // entry a started informer: its object type name and whether it synced.
  virtual std::vector<std::pair<std::string, bool>> WaitForCacheSync(std::shared_ptr<StopSignal> stop) = 0;
};

// A source whose objects live in memory: the embedding program (or a test)
// puts, replaces and deletes objects, and the registered handlers hear of it
// as they would from an informer. Until `SetSynced(true)` the caches count
// as not synced and `WaitForCacheSync` waits.
class MemorySource final : public Source {
 public:
  explicit MemorySource(bool synced = true) : synced_(synced) {}

  void PutWorkspace(WorkspaceObject obj);
  void DeleteWorkspace(const std::string& name);
  void PutRoles(RolesObject obj);
  void DeleteRoles(const std::string& namespace_, const std::string& name);
  void PutMembersRoles(MembersRolesObject obj);
  void DeleteMembersRoles(const std::string& name);
  // Makes every lister of a kind fail (text of the error) or work again ("").
  void SetListError(Kind kind, std::string error);

  void SetSynced(bool synced);
  // Waits until a caller is inside WaitForCacheSync.
  void WaitUntilSyncWaited();
  bool started() const;

  Listers GetListers() override;
  void AddEventHandlers(Kind kind, EventHandlers handlers) override;
  void AddObjectHandlers(ObjectHandlers<WorkspaceObject> handlers) override;
  void AddObjectHandlers(ObjectHandlers<RolesObject> handlers) override;
  void AddObjectHandlers(ObjectHandlers<MembersRolesObject> handlers) override;
  void Start(std::shared_ptr<StopSignal> stop) override;
  std::vector<std::pair<std::string, bool>> WaitForCacheSync(std::shared_ptr<StopSignal> stop) override;

 private:
  template <typename Obj>
  void put(std::map<std::string, Obj>& store, Kind kind, std::string key, Obj obj);
  template <typename Obj>
  void erase(std::map<std::string, Obj>& store, Kind kind, const std::string& key);
  template <typename Obj>
  void addObjectHandlers(std::map<std::string, Obj>& store, ObjectHandlers<Obj> handlers);
  std::vector<EventHandlers> handlersOf(Kind kind);
  template <typename Obj>
  std::vector<ObjectHandlers<Obj>> objectHandlersOf();  // mu_ held
  std::vector<ObjectHandlers<WorkspaceObject>>& objectHandlers(const WorkspaceObject*) { return workspace_handlers_; }
  std::vector<ObjectHandlers<RolesObject>>& objectHandlers(const RolesObject*) { return roles_handlers_; }
  std::vector<ObjectHandlers<MembersRolesObject>>& objectHandlers(const MembersRolesObject*) {
    return members_roles_handlers_;
  }

  // Orders every delivery: a change and its notifications, and a replay,
  // happen as one step. Recursive, so that a handler may change objects.
  std::recursive_mutex delivery_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool synced_;
  bool started_ = false;
  int sync_waiters_ = 0;
  bool listers_asked_ = false;
  std::map<std::string, WorkspaceObject> workspaces_;
  std::map<std::string, RolesObject> roles_;
  std::map<std::string, MembersRolesObject> members_roles_;
  std::map<Kind, std::string> list_errors_;
  std::multimap<Kind, EventHandlers> handlers_;
  std::vector<ObjectHandlers<WorkspaceObject>> workspace_handlers_;
  std::vector<ObjectHandlers<RolesObject>> roles_handlers_;
  std::vector<ObjectHandlers<MembersRolesObject>> members_roles_handlers_;
};

}  // namespace oskel::pravix::wssdk
