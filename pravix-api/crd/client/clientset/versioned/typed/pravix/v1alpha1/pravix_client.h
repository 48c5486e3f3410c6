/*
 * Provides typed Kubernetes calls for every kind through one class template. The group client owns
 * a shared REST client and hands out a small KindClient per kind; each call starts from a verb,
 * lets Base add the namespace and resource, then adds name, query and body before sending.
 * KindInfo settles at compile time whether a namespace is used and whether UpdateStatus exists, so
 * a new kind needs a KindInfo entry and an accessor but no new request code.
 */
#pragma once
// Group client of pravix.io/v1alpha1 and the per-kind clients of its twelve kinds.

#include <memory>
#include <string>
#include <vector>

#include "pravix-api/crd/apis/pravix/v1alpha1/register.h"
#include "platform/kube/oskel_kube/rest.h"

namespace oskel::pravix::versioned::typed::v1alpha1 {

namespace api = ::oskel::pravix::v1alpha1;

// The Kubernetes verbs on one kind; T is the kind's record. Namespaced kinds
// address the client's own namespace (empty: every namespace); cluster-wide
// kinds never have a namespace segment.
template <class T>
class KindClient {
 public:
  using Info = api::KindInfo<T>;
  using ListType = typename Info::ListType;

  // The namespace is stored for every kind, but Base reads it only when kNamespaced is true.
  KindClient(std::shared_ptr<kube::RESTClient> client, std::string ns)
      : client_(std::move(client)), ns_(std::move(ns)) {}

  // Get, Create, Update, UpdateStatus and Patch fill *out with a new record
  // before the request, so it is present (possibly empty) also on failure.
  kube::Error Get(const kube::Context& ctx, const std::string& name, const kube::GetOptions& opts,
                  std::shared_ptr<T>* out) const {
    *out = std::make_shared<T>();
    return Base(client_->Get()).Name(name).Params(opts.ToQuery()).Do(ctx).Into(**out);
  }

  // Like Get, this sets *out to a new record before the request, so test the returned error and
  // not the pointer.
  kube::Error List(const kube::Context& ctx, const kube::ListOptions& opts, std::shared_ptr<ListType>* out) const {
    *out = std::make_shared<ListType>();
    return Timeout(Base(client_->Get()).Params(opts.ToQuery()), opts).Do(ctx).Into(**out);
  }

  kube::Error Watch(const kube::Context& ctx, const kube::ListOptions& opts,
                    std::unique_ptr<kube::WatchInterface>* out) const {
    // The options are constant and may have Watch unset, so a copy is forced to true; without that
    // flag in the query the server would answer with a plain list.
    kube::ListOptions copy = opts;
    copy.Watch = true;
    return Timeout(Base(client_->Get()).Params(copy.ToQuery()), copy)
        .Watch(ctx, [] { return std::make_shared<T>(); }, out);
  }

  // No name goes into the path; the new object's name is taken from the metadata in the body.
  kube::Error Create(const kube::Context& ctx, const T& obj, const kube::CreateOptions& opts,
                     std::shared_ptr<T>* out) const {
    *out = std::make_shared<T>();
    return Base(client_->Post()).Params(opts.ToQuery()).Body(obj).Do(ctx).Into(**out);
  }

  kube::Error Update(const kube::Context& ctx, const T& obj, const kube::UpdateOptions& opts,
                     std::shared_ptr<T>* out) const {
    *out = std::make_shared<T>();
    // The name comes from the object, but the namespace comes from this client. An object whose
    // metadata names another namespace is still sent to the client's own, so obtain the client for
    // the right namespace first.
    return Base(client_->Put()).Name(obj.ObjectMeta.Name).Params(opts.ToQuery()).Body(obj).Do(ctx).Into(**out);
  }

  // The constraint removes this method for kinds with a false status flag, such as
  // QuorlentVersion, so calling it there is a compile error and not a failed request.
  kube::Error UpdateStatus(const kube::Context& ctx, const T& obj, const kube::UpdateOptions& opts,
                           std::shared_ptr<T>* out) const
    requires(Info::kHasStatus)
  {
    *out = std::make_shared<T>();
    return Base(client_->Put())
        .Name(obj.ObjectMeta.Name)
        .SubResource({"status"})
        .Params(opts.ToQuery())
        .Body(obj)
        .Do(ctx)
        .Into(**out);
  }

  // The delete options travel as a JSON body, not as query parameters like those of the other
  // verbs.
  kube::Error Delete(const kube::Context& ctx, const std::string& name, const kube::DeleteOptions& opts) const {
    return Base(client_->Delete()).Name(name).Body(kube::ToJson(opts)).Do(ctx).Err();
  }

  // The two option sets have different jobs: listOpts goes into the query and selects the objects,
  // while opts goes into the body and says how to delete them. A listOpts without selectors covers
  // the whole collection that the client addresses.
  kube::Error DeleteCollection(const kube::Context& ctx, const kube::DeleteOptions& opts,
                               const kube::ListOptions& listOpts) const {
    return Timeout(Base(client_->Delete()).Params(listOpts.ToQuery()), listOpts)
        .Body(kube::ToJson(opts))
        .Do(ctx)
        .Err();
  }

