/*
 * Ties each record type of types.h to the names and flags under which it is registered and
 * requested. One macro specialises KindInfo per kind: registration reads the kind name and list
 * type from it, while the typed client reads the plural, the namespace flag and the status flag.
 * The primary template has no definition, so using KindInfo with an unlisted type fails to
 * compile.
 */
#pragma once
// Group version pravix.io/v1alpha1 and the registration of its kinds.

#include "platform/kube/oskel_kube/scheme.h"
#include "pravix-api/crd/apis/pravix/v1alpha1/types.h"

namespace oskel::pravix::v1alpha1 {

// Inline makes this one object for the whole program, however many sources include the header.
inline const kube::GroupVersion SchemeGroupVersion{"pravix.io", "v1alpha1"};

// Resource identities.
kube::GroupResource Resource(const std::string& resource);

// One step a kind, registering the kind and its list kind, in the order
// FoldersAuthz ... MembersRoles, Workspace.
const kube::SchemeBuilder& GetSchemeBuilder();
kube::Error AddToScheme(kube::Scheme& scheme);

// Static facts of a kind, used by the typed clients, listers and informers.
template <class T>
struct KindInfo;

// K is both stringised and pasted: Workspace gives kKind "Workspace" and ListType WorkspaceList,
// so the list record must already be declared under exactly that name.
#define OSKEL_PRAVIX_KIND_INFO(K, PLURAL, SINGULAR, NAMESPACED, STATUS) \
  template <>                                                          \
  struct KindInfo<K> {                                                 \
    using ListType = K##List;                                          \
    static constexpr const char* kKind = #K;                           \
    static constexpr const char* kResource = PLURAL;                   \
    static constexpr const char* kSingular = SINGULAR;                 \
    static constexpr bool kNamespaced = NAMESPACED;                    \
    static constexpr bool kHasStatus = STATUS;                         \
  };
// Plurals are spelled out because they follow no single rule: QuorlentProxy has "quorlentproxies",
// PravixRoles has "pravixroleses". The typed client puts them into request paths, so a changed
// plural addresses a different resource.
OSKEL_PRAVIX_KIND_INFO(Workspace, "workspaces", "workspace", false, true)
OSKEL_PRAVIX_KIND_INFO(PravixRoles, "pravixroleses", "pravixroles", true, true)
OSKEL_PRAVIX_KIND_INFO(MembersRoles, "membersroleses", "membersroles", false, true)
OSKEL_PRAVIX_KIND_INFO(FoldersAuthz, "foldersauthzes", "foldersauthz", true, true)
OSKEL_PRAVIX_KIND_INFO(FolderTree, "foldertrees", "foldertree", true, true)
OSKEL_PRAVIX_KIND_INFO(PravixConfig, "pravixconfigs", "pravixconfig", false, true)
OSKEL_PRAVIX_KIND_INFO(PravixPredefinedRole, "pravixpredefinedroles", "pravixpredefinedrole", false, false)
OSKEL_PRAVIX_KIND_INFO(QuorlentNavigator, "quorlentnavigators", "quorlentnavigator", false, false)
OSKEL_PRAVIX_KIND_INFO(QuorlentProxy, "quorlentproxies", "quorlentproxy", false, true)
OSKEL_PRAVIX_KIND_INFO(QuorlentResource, "quorlentresources", "quorlentresource", false, true)
OSKEL_PRAVIX_KIND_INFO(QuorlentResourcePermissions, "quorlentresourcepermissionses", "quorlentresourcepermissions",
                       false, true)
OSKEL_PRAVIX_KIND_INFO(QuorlentVersion, "quorlentversions", "quorlentversion", false, false)
#undef OSKEL_PRAVIX_KIND_INFO

}  // namespace oskel::pravix::v1alpha1
