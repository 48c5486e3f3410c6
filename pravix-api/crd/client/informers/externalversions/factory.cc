/*
 * Creates informers on demand, keeps one per record type and runs them until a stop channel
 * closes. Lookups by resource name and by typed accessor both end in InformerFor, which creates or
 * returns the informer under the lock. Asking for an informer merely registers it, so Start has to
 * follow, and has to be called again for informers registered later. WaitForCacheSync comes after
 * Start, since it waits for started informers alone.
 */
#include "pravix-api/crd/client/informers/externalversions/factory.h"

namespace oskel::pravix::informers {

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<versioned::Interface> client,
                                             kube::Duration defaultResync)
    : client(std::move(client)), defaultResync(defaultResync) {}

SharedInformerFactory::~SharedInformerFactory() = default;

// The key is the example's type, so namespace and tweak play no part: a second request for the
// same type gets the first informer, whatever newFunc it brings. The lock is held while newFunc
// runs and is not recursive, so newFunc must not call back into InformerFor or Start.
InformerPtr SharedInformerFactory::InformerFor(const kube::Object& exampleObject, const NewInformerFunc& newFunc) {
  std::lock_guard<std::mutex> guard(lock);
  std::type_index key(typeid(exampleObject));
  if (auto it = informers.find(key); it != informers.end()) return it->second;
  // With a default of 30s and a custom entry of 5m for this type, newFunc gets 5m; a type without
  // an entry gets 30s.
  kube::Duration resync = defaultResync;
  if (auto it = customResync.find(key); it != customResync.end()) resync = it->second;
  InformerPtr inf = newFunc(client, resync);
  informers[key] = inf;
  return inf;
}

void SharedInformerFactory::Start(const kube::StopChannel& stop) {
  std::lock_guard<std::mutex> guard(lock);
  for (auto& [key, inf] : informers) {
    // operator[] adds a false entry for an unseen key, so a missing entry counts as not started.
    if (startedInformers[key]) continue;
    InformerPtr i = inf;
    // The task owns what it uses (the informer, its source and client) and
    // ends when stop closes, also after the factory is gone.
    std::thread([i, stop] { i->Run(stop); }).detach();
    startedInformers[key] = true;
  }
}

std::map<std::type_index, bool> SharedInformerFactory::WaitForCacheSync(const kube::StopChannel& stop) {
  // The started informers are copied under the lock and awaited after its release, because the
  // wait may last until stop closes and would otherwise block InformerFor and Start.
  std::map<std::type_index, InformerPtr> started;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [key, inf] : informers)
      if (startedInformers[key]) started.emplace(key, inf);
  }
  // An informer that was registered but not started has no entry here, rather than a false one.
  std::map<std::type_index, bool> res;
  for (auto& [key, inf] : started) {
    InformerPtr i = inf;
    res[key] = kube::WaitForCacheSync(stop, {[i] { return i->HasSynced(); }});
  }
  return res;
}

kube::Error SharedInformerFactory::ForResource(const kube::GroupVersionResource& r,
                                               std::shared_ptr<GenericInformer>* out) {
  auto make = [&](InformerPtr inf) {
    *out = std::make_shared<GenericInformer>(std::move(inf), r.GroupResource_());
    return kube::Error();
  };
  // A match goes through the same accessors as typed callers, so both share the informer. An
  // unknown name, group or version falls through to the error below and leaves *out as it was.
  if (r.Group == api::SchemeGroupVersion.Group && r.Version == api::SchemeGroupVersion.Version) {
    Version v = Pravix().V1alpha1();
    const std::string& n = r.Resource;
    if (n == "foldertrees") return make(v.FolderTrees().Informer());
    if (n == "foldersauthzes") return make(v.FoldersAuthzes().Informer());
    if (n == "quorlentnavigators") return make(v.QuorlentNavigators().Informer());
    if (n == "quorlentproxies") return make(v.QuorlentProxies().Informer());
    if (n == "quorlentresourcepermissionses") return make(v.QuorlentResourcePermissionses().Informer());
    if (n == "quorlentresources") return make(v.QuorlentResources().Informer());
    if (n == "quorlentversions") return make(v.QuorlentVersions().Informer());
    if (n == "pravixconfigs") return make(v.PravixConfigs().Informer());
    if (n == "pravixpredefinedroles") return make(v.PravixPredefinedRoles().Informer());
    if (n == "pravixroleses") return make(v.PravixRoleses().Informer());
    if (n == "membersroleses") return make(v.MembersRoleses().Informer());
    if (n == "workspaces") return make(v.Workspaces().Informer());
  }
  return kube::Error::New("no informer found for " + r.String());
}

std::unique_ptr<SharedInformerFactory> NewSharedInformerFactory(std::shared_ptr<versioned::Interface> client,
                                                                kube::Duration defaultResync) {
  return NewSharedInformerFactoryWithOptions(std::move(client), defaultResync, {});
}

std::unique_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<versioned::Interface> client, kube::Duration defaultResync,
    const std::vector<SharedInformerOption>& options) {
  auto f = std::make_unique<SharedInformerFactory>(std::move(client), defaultResync);
  for (const auto& o : options) o(*f);
  return f;
}

SharedInformerOption WithNamespace(std::string ns) {
  return [ns](SharedInformerFactory& f) { f.namespace_ = ns; };
}
SharedInformerOption WithTweakListOptions(TweakListOptionsFunc tweak) {
  return [tweak](SharedInformerFactory& f) { f.tweakListOptions = tweak; };
}
SharedInformerOption WithCustomResyncConfig(std::map<std::type_index, kube::Duration> resync) {
  return [resync](SharedInformerFactory& f) {
    // Entries are merged key by key, so several of these options add up.
    for (const auto& [k, v] : resync) f.customResync[k] = v;
  };
}

}  // namespace oskel::pravix::informers
