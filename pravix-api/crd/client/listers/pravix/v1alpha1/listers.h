/*
 * Reads typed objects out of an informer's index without asking the API server. A Lister covers
 * the whole store, and ByNamespace narrows a namespaced kind to a NamespaceLister over the same
 * index. List filters by selector and Get looks up one key; both hand out pointers to const T. The
 * informer has to fill the store first, so wait for its sync before relying on an empty or
 * not-found result.
 */
#pragma once
// Listers of the pravix.io/v1alpha1 kinds: reads from an informer's store.

#include <memory>
#include <string>
#include <vector>

#include "pravix-api/crd/apis/pravix/v1alpha1/register.h"
#include "platform/kube/oskel_kube/informer.h"
#include "platform/kube/oskel_kube/labels.h"
#include "platform/kube/oskel_kube/store.h"

namespace oskel::pravix::listers::v1alpha1 {

namespace api = ::oskel::pravix::v1alpha1;

// The cast is unchecked, so the index must hold objects of T alone. Order and length are kept, and
// the results share ownership with the input pointers instead of copying the objects.
template <class T>
std::vector<std::shared_ptr<const T>> Cast(const std::vector<kube::ObjectPtr>& in) {
  std::vector<std::shared_ptr<const T>> out;
  out.reserve(in.size());
  for (const auto& o : in) out.push_back(std::static_pointer_cast<const T>(o));
  return out;
}

// The objects of one namespace of a namespaced kind.
template <class T>
class NamespaceLister {
 public:
  NamespaceLister(std::shared_ptr<kube::Indexer> indexer, std::string ns)
      : indexer(std::move(indexer)), namespace_(std::move(ns)) {}

  kube::Error List(const kube::Selector& selector, std::vector<std::shared_ptr<const T>>* out) const {
    // An empty namespace means all of them, so the whole store is read.
    std::vector<kube::ObjectPtr> objs =
        namespace_.empty() ? indexer->List() : kube::ListNamespace(*indexer, namespace_);
    std::vector<kube::ObjectPtr> picked;
    // *out is replaced even when the filter returns an error, so callers must look at the error
    // first.
    auto err = kube::FilterBySelector(objs, selector, &picked);
    *out = Cast<T>(picked);
    return err;
  }

  kube::Error Get(const std::string& name, std::shared_ptr<const T>* out) const {
    // Keys are namespace/name: "team-a" and "r1" give "team-a/r1". On a miss *out is left
    // untouched.
    kube::ObjectPtr o = indexer->GetByKey(namespace_ + "/" + name);
    if (!o) return kube::NewNotFound(api::SchemeGroupVersion.Group, api::KindInfo<T>::kSingular, name);
    *out = std::static_pointer_cast<const T>(o);
    return {};
  }

 private:
  std::shared_ptr<kube::Indexer> indexer;
  std::string namespace_;
};

// The lister of a kind. Objects handed out are the store's own: read-only.
template <class T>
class Lister {
 public:
  explicit Lister(std::shared_ptr<kube::Indexer> indexer) : indexer(std::move(indexer)) {}

  kube::Error List(const kube::Selector& selector, std::vector<std::shared_ptr<const T>>* out) const {
    std::vector<kube::ObjectPtr> picked;
    auto err = kube::FilterBySelector(indexer->List(), selector, &picked);
    *out = Cast<T>(picked);
    return err;
  }

  // Cluster-wide kinds only: the object under its name.
  kube::Error Get(const std::string& name, std::shared_ptr<const T>* out) const
    requires(!api::KindInfo<T>::kNamespaced)
  {
    // No namespace prefix here: workspace "42" is looked up as "42". The requires clause keeps
    // this method away from namespaced kinds, which are looked up with a prefix.
    kube::ObjectPtr o = indexer->GetByKey(name);
    if (!o) return kube::NewNotFound(api::SchemeGroupVersion.Group, api::KindInfo<T>::kSingular, name);
    *out = std::static_pointer_cast<const T>(o);
    return {};
  }

  // Namespaced kinds only: a lister narrowed to one namespace.
  NamespaceLister<T> ByNamespace(const std::string& ns) const
    requires(api::KindInfo<T>::kNamespaced)
  {
    // Shares the index, so the narrowed lister sees later store updates too.
    return NamespaceLister<T>(indexer, ns);
  }

 private:
  std::shared_ptr<kube::Indexer> indexer;
};

#define OSKEL_PRAVIX_LISTER(K)                                                     \
  using K##Lister = Lister<api::K>;                                                \
  inline K##Lister New##K##Lister(std::shared_ptr<kube::Indexer> indexer) {        \
    return K##Lister(std::move(indexer));                                          \
  }
// Gives WorkspaceLister and NewWorkspaceLister.
OSKEL_PRAVIX_LISTER(Workspace)
OSKEL_PRAVIX_LISTER(PravixRoles)
OSKEL_PRAVIX_LISTER(MembersRoles)
OSKEL_PRAVIX_LISTER(FoldersAuthz)
OSKEL_PRAVIX_LISTER(FolderTree)
OSKEL_PRAVIX_LISTER(PravixConfig)
OSKEL_PRAVIX_LISTER(PravixPredefinedRole)
OSKEL_PRAVIX_LISTER(QuorlentNavigator)
OSKEL_PRAVIX_LISTER(QuorlentProxy)
OSKEL_PRAVIX_LISTER(QuorlentResource)
OSKEL_PRAVIX_LISTER(QuorlentResourcePermissions)
OSKEL_PRAVIX_LISTER(QuorlentVersion)
#undef OSKEL_PRAVIX_LISTER

using PravixRolesNamespaceLister = NamespaceLister<api::PravixRoles>;
using FoldersAuthzNamespaceLister = NamespaceLister<api::FoldersAuthz>;
using FolderTreeNamespaceLister = NamespaceLister<api::FolderTree>;

}  // namespace oskel::pravix::listers::v1alpha1
