#include "pravix-api/wssdk/v1alpha1/kube_source.h"

#include <mutex>
#include <thread>
#include <typeindex>

#include "crd/client/clientset/versioned/clientset.h"
#include "crd/client/informers/externalversions/factory.h"

namespace oskel::pravix::wssdk {

namespace {

namespace api = ::oskel::pravix::v1alpha1;
namespace inf = ::oskel::pravix::informers;

template <typename T>
std::vector<T> items(const api::List<T>& l) {
  return l ? *l : std::vector<T>{};
}

std::string versionOf(const kube::ObjectPtr& o) {
  const auto* m = o ? o->GetObjectMeta() : nullptr;
  return m ? m->ResourceVersion : std::string();
}

class kubeSource final : public Source {
 public:
  kubeSource(std::shared_ptr<versioned::Clientset> cs, std::chrono::seconds resync)
      : cs_(std::move(cs)), factory_(inf::NewSharedInformerFactory(cs_, resync)) {}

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
    l.workspaces = [wl](std::vector<WorkspaceObject>* out) -> Err {
      std::vector<std::shared_ptr<const api::Workspace>> objs;
      if (auto e = wl.List(kube::Selector::Everything(), &objs)) return utils::NewError(e.Message());
      out->clear();
      for (const auto& o : objs) {
        WorkspaceObject w{o->ObjectMeta.Name, o->ObjectMeta.ResourceVersion, o->Spec.Alias, {}, {}};
        for (const auto& a : items(o->Status.Authz)) w.authz.push_back({a.MemberName, a.MemberType, items(a.Roles)});
        for (const auto& r : items(o->Status.Resources))
          w.resources.push_back({r.ResourceType, r.ResourceScope, r.ResourceName});
        out->push_back(std::move(w));
      }
      return nullptr;
    };
    l.roles = [rl](std::vector<RolesObject>* out) -> Err {
      std::vector<std::shared_ptr<const api::PravixRoles>> objs;
      if (auto e = rl.List(kube::Selector::Everything(), &objs)) return utils::NewError(e.Message());
      out->clear();
      for (const auto& o : objs) {
        RolesObject r{o->ObjectMeta.Namespace, o->ObjectMeta.Name, o->ObjectMeta.ResourceVersion, {}};
        for (const auto& role : items(o->Status.Roles))
          r.roles.push_back({role.Name, role.AuthScope, role.Type, items(role.Permissions)});
        out->push_back(std::move(r));
      }
      return nullptr;
    };
    l.membersRoles = [ml](std::vector<MembersRolesObject>* out) -> Err {
      std::vector<std::shared_ptr<const api::MembersRoles>> objs;
      if (auto e = ml.List(kube::Selector::Everything(), &objs)) return utils::NewError(e.Message());
      out->clear();
      for (const auto& o : objs) {
        MembersRolesObject m{o->ObjectMeta.Name, o->ObjectMeta.ResourceVersion, {}};
        for (const auto& e : items(o->Status.Members)) m.members.push_back({e.MemberType, e.MemberName, items(e.Roles)});
        out->push_back(std::move(m));
      }
      return nullptr;
    };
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

  void Start(std::shared_ptr<StopSignal> stop) override {
    std::call_once(bridged_, [&] {
      // Our stop signal closes the informers' own.
      bridge_ = std::thread([this, stop] {
        while (!stop->WaitFor(std::chrono::milliseconds(100)))
          if (kstop_.IsClosed()) return;
        kstop_.Close();
      });
    });
    factory_->Start(kstop_);
  }

  std::vector<std::pair<std::string, bool>> WaitForCacheSync(std::shared_ptr<StopSignal> /*stop*/) override {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [type, synced] : factory_->WaitForCacheSync(kstop_)) {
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
        break;
    }
    return v.MembersRoleses().Informer();
  }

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
