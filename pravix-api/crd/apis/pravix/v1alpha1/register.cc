/*
 * Collects one registration step for each kind and applies the whole sequence to a caller's
 * scheme. All steps come from a single template that reads the kind name and list type from
 * KindInfo; they are gathered once in a function-local static, which AddToScheme then runs.
 */
#include "pravix-api/crd/apis/pravix/v1alpha1/register.h"

namespace oskel::pravix::v1alpha1 {

kube::GroupResource Resource(const std::string& resource) { return {SchemeGroupVersion.Group, resource}; }

namespace {
template <class K>
kube::SchemeBuilder::Step Step() {
  return [](kube::Scheme& s) {
    s.AddKnownType<K>(SchemeGroupVersion, KindInfo<K>::kKind);
    // The list name is formed by suffix: Workspace gives "WorkspaceList", bound to the record type
    // WorkspaceList.
    s.AddKnownType<typename KindInfo<K>::ListType>(SchemeGroupVersion, std::string(KindInfo<K>::kKind) + "List");
    // Runs again in every step, twelve times for the same group version, so repeating it on one
    // scheme has to be harmless.
    s.AddMetaTypes(SchemeGroupVersion);
    return kube::Error();
  };
}
}  // namespace

const kube::SchemeBuilder& GetSchemeBuilder() {
  static const kube::SchemeBuilder builder = [] {
    kube::SchemeBuilder b;
    b.Register(Step<FoldersAuthz>());
    b.Register(Step<FolderTree>());
    b.Register(Step<PravixConfig>());
    b.Register(Step<PravixPredefinedRole>());
    b.Register(Step<PravixRoles>());
    b.Register(Step<QuorlentNavigator>());
    b.Register(Step<QuorlentProxy>());
    b.Register(Step<QuorlentResource>());
    b.Register(Step<QuorlentResourcePermissions>());
    b.Register(Step<QuorlentVersion>());
    b.Register(Step<MembersRoles>());
    b.Register(Step<Workspace>());
    return b;
  }();
  return builder;
}

kube::Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace oskel::pravix::v1alpha1
