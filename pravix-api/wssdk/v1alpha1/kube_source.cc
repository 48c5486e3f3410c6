/*
 * Serves the `Source` interface from Kubernetes informers. Typed API objects are copied into plain
 * records, so nothing past this point handles API types, and one shared informer factory backs the
 * listers and both sorts of handlers. Asking for listers or attaching handlers names the informers
 * wanted, `Start` runs them, and `WaitForCacheSync` reports on them. The caller's stop signal and
 * the channel the informers take are different types, so a thread started by the first `Start`
 * carries a close from one to the other.
 */
#include "pravix-api/wssdk/v1alpha1/kube_source.h"

#include <mutex>
#include <thread>
#include <typeindex>

#include "pravix-api/crd/client/clientset/versioned/clientset.h"
#include "pravix-api/crd/client/informers/externalversions/factory.h"

namespace oskel::pravix::wssdk {

namespace {

namespace api = ::oskel::pravix::v1alpha1;
namespace inf = ::oskel::pravix::informers;

// A null API list reads as an empty one, which lets the conversions below loop without null
// checks. The result is a copy; used directly in a range-for, it lives until the loop ends.
template <typename T>
std::vector<T> items(const api::List<T>& l) {
  return l ? *l : std::vector<T>{};
}

// A null object or missing metadata gives an empty version, so the update is still reported.
std::string versionOf(const kube::ObjectPtr& o) {
  const auto* m = o ? o->GetObjectMeta() : nullptr;
  return m ? m->ResourceVersion : std::string();
}

// The braces fill `WorkspaceObject` by position. Its leading fields are all strings, so reordering
// them in the struct would still compile here and silently swap values.
WorkspaceObject plain(const api::Workspace& o) {
  WorkspaceObject w{o.ObjectMeta.Name, o.ObjectMeta.ResourceVersion, o.Spec.Alias, {}, {}};
  for (const auto& a : items(o.Status.Authz)) w.authz.push_back({a.MemberName, a.MemberType, items(a.Roles)});
  for (const auto& r : items(o.Status.Resources)) w.resources.push_back({r.ResourceType, r.ResourceScope, r.ResourceName});
  return w;
}

RolesObject plain(const api::PravixRoles& o) {
  RolesObject r{o.ObjectMeta.Namespace, o.ObjectMeta.Name, o.ObjectMeta.ResourceVersion, {}};
  for (const auto& role : items(o.Status.Roles))
    r.roles.push_back({role.Name, role.AuthScope, role.Type, items(role.Permissions)});
  return r;
}

MembersRolesObject plain(const api::MembersRoles& o) {
  MembersRolesObject m{o.ObjectMeta.Name, o.ObjectMeta.ResourceVersion, {}};
  for (const auto& e : items(o.Status.Members)) m.members.push_back({e.MemberType, e.MemberName, items(e.Roles)});
  return m;
}

// A lister over one kind, as plain records.
template <typename Api, typename Obj, typename Lister>
std::function<Err(std::vector<Obj>*)> plainLister(Lister lister) {
  // The lister is captured by value, so the function stays usable after `GetListers` has returned.
  return [lister](std::vector<Obj>* out) -> Err {
    std::vector<std::shared_ptr<const Api>> objs;
    // Returns before `out` is cleared, so a failed listing leaves the caller's vector as it was.
    if (auto e = lister.List(kube::Selector::Everything(), &objs)) return utils::NewError(e.Message());
    out->clear();
    for (const auto& o : objs) out->push_back(plain(*o));
    return nullptr;
  };
}

// The object a notification carries, as a plain record; false when it is
// not of the informer's kind.
template <typename Api, typename Obj>
bool plainOf(const kube::ObjectPtr& o, Obj* out) {
  // The cast of a null pointer is null as well, so an empty `ObjectPtr` also ends in false with
  // `*out` untouched.
  const auto* typed = dynamic_cast<const Api*>(o.get());
  if (typed == nullptr) return false;
  *out = plain(*typed);
  return true;
}

// Each callback holds its own copy of `h` and tests the wanted function first, so an object is not
// converted when nobody listens for that event. An update is passed on only when both the old and
// the new object convert.
template <typename Api, typename Obj>
kube::ResourceEventHandler objectHandler(ObjectHandlers<Obj> h) {
  kube::ResourceEventHandler r;
  r.OnAdd = [h](const kube::ObjectPtr& o, bool) {
    Obj obj;
    if (h.on_add && plainOf<Api>(o, &obj)) h.on_add(obj);
  };
  r.OnUpdate = [h](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
    Obj oldObj, newObj;
    if (h.on_update && plainOf<Api>(o, &oldObj) && plainOf<Api>(n, &newObj)) h.on_update(oldObj, newObj);
  };
  // The informer hands a deletion the last state it knew, also when it
  // learned of the deletion only by listing again.
  r.OnDelete = [h](const kube::ObjectPtr& o) {
    Obj obj;
    if (h.on_delete && plainOf<Api>(o, &obj)) h.on_delete(obj);
  };
  return r;
}

class kubeSource final : public Source {
 public:
  kubeSource(std::shared_ptr<versioned::Clientset> cs, std::chrono::seconds resync)
      : cs_(std::move(cs)), factory_(inf::NewSharedInformerFactory(cs_, resync)) {}

