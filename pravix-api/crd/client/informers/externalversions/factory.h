/*
 * Gives typed access to informers and wires a new one to the API client. Calls pass from
 * SharedInformerFactory through Group and Version to a KindInformer, with the factory pointer,
 * namespace and list tweak copied along. KindInformer::Informer then returns to the factory's
 * InformerFor with a function that calls NewFilteredInformer. The accessor objects hold a plain
 * pointer to the factory, so they must not be used after it is destroyed. The NewFiltered
 * functions bypass the factory, and their callers have to run the informer themselves.
 */
#pragma once
// Shared informer factory of the pravix.io custom resources: at most one
// informer per kind, started together and awaited together.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "pravix-api/crd/client/clientset/versioned/clientset.h"
#include "pravix-api/crd/client/listers/pravix/v1alpha1/listers.h"
#include "platform/kube/oskel_kube/informer.h"

namespace oskel::pravix::informers {

namespace api = ::oskel::pravix::v1alpha1;
using InformerPtr = std::shared_ptr<kube::SharedIndexInformer>;
using TweakListOptionsFunc = std::function<void(kube::ListOptions*)>;
using NewInformerFunc = std::function<InformerPtr(std::shared_ptr<versioned::Interface>, kube::Duration)>;

// A new informer of kind T that belongs to no factory; namespace "" means
// every namespace (ignored for cluster-wide kinds).
template <class T>
InformerPtr NewFilteredInformer(std::shared_ptr<versioned::Interface> client, const std::string& ns,
                             kube::Duration resync, kube::Indexers indexers, TweakListOptionsFunc tweak) {
  using Info = api::KindInfo<T>;
  // Builds the kind client anew for each List or Watch. The captured shared_ptr keeps the API
  // client alive as long as the informer's source exists, which the detached tasks of Start rely
  // on.
  auto kindClient = [client, ns] {
    // A cluster-wide kind gets "" even if ns is "team-a", so its requests are never narrowed to a
    // namespace.
    if constexpr (Info::kNamespaced) {
      return versioned::typed::v1alpha1::KindClient<T>(client->PravixV1alpha1().RESTClient(), ns);
    } else {
      return versioned::typed::v1alpha1::KindClient<T>(client->PravixV1alpha1().RESTClient(), "");
    }
  };
  kube::ListWatch lw;
  lw.List = [kindClient, tweak](const kube::ListOptions& opts, std::shared_ptr<kube::Object>* out) {
    // opts is const, so the tweak edits a copy. An empty tweak must be skipped, as calling an
    // empty std::function throws.
    kube::ListOptions copy = opts;
    if (tweak) tweak(&copy);
    // List wants a pointer to the concrete list type, so the result lands here first and is then
    // widened to Object. *out is assigned before err is returned, so check the error and not the
    // pointer.
    std::shared_ptr<typename Info::ListType> list;
    auto err = kindClient().List(kube::Context::Background(), copy, &list);
    *out = list;
    return err;
  };
  // The tweak has to apply here too: a selector set for List alone would let the watch deliver
  // objects the list had left out.
  lw.Watch = [kindClient, tweak](const kube::ListOptions& opts, std::unique_ptr<kube::WatchInterface>* out) {
    kube::ListOptions copy = opts;
    if (tweak) tweak(&copy);
    return kindClient().Watch(kube::Context::Background(), copy, out);
  };
  return std::make_shared<kube::SharedIndexInformer>(std::move(lw), std::make_shared<T>(), resync,
                                                     std::move(indexers));
}

// Pairs an informer with its group and resource, for callers that pick a kind by name at run time
// through ForResource.
class GenericInformer {
 public:
  GenericInformer(InformerPtr informer, kube::GroupResource resource)
      : informer(std::move(informer)), resource(std::move(resource)) {}
  const InformerPtr& Informer() const { return informer; }
  kube::GenericLister Lister() const { return kube::GenericLister(informer->GetIndexer(), resource); }
  const kube::GroupResource& Resource() const { return resource; }

