#include "pravix-api/wssdk/v1alpha1/source.h"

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
  return "";
}

void StopSignal::Close() {
  {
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
  return cv_.wait_for(l, d, [&] { return closed_; });
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

template <typename Obj>
void MemorySource::put(std::map<std::string, Obj>& store, Kind kind, std::string key, Obj obj) {
  std::string old_version;
  bool update = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = store.find(key);
    if (it != store.end()) {
      update = true;
      old_version = it->second.resource_version;
    }
    store[key] = obj;
  }
  for (auto& h : handlersOf(kind)) {
    if (update) {
      if (h.on_update) h.on_update(old_version, obj.resource_version);
    } else if (h.on_add) {
      h.on_add();
    }
  }
}

void MemorySource::deleted(Kind kind) {
  for (auto& h : handlersOf(kind))
    if (h.on_delete) h.on_delete();
}

std::vector<EventHandlers> MemorySource::handlersOf(Kind kind) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<EventHandlers> out;
  if (!started_) return out;  // informers deliver only while they run
  auto [b, e] = handlers_.equal_range(kind);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void MemorySource::PutWorkspace(WorkspaceObject obj) {
  std::string key = obj.name;
  put(workspaces_, Kind::Workspace, key, std::move(obj));
}

void MemorySource::DeleteWorkspace(const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (workspaces_.erase(name) == 0) return;
  }
  deleted(Kind::Workspace);
}

void MemorySource::PutRoles(RolesObject obj) {
  std::string key = obj.namespace_ + "/" + obj.name;
  put(roles_, Kind::PravixRoles, key, std::move(obj));
}

void MemorySource::DeleteRoles(const std::string& namespace_, const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (roles_.erase(namespace_ + "/" + name) == 0) return;
  }
  deleted(Kind::PravixRoles);
}

void MemorySource::PutMembersRoles(MembersRolesObject obj) {
  std::string key = obj.name;
  put(members_roles_, Kind::MembersRoles, key, std::move(obj));
}

void MemorySource::DeleteMembersRoles(const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (members_roles_.erase(name) == 0) return;
  }
  deleted(Kind::MembersRoles);
}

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
  cv_.notify_all();
}

void MemorySource::WaitUntilSyncWaited() {
  std::unique_lock<std::mutex> l(mu_);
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

void MemorySource::AddEventHandlers(Kind kind, EventHandlers handlers) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_.emplace(kind, std::move(handlers));
}

void MemorySource::Start(std::shared_ptr<StopSignal> /*stop*/) {
  std::lock_guard<std::mutex> l(mu_);
  if (listers_asked_) started_ = true;
}

std::vector<std::pair<std::string, bool>> MemorySource::WaitForCacheSync(std::shared_ptr<StopSignal> stop) {
  std::unique_lock<std::mutex> l(mu_);
  ++sync_waiters_;
  cv_.notify_all();
  // The stop signal has its own lock: poll it between waits on ours.
  while (!synced_ && !stop->Closed()) cv_.wait_for(l, std::chrono::milliseconds(20));
  --sync_waiters_;
  std::vector<std::pair<std::string, bool>> out;
  if (!started_) return out;
  for (Kind k : {Kind::Workspace, Kind::PravixRoles, Kind::MembersRoles}) out.emplace_back(KindTypeName(k), synced_);
  return out;
}

}  // namespace oskel::pravix::wssdk