  // `kstop_` has to close before the join: the bridge thread checks it after each 100 ms wait and
  // would otherwise run until the caller's signal closes. The thread is not joinable when `Start`
  // was never called.
  ~kubeSource() override {
    kstop_.Close();
    if (bridge_.joinable()) bridge_.join();
  }

  Listers GetListers() override {
    auto v = factory_->Pravix().V1alpha1();
    auto wl = v.Workspaces().Lister();
    auto rl = v.PravixRoleses().Lister();
    auto ml = v.MembersRoleses().Lister();
    Listers l;
    l.workspaces = plainLister<api::Workspace, WorkspaceObject>(wl);
    l.roles = plainLister<api::PravixRoles, RolesObject>(rl);
    l.membersRoles = plainLister<api::MembersRoles, MembersRolesObject>(ml);
    return l;
  }

  void AddEventHandlers(Kind kind, EventHandlers h) override {
    kube::ResourceEventHandler r;
    r.OnAdd = [h](const kube::ObjectPtr&, bool) {
      if (h.on_add) h.on_add();
    };
    r.OnUpdate = [h](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
      if (h.on_update) h.on_update(versionOf(o), versionOf(n));
    };
    r.OnDelete = [h](const kube::ObjectPtr&) {
      if (h.on_delete) h.on_delete();
    };
    informerOf(kind)->AddEventHandler(std::move(r));
  }

  void AddObjectHandlers(ObjectHandlers<WorkspaceObject> h) override {
    informerOf(Kind::Workspace)->AddEventHandler(objectHandler<api::Workspace>(std::move(h)));
  }
  void AddObjectHandlers(ObjectHandlers<RolesObject> h) override {
    informerOf(Kind::PravixRoles)->AddEventHandler(objectHandler<api::PravixRoles>(std::move(h)));
  }
  void AddObjectHandlers(ObjectHandlers<MembersRolesObject> h) override {
    informerOf(Kind::MembersRoles)->AddEventHandler(objectHandler<api::MembersRoles>(std::move(h)));
  }

  // The bridge thread is made once and follows the signal given to the first call; a signal passed
  // to a later call is not watched. The factory is started on every call, which picks up informers
  // asked for in between.
  void Start(std::shared_ptr<StopSignal> stop) override {
    std::call_once(bridged_, [&] {
      // Our stop signal closes the informers' own.
      bridge_ = std::thread([this, stop] {
        // A closing `stop` ends the wait at once. The 100 ms only bounds how long the thread takes
        // to notice that the destructor closed `kstop_`.
        while (!stop->WaitFor(std::chrono::milliseconds(100)))
          if (kstop_.IsClosed()) return;
        kstop_.Close();
      });
    });
    factory_->Start(kstop_);
  }

  // The argument is unused because the wait ends through `kstop_`, which the bridge closes when
  // the signal given to `Start` closes.
  std::vector<std::pair<std::string, bool>> WaitForCacheSync(std::shared_ptr<StopSignal> /*stop*/) override {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [type, synced] : factory_->WaitForCacheSync(kstop_)) {
      // The name from `typeid` is implementation-defined, so the three known kinds are given the
      // same names that `MemorySource` reports. Another type would keep the raw name.
      std::string name = type.name();
      if (type == std::type_index(typeid(api::Workspace)))
        name = KindTypeName(Kind::Workspace);
      else if (type == std::type_index(typeid(api::PravixRoles)))
        name = KindTypeName(Kind::PravixRoles);
      else if (type == std::type_index(typeid(api::MembersRoles)))
        name = KindTypeName(Kind::MembersRoles);
      out.emplace_back(name, synced);
    }
    return out;
  }

 private:
  inf::InformerPtr informerOf(Kind kind) {
    auto v = factory_->Pravix().V1alpha1();
    switch (kind) {
      case Kind::Workspace:
        return v.Workspaces().Informer();
      case Kind::PravixRoles:
        return v.PravixRoleses().Informer();
      case Kind::MembersRoles:
        // Leaves the switch for the return below it, so every path returns an informer.
        break;
    }
    return v.MembersRoleses().Informer();
  }

  // Must stay declared before `factory_`: members are initialised in declaration order, and the
  // factory is built from `cs_` after the constructor's parameter has been moved from.
  std::shared_ptr<versioned::Clientset> cs_;
  std::unique_ptr<inf::SharedInformerFactory> factory_;
  kube::StopChannel kstop_;
  std::once_flag bridged_;
  std::thread bridge_;
};

}  // namespace

Ret<std::shared_ptr<Source>> NewKubeSource(const kube::Config& config, std::chrono::seconds informerResync) {
  std::shared_ptr<versioned::Clientset> cs;
  if (auto e = versioned::Clientset::NewForConfig(config, &cs)) return {nullptr, utils::NewError(e.Message())};
  return {std::make_shared<kubeSource>(std::move(cs), informerResync), nullptr};
}

Ret<std::shared_ptr<Interface>> NewWSSDKClient(const kube::Config& config, types::Quorlent quorlent,
                                               std::chrono::seconds informerResync,
                                               const std::vector<types::ResourceType>& resourceTypes,
                                               const std::vector<SdkOption>& opts) {
  auto [source, err] = NewKubeSource(config, informerResync);
  if (err) return {nullptr, err};
  return NewWSSDKClient(std::move(source), std::move(quorlent), resourceTypes, opts);
}

}  // namespace oskel::pravix::wssdk