 private:
  InformerPtr informer;
  kube::GroupResource resource;
};

class SharedInformerFactory;

// The handle of one kind's informer.
template <class T>
class KindInformer {
 public:
  KindInformer(SharedInformerFactory* factory, std::string ns, TweakListOptionsFunc tweak)
      : factory(factory), namespace_(std::move(ns)), tweakListOptions(std::move(tweak)) {}
  // The factory's informer of this kind, made on first use.
  InformerPtr Informer() const;
  // A new lister over that informer's store.
  listers::v1alpha1::Lister<T> Lister() const { return listers::v1alpha1::Lister<T>(Informer()->GetIndexer()); }

 private:
  SharedInformerFactory* factory;
  std::string namespace_;
  TweakListOptionsFunc tweakListOptions;
};

class SharedInformerFactory;
using SharedInformerOption = std::function<void(SharedInformerFactory&)>;

// pravix.io/v1alpha1 accessors.
class Version {
 public:
  Version(SharedInformerFactory* f, std::string ns, TweakListOptionsFunc t)
      : factory(f), namespace_(std::move(ns)), tweakListOptions(std::move(t)) {}
  KindInformer<api::FolderTree> FolderTrees() const { return {factory, namespace_, tweakListOptions}; }
  KindInformer<api::FoldersAuthz> FoldersAuthzes() const { return {factory, namespace_, tweakListOptions}; }
  // Cluster-wide kinds pass "" in place of namespace_: with the factory set to "team-a",
  // FolderTrees() covers team-a while this one still covers the cluster.
  KindInformer<api::QuorlentNavigator> QuorlentNavigators() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::QuorlentProxy> QuorlentProxies() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::QuorlentResourcePermissions> QuorlentResourcePermissionses() const {
    return {factory, "", tweakListOptions};
  }
  KindInformer<api::QuorlentResource> QuorlentResources() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::QuorlentVersion> QuorlentVersions() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::PravixConfig> PravixConfigs() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::PravixPredefinedRole> PravixPredefinedRoles() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::PravixRoles> PravixRoleses() const { return {factory, namespace_, tweakListOptions}; }
  KindInformer<api::MembersRoles> MembersRoleses() const { return {factory, "", tweakListOptions}; }
  KindInformer<api::Workspace> Workspaces() const { return {factory, "", tweakListOptions}; }

 private:
  SharedInformerFactory* factory;
  std::string namespace_;
  TweakListOptionsFunc tweakListOptions;
};

// Carries the factory's settings one step further, from group to version, adding nothing of its
// own.
class Group {
 public:
  Group(SharedInformerFactory* f, std::string ns, TweakListOptionsFunc t)
      : factory(f), namespace_(std::move(ns)), tweakListOptions(std::move(t)) {}
  Version V1alpha1() const { return Version(factory, namespace_, tweakListOptions); }

 private:
  SharedInformerFactory* factory;
  std::string namespace_;
  TweakListOptionsFunc tweakListOptions;
};

// Accessors keep this object's address, so it has to stay in place; the mutex member already rules
// out copying and moving.
class SharedInformerFactory {
 public:
  SharedInformerFactory(std::shared_ptr<versioned::Interface> client, kube::Duration defaultResync);
  ~SharedInformerFactory();

  // Looks a group, version and resource up; "no informer found for %v" otherwise.
  kube::Error ForResource(const kube::GroupVersionResource& resource, std::shared_ptr<GenericInformer>* out);
  // Copies the namespace and tweak at the time of the call without taking the lock, so both fields
  // must be settled before threads share the factory.
  Group Pravix() { return Group(this, namespace_, tweakListOptions); }
  // The informer for the example object's record type, made with newFunc once.
  InformerPtr InformerFor(const kube::Object& exampleObject, const NewInformerFunc& newFunc);
  // Runs every informer not yet started, each in its own task, until stop closes.
  void Start(const kube::StopChannel& stop);
  // Waits for every started informer's first full list, or for stop.
  std::map<std::type_index, bool> WaitForCacheSync(const kube::StopChannel& stop);

  // Options (applied while the factory is made).
  std::string namespace_;
  TweakListOptionsFunc tweakListOptions;
  // Resync periods by record type, with keys such as typeid(api::Workspace); types not listed use
  // defaultResync.
  std::map<std::type_index, kube::Duration> customResync;