  // The data is sent as given, so the caller must already have encoded it in the format that
  // patchType names. Passing {"status"} as subresources patches the status; unlike UpdateStatus,
  // this is not checked against kHasStatus.
  kube::Error Patch(const kube::Context& ctx, const std::string& name, const std::string& patchType,
                    const std::string& data, const kube::PatchOptions& opts, std::shared_ptr<T>* out,
                    const std::vector<std::string>& subresources = {}) const {
    *out = std::make_shared<T>();
    return Base(client_->Patch(patchType))
        .Name(name)
        .SubResource(subresources)
        .Params(opts.ToQuery())
        .BodyBytes(data)
        .Do(ctx)
        .Into(**out);
  }

  const std::string& Namespace() const { return ns_; }

 private:
  // Common start of every request. With the namespace "team-a", FolderTree leads to
  // /apis/pravix.io/v1alpha1/namespaces/team-a/foldertrees, while Workspace leads to
  // /apis/pravix.io/v1alpha1/workspaces whatever namespace is stored.
  kube::Request Base(kube::Request r) const {
    if constexpr (Info::kNamespaced) r.Namespace(ns_);
    r.Resource(Info::kResource);
    return r;
  }
  static kube::Request& Timeout(kube::Request& r, const kube::ListOptions& opts) {
    // An absent value and 0 both leave the request without this timeout; 30 sets 30 seconds. The
    // same number also reaches the query through ToQuery.
    if (opts.TimeoutSeconds && *opts.TimeoutSeconds != 0) r.Timeout(std::chrono::seconds(*opts.TimeoutSeconds));
    return r;
  }
  // Accepts the temporary that a call chain on Base produces. Inside, r is a named variable, so
  // the call picks the overload above and does not recurse; returning by value keeps the result
  // from referring to a temporary that is gone.
  static kube::Request Timeout(kube::Request&& r, const kube::ListOptions& opts) {
    Timeout(r, opts);
    return std::move(r);
  }

  // Shared ownership lets a kind client outlive the group client that made it.
  std::shared_ptr<kube::RESTClient> client_;
  std::string ns_;
};

using WorkspaceInterface = KindClient<api::Workspace>;
using PravixRolesInterface = KindClient<api::PravixRoles>;
using MembersRolesInterface = KindClient<api::MembersRoles>;
using FoldersAuthzInterface = KindClient<api::FoldersAuthz>;
using FolderTreeInterface = KindClient<api::FolderTree>;
using PravixConfigInterface = KindClient<api::PravixConfig>;
using PravixPredefinedRoleInterface = KindClient<api::PravixPredefinedRole>;
using QuorlentNavigatorInterface = KindClient<api::QuorlentNavigator>;
using QuorlentProxyInterface = KindClient<api::QuorlentProxy>;
using QuorlentResourceInterface = KindClient<api::QuorlentResource>;
using QuorlentResourcePermissionsInterface = KindClient<api::QuorlentResourcePermissions>;
using QuorlentVersionInterface = KindClient<api::QuorlentVersion>;

class PravixV1alpha1Client {
 public:
  explicit PravixV1alpha1Client(std::shared_ptr<kube::RESTClient> rest) : restClient(std::move(rest)) {}

  static kube::Error NewForConfigAndClient(const kube::Config& settings, std::shared_ptr<kube::HTTPClient> http,
                                           std::shared_ptr<PravixV1alpha1Client>* out);

  // Each accessor makes a new client by value that shares the REST connection, so nothing is
  // cached and different namespaces can be used side by side.
  FolderTreeInterface FolderTrees(const std::string& ns) const { return {restClient, ns}; }
  FoldersAuthzInterface FoldersAuthzes(const std::string& ns) const { return {restClient, ns}; }
  // The empty namespace is only a filler for cluster-wide kinds, since Base skips it for them.
  QuorlentNavigatorInterface QuorlentNavigators() const { return {restClient, ""}; }
  QuorlentProxyInterface QuorlentProxies() const { return {restClient, ""}; }
  QuorlentResourcePermissionsInterface QuorlentResourcePermissionses() const { return {restClient, ""}; }
  QuorlentResourceInterface QuorlentResources() const { return {restClient, ""}; }
  QuorlentVersionInterface QuorlentVersions() const { return {restClient, ""}; }
  PravixConfigInterface PravixConfigs() const { return {restClient, ""}; }
  PravixPredefinedRoleInterface PravixPredefinedRoles() const { return {restClient, ""}; }
  PravixRolesInterface PravixRoleses(const std::string& ns) const { return {restClient, ns}; }
  MembersRolesInterface MembersRoleses() const { return {restClient, ""}; }
  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return restClient; }
  WorkspaceInterface Workspaces() const { return {restClient, ""}; }

 private:
  std::shared_ptr<kube::RESTClient> restClient;
};

using PravixV1alpha1Interface = PravixV1alpha1Client;

// Fills settings for this group version: group version, API path "/apis",
// and the default user agent when none is set.
kube::Error setConfigDefaults(kube::Config* settings);

}  // namespace oskel::pravix::versioned::typed::v1alpha1