 private:
  std::shared_ptr<versioned::Interface> client;
  // Guards informers and startedInformers. customResync is read under it too, but the options
  // write that map without it.
  std::mutex lock;
  kube::Duration defaultResync;
  std::map<std::type_index, InformerPtr> informers;
  // A missing key and false both mean not started. Entries are not reset once true, so a factory
  // launches an informer at most once.
  std::map<std::type_index, bool> startedInformers;
};

std::unique_ptr<SharedInformerFactory> NewSharedInformerFactory(std::shared_ptr<versioned::Interface> client,
                                                                kube::Duration defaultResync);
// Options run in list order before the caller gets the factory; of two that set the same field,
// the later wins.
std::unique_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<versioned::Interface> client, kube::Duration defaultResync,
    const std::vector<SharedInformerOption>& options);

// Options.
SharedInformerOption WithNamespace(std::string ns);
SharedInformerOption WithTweakListOptions(TweakListOptionsFunc tweak);
SharedInformerOption WithCustomResyncConfig(std::map<std::type_index, kube::Duration> resync);

// Defined down here because the body calls InformerFor, which needs the complete
// SharedInformerFactory.
template <class T>
InformerPtr KindInformer<T>::Informer() const {
  // The locals let the lambda capture by value, so it does not refer to this handle, which is
  // often a temporary such as the one FolderTrees() returns.
  std::string ns = namespace_;
  TweakListOptionsFunc tweak = tweakListOptions;
  // Its type alone matters: InformerFor takes the map key from it and reads no field.
  T example;
  return factory->InformerFor(example, [ns, tweak](std::shared_ptr<versioned::Interface> client, kube::Duration resync) {
    // Factory-made informers get an index by namespace; the NewFiltered functions leave the
    // indexers to their caller.
    kube::Indexers idx{{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}};
    return NewFilteredInformer<T>(std::move(client), ns, resync, std::move(idx), tweak);
  });
}

// The function made here has no namespace parameter, so callers cannot pass one that would be
// ignored.
#define OSKEL_PRAVIX_CLUSTER_INFORMER(K)                                                                  \
  using K##Informer = KindInformer<api::K>;                                                             \
  inline InformerPtr NewFiltered##K##Informer(std::shared_ptr<versioned::Interface> client,             \
                                              kube::Duration resync, kube::Indexers indexers,           \
                                              TweakListOptionsFunc tweak) {                             \
    return NewFilteredInformer<api::K>(std::move(client), "", resync, std::move(indexers), std::move(tweak)); \
  }
#define OSKEL_PRAVIX_NAMESPACED_INFORMER(K)                                                               \
  using K##Informer = KindInformer<api::K>;                                                             \
  inline InformerPtr NewFiltered##K##Informer(std::shared_ptr<versioned::Interface> client,             \
                                              const std::string& ns, kube::Duration resync,             \
                                              kube::Indexers indexers, TweakListOptionsFunc tweak) {    \
    return NewFilteredInformer<api::K>(std::move(client), ns, resync, std::move(indexers), std::move(tweak)); \
  }
// Yields FolderTreeInformer and NewFilteredFolderTreeInformer. The choice of macro has to agree
// with kNamespaced: a namespaced kind under the cluster macro would have no ns argument and would
// cover all namespaces.
OSKEL_PRAVIX_NAMESPACED_INFORMER(FolderTree)
OSKEL_PRAVIX_NAMESPACED_INFORMER(FoldersAuthz)
OSKEL_PRAVIX_NAMESPACED_INFORMER(PravixRoles)
OSKEL_PRAVIX_CLUSTER_INFORMER(QuorlentNavigator)
OSKEL_PRAVIX_CLUSTER_INFORMER(QuorlentProxy)
OSKEL_PRAVIX_CLUSTER_INFORMER(QuorlentResourcePermissions)
OSKEL_PRAVIX_CLUSTER_INFORMER(QuorlentResource)
OSKEL_PRAVIX_CLUSTER_INFORMER(QuorlentVersion)
OSKEL_PRAVIX_CLUSTER_INFORMER(PravixConfig)
OSKEL_PRAVIX_CLUSTER_INFORMER(PravixPredefinedRole)
OSKEL_PRAVIX_CLUSTER_INFORMER(MembersRoles)
OSKEL_PRAVIX_CLUSTER_INFORMER(Workspace)
#undef OSKEL_PRAVIX_CLUSTER_INFORMER
#undef OSKEL_PRAVIX_NAMESPACED_INFORMER

}  // namespace oskel::pravix::informers
