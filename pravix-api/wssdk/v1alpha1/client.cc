/*
 * Answers role, resource and permission questions from a local cache and sends bindings, quota
 * requests and user or group listings to the remote service over gRPC. Start creates the channel,
 * the service clients and the cache, waits for the informers, and then waits for the cache thread
 * to report back. Queries and remote calls pass startedCheck first, which is what guarantees that
 * these objects exist; registering a subscription needs no such check. Questions about the current
 * user resolve the caller through the cache, then search for the user and for the groups in turn.
 * Stop is final: the stop signal stays closed, and a later Start is refused.
 */
#include "pravix-api/wssdk/v1alpha1/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_context.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "pravix-api/protogen/v1alpha1/group/group_client.h"
#include "pravix-api/protogen/v1alpha1/user/users_client.h"
#include "pravix-api/protogen/v1alpha1/workspace/workspace_client.h"
#include "pravix-api/wssdk/v1alpha1/cache.h"
#include "pravix-api/wssdk/v1alpha1/subscriptions.h"
#include "platform/rpc/deadline.h"

namespace oskel::pravix::wssdk {

namespace pws = ::v1alpha1::workspace;
namespace pusr = ::v1alpha1::user;
namespace pgrp = ::v1alpha1::group;

// The option keeps its own copy and assigns by copy, so one SdkOption can be applied to several
// clients.
SdkOption WithHost(std::string host) {
  return [host = std::move(host)](Options& o) { o.host = host; };
}
SdkOption WithTokenVerifier(std::shared_ptr<const jwt::Verifier> verifier) {
  return [verifier = std::move(verifier)](Options& o) { o.tokenVerifier = verifier; };
}
// Without this option Start falls back to gRPC's insecure credentials, that is, a plaintext
// connection.
SdkOption WithChannelCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials) {
  return [credentials = std::move(credentials)](Options& o) { o.credentials = credentials; };
}
// Upper limit for how long a call waits behind a Start that is still running; see startedCheck.
SdkOption WithStartWaitCap(std::chrono::steady_clock::duration cap) {
  return [cap](Options& o) { o.startWaitCap = cap; };
}

namespace {

// The service's integers are 32-bit: a value outside that range is refused,
// never truncated into another workspace's id.
Err checkInt32(const char* what, int64_t v) {
  // For example, 4294967301 is refused here; a plain cast to int32_t would turn it into 5.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return utils::StatusError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           std::string(what) + " " + std::to_string(v) + " is out of the 32-bit range"));
  return nullptr;
}

// A client context that carries the caller's deadline and cancellation.
std::unique_ptr<grpc::ClientContext> clientContext(const Ctx& ctx) {
  // A gRPC client context serves one call, so each remote operation asks for a new one. Without a
  // server context the call gets a plain context, which by gRPC's default has no deadline.
  if (ctx.server() != nullptr) return grpc::ClientContext::FromServerContext(*ctx.server());
  return std::make_unique<grpc::ClientContext>();
}

// Checks the target before a channel is made. gRPC creates channels without connecting, so a bad
// target would otherwise surface at the first remote call rather than in Start.
Err dialError(const std::string& host) {
  if (host.empty()) return utils::NewError("dial target is empty");
  // Reading the bytes as unsigned makes the upper bound work: bytes from 0x7f up are refused,
  // non-ASCII ones included.
  for (unsigned char c : host)
    if (c <= ' ' || c >= 0x7f) return utils::NewError("dial target holds a blank or a control character");
  return nullptr;
}

// Two locks split the work: hostMu_ guards the dial target, startLock_ the started flag. The cache
// and the service clients are written under startLock_ in the first Start that gets past the host
// check and read without a lock afterwards, which works because they are not replaced.
class client final : public Interface {
 public:
  // Members are initialised in the order of their declaration, so opts_ must stay declared before
  // host_, which is read from it. No connection is made here.
  client(std::shared_ptr<Source> source, types::Quorlent quorlent, std::set<types::ResourceType> resourceTypes,
         Options opts)
      : source_(std::move(source)),
        quorlent_(std::move(quorlent)),
        resourceTypes_(std::move(resourceTypes)),
        opts_(std::move(opts)),
        host_(opts_.host),
        stop_(std::make_shared<StopSignal>()),
        caches_(std::make_shared<CacheRef>()) {}

  // The signal must be closed before the join, because the cache thread runs on it. Without the
  // join, destroying a joinable std::thread would terminate the process.
  ~client() override {
    stop_->Close();
    if (loop_.joinable()) loop_.join();
  }

  // ---- lifecycle -------------------------------------------------------

  void ChangeHost(const std::string& host) override {
    // Takes hostMu_ alone, so the call doesn't wait behind a running Start. The value is read when
    // Start creates the channel; a channel that already exists keeps its target.
    std::lock_guard<std::mutex> l(hostMu_);
    host_ = host;
  }

  // Holds startLock_ exclusively from beginning to end, so concurrent calls wait in startedCheck
  // and a second Start returns at the started_ test instead of starting another cache thread.
  Err Start() override {
    std::unique_lock<std::shared_timed_mutex> lock(startLock_);
    if (stop_->Closed()) return utils::NewError("sdk client has been stopped and cannot start again");
    if (started_) return nullptr;
    // ws_ also marks that the channel and the service clients exist, because initWorkspace sets it
    // as the last step of this block. The informer handlers are therefore registered once.
    if (!ws_) {
      std::string host;
      {
        std::lock_guard<std::mutex> l(hostMu_);
        host = host_;
      }
      // Returns before anything is created, so after a bad host the caller can use ChangeHost and
      // call Start again.
      if (Err e = dialError(host)) return utils::WithError(utils::GRPCInitError, e);
      auto creds = opts_.credentials ? opts_.credentials : grpc::InsecureChannelCredentials();
      auto channel = grpc::CreateCustomChannel(host, creds, opts_.channelArgs);
      workspaceClient_ = pws::NewWorkspaceClient(channel);
      userClient_ = pusr::NewUsersClient(channel);
      groupClient_ = pgrp::NewGroupClient(channel);
      initWorkspace();
    }
    started_ = true;
    source_->Start(stop_);
    SPDLOG_INFO("wait informer caches synced ...");
    auto synced = source_->WaitForCacheSync(stop_);
    std::vector<std::string> ok, notOk;
    // Sorts the informer names by their sync result; the conditional picks the vector itself, not
    // a copy. Two unsynced informers "a" and "b" give the error "2 informers not started yet: [a
    // b]".
    for (const auto& [name, s] : synced) (s ? ok : notOk).push_back(name);
    if (!notOk.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < notOk.size(); ++i) list += (i ? " " : "") + notOk[i];
      list += "]";
      return utils::NewError(std::to_string(notOk.size()) + " informers not started yet: " + list);
    }
    std::string list = "[";
    for (size_t i = 0; i < ok.size(); ++i) list += (i ? " " : "") + ok[i];
    SPDLOG_INFO("informer caches is workspaceSynced: {}]", list);

    // Shared with the thread's callback, so the promise stays alive for as long as either side
    // needs it.
    auto ran = std::make_shared<std::promise<void>>();
    auto built = ran->get_future();
    auto cache = ws_;
    auto stop = stop_;
    // The thread captures the cache and the signal by shared pointer and not the client itself.
    // The callback must come exactly once: without it Start would keep waiting, and a second
    // set_value would throw.
    loop_ = std::thread([cache, stop, ran] { cache->run(stop, [ran] { ran->set_value(); }); });
    // Start returns after the callback from run, still holding startLock_, so calls waiting in
    // startedCheck don't get through before that point.
    built.wait();
    SPDLOG_INFO("sdk has been started!");
    return nullptr;
  }

  Err Stop() override {
    // Closed before the lock is taken: Start holds the lock while it waits for the informers on
    // this same signal, and Stop would otherwise queue behind that wait. The cache thread is not
    // joined here; the destructor does that.
    stop_->Close();
    std::unique_lock<std::shared_timed_mutex> lock(startLock_);
    started_ = false;
    return nullptr;
  }

  // ---- queries from the caches ---------------------------------------------

  Ret<types::RolePerms> GetRolePermissionsByRole(const Ctx& ctx, const std::string& roleName) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    types::RolePerms out;
    Err e = ws_->getRolePermissionsByRole(roleName, &out);
    if (e) return {{}, e};
    return {out, nullptr};
  }

  Ret<std::vector<types::MemberRoles>> ListAllMembersRoles(const Ctx& ctx) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::vector<types::MemberRoles> out;
    Err e = ws_->getAllGlobalRoles(&out);
    // On an error the list is replaced by an empty one, so a partly filled result doesn't reach
    // the caller. The other list queries below follow the same pattern.
    return {e ? decltype(out){} : out, e};
  }

  Ret<std::vector<types::WorkspaceResource>> ListAllResources(const Ctx& ctx) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::vector<types::WorkspaceResource> out;
    Err e = ws_->getAllResource(&out);
    return {e ? decltype(out){} : out, e};
  }

  Ret<std::vector<std::string>> ListGlobalRolesForCurrentUser(const Ctx& ctx) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::string user;
    std::vector<std::string> groups;
    if (Err e = ws_->caller(ctx, &user, &groups)) return {{}, e};
    types::MemberRoles m;
    // The groups are passed along with the user, so one lookup covers the roles of both.
    if (Err e = ws_->getGlobalRoles(user, groups, types::MemberTypeUser, &m)) return {{}, e};
    return {m.Roles, nullptr};
  }

  Ret<std::vector<types::Perms>> ListPlatformRolePermissionsForCurrentUser(const Ctx& ctx,
                                                                           const std::string& /*roleType*/) override {
    auto [roles, err] = ListGlobalRolesForCurrentUser(ctx);
    if (err) return {{}, err};
    // Merges the permissions of the caller's roles by resource type. The sets remove duplicate
    // actions and give a sorted result; an error for one role fails the whole call instead of
    // returning an incomplete list.
    std::map<std::string, std::set<std::string>> actions;
    for (const auto& role : roles) {
      auto [rp, e] = GetRolePermissionsByRole(ctx, role);
      if (e) return {{}, e};
      for (const auto& p : rp.Perms) actions[p.ResourceType].insert(p.Actions.begin(), p.Actions.end());
    }
    std::vector<types::Perms> out;
    // Actions granted on the resource type "*" hold for the named types too. With {cluster: get}
    // from one role and {*: list} from another, the result is {*: list} and {cluster: get, list}.
    // If "*" itself allows "*", that single entry says everything and the rest is dropped.
    if (auto any = actions.find("*"); any != actions.end()) {
      if (any->second.count("*")) return {{types::Perms{"*", {"*"}}}, nullptr};
      // A copy is needed because the loop also visits the "*" entry, and a set must not be given
      // its own range to insert.
      std::set<std::string> shared = any->second;
      for (auto& [t, s] : actions) s.insert(shared.begin(), shared.end());
    }
    for (const auto& [t, s] : actions) out.push_back(types::Perms{t, {s.begin(), s.end()}});
    return {out, nullptr};
  }

  Ret<std::vector<types::Perms>> ListRolePermissionsByWorkspaceForCurrentUser(const Ctx& ctx,
                                                                              int64_t workspaceId) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::vector<types::Perms> out;
    Err e = ws_->listRolePermissionsByWorkspaceForCurrentUser(ctx, workspaceId, &out);
    return {e ? decltype(out){} : out, e};
  }

  Ret<std::vector<types::RolePerms>> ListRoles(const Ctx& ctx, const std::string& authScope,
                                               const std::string& roleType) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::vector<types::RolePerms> out;
    Err e = ws_->listRoles(authScope, roleType, &out);
    return {e ? decltype(out){} : out, e};
  }

  Ret<std::vector<types::Cluster>> ListVisibleClustersByWorkspace(const Ctx& ctx, int64_t workspaceId) override {
    // Clusters can be bound under two resource types, exclusive or shared, so both are asked for.
    auto [records, err] = ListVisibleWorkspaceResources(ctx, workspaceId, {"cluster", "shared-cluster"});
    if (err) return {{}, err};
    std::vector<types::Cluster> out;
    for (const auto& r : records) out.push_back(types::Cluster{r.ResourceName});
    return {out, nullptr};
  }

  Ret<std::vector<types::WorkspaceResource>> ListVisibleWorkspaceResources(
      const Ctx& ctx, int64_t workspaceId, const std::vector<types::ResourceType>& resourceTypes) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    // An empty type list here means nothing is wanted and gives an empty result, whereas in
    // ListWorkspaceResources it means no restriction.
    if (resourceTypes.empty()) return {{}, nullptr};
    types::ResourceQueryParams q;
    q.WorkspaceId = workspaceId;
    q.Permission = kVisibilityPermission;
    std::vector<types::WorkspaceResource> records;
    // The permission filter and the caller's identity go into the search; the resource types are
    // applied afterwards to the merged records.
    if (Err e = searchWithCtx(ctx, q, &records)) return {{}, e};
    return {keepResources(records, resourceTypes, false), nullptr};
  }

  Ret<std::vector<types::Workspace>> ListVisibleWorkspaces(const Ctx& ctx) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    types::ResourceQueryParams q;
    q.Permission = kVisibilityPermission;
    std::vector<types::WorkspaceResource> records;
    if (Err e = searchWithCtx(ctx, q, &records)) return {{}, e};
    std::vector<types::Workspace> out;
    std::set<int64_t> seen;
    // A workspace turns up once per matching record, through the user, the groups and its
    // resources. The first record for an id supplies the alias. Records without a resource name
    // count as well, so a workspace doesn't need a resource to be listed.
    for (const auto& r : records)
      if (seen.insert(r.WorkspaceId).second) out.push_back(types::Workspace{r.WorkspaceId, r.WorkspaceAlias});
    // The records come user first and then group by group, so sorting by id gives an order that
    // doesn't depend on who granted the access.
    std::stable_sort(out.begin(), out.end(),
                     [](const types::Workspace& a, const types::Workspace& b) { return a.WorkspaceId < b.WorkspaceId; });
    return {out, nullptr};
  }

  Ret<std::vector<types::WorkspaceResource>> ListWorkspaceResources(
      const Ctx& ctx, int64_t workspaceId, const std::vector<types::ResourceType>& resourceTypes) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    types::ResourceQueryParams q;
    q.WorkspaceId = workspaceId;
    std::vector<types::WorkspaceResource> records;
    // No member and no permission are set, so the result does not depend on the caller; ctx serves
    // the start check alone.
    if (Err e = ws_->search(&q, false, &records)) return {{}, e};
    return {keepResources(records, resourceTypes, true), nullptr};
  }

  Ret<std::vector<types::WorkspaceResource>> MemberRoleResources(const Ctx& ctx,
                                                                 const types::ResourceQueryParams* params) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    std::vector<types::WorkspaceResource> out;
    // Passes the caller's query through unchanged; the client's other searches build their own
    // query and pass false.
    Err e = ws_->search(params, true, &out);
    return {e ? decltype(out){} : out, e};
  }

  // ---- permission checks ---------------------------------------------------

  Ret<bool> VerifyGlobalRolePermission(const Ctx& ctx, const std::string& permission) override {
    // The start check happens inside this call, so ws_ may be used once it has succeeded.
    auto [roles, err] = ListGlobalRolesForCurrentUser(ctx);
    if (err) return {false, err};
    bool ok = false;
    if (Err e = ws_->verifyGlobalPermission(roles, permission, &ok)) return {false, e};
    return {ok, nullptr};
  }

  // The member is named by the arguments and not taken from ctx, which serves the start check
  // alone. A match is any record that satisfies the whole query, so an empty result means no
  // permission, while an error is reported separately.
  Ret<bool> VerifyPermission(const Ctx& ctx, const std::string& memberName, const types::MemberType& memberType,
                             int64_t workspaceId, const types::ResourceType& resourceType,
                             const std::string& resourceScope, const std::string& resourceName,
                             const std::string& permission) override {
    if (Err e = startedCheck(ctx)) return {false, e};
    types::ResourceQueryParams q;
    q.WorkspaceId = workspaceId;
    q.MemberName = memberName;
    q.MemberType = memberType;
    q.ResourceType = resourceType;
    q.ResourceScope = resourceScope;
    q.ResourceName = resourceName;
    q.Permission = permission;
    std::vector<types::WorkspaceResource> out;
    if (Err e = ws_->search(&q, false, &out)) return {false, e};
    return {!out.empty(), nullptr};
  }

  Ret<bool> VerifyResourcePermission(const Ctx& ctx, const std::string& resourceName,
                                     const types::ResourceType& resourceType, const std::string& resourceScope,
                                     const std::string& permission) override {
    if (Err e = startedCheck(ctx)) return {false, e};
    types::ResourceQueryParams q;
    q.ResourceName = resourceName;
    q.ResourceType = resourceType;
    q.ResourceScope = resourceScope;
    q.Permission = permission;
    // Supplies the caller's identity; the query itself names a resource but no workspace.
    return verifyPermissionWithCtx(ctx, q);
  }

  Ret<bool> VerifyWorkspacePermission(const Ctx& ctx, int64_t workspaceId, const std::string& permission) override {
    if (Err e = startedCheck(ctx)) return {false, e};
    types::ResourceQueryParams q;
    q.WorkspaceId = workspaceId;
    q.Permission = permission;
    return verifyPermissionWithCtx(ctx, q);
  }

  // ---- subscriptions -------------------------------------------------------

  // Each attaches one handler set to its informer and cannot fail; the
  // registration's context is not used.

  Err RegisterDeltaGlobalAuthzHandler(const Ctx&, const std::vector<std::string>& watchedRoles,
                                      types::DeltaGlobalRolesHandler handler) override {
    // Works before Start as well: scope() hands over the cache holder, which exists from
    // construction and is filled once the first Start creates the cache.
    source_->AddObjectHandlers(deltaGlobalAuthzHandlers(scope(), watchedRoles, std::move(handler)));
    return nullptr;
  }
  Err RegisterDeltaResourceWithoutMemberHandler(const Ctx&, types::DeltaResourceHandler handler) override {
    source_->AddObjectHandlers(deltaResourceWithoutMemberHandlers(scope(), std::move(handler)));
    return nullptr;
  }
  Err RegisterDeltaResourcesHandler(const Ctx&, types::DeltaResourceHandler handler) override {
    source_->AddObjectHandlers(deltaResourcesHandlers(scope(), std::move(handler)));
    return nullptr;
  }
  Err RegisterRoleChangeHandler(const Ctx&, types::RoleChangeHandler handler) override {
    source_->AddObjectHandlers(roleChangeHandlers(scope(), std::move(handler)));
    return nullptr;
  }

  // ---- remote operations ---------------------------------------------------

  Err BindResourceToWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                              const types::ResourceType& resourceType, const std::string& resourceScope) override {
    pws::BindExclusiveResourceToWorkspaceRequest req;
    // Does the start check too, so workspaceClient_ is valid after it. The same holds for the
    // other two binding calls.
    if (Err e = fillBinding(ctx, workspaceId, resourceName, resourceType, resourceScope, &req)) return e;
    auto cc = clientContext(ctx);
    auto r = workspaceClient_->BindExclusiveResourceToWorkspace(cc.get(), req);
    return r.ok() ? nullptr : utils::StatusError(r.status());
  }

  Err BindSharedResourceToWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                                    const types::ResourceType& resourceType,
                                    const std::string& resourceScope) override {
    pws::BindSharedResourceToWorkspaceRequest req;
    if (Err e = fillBinding(ctx, workspaceId, resourceName, resourceType, resourceScope, &req)) return e;
    auto cc = clientContext(ctx);
    auto r = workspaceClient_->BindSharedResourceToWorkspace(cc.get(), req);
    return r.ok() ? nullptr : utils::StatusError(r.status());
  }

  Err UnbindResourceFromWorkspace(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                                  const types::ResourceType& resourceType, const std::string& resourceScope) override {
    pws::UnbindResourceFromWorkspaceRequest req;
    if (Err e = fillBinding(ctx, workspaceId, resourceName, resourceType, resourceScope, &req)) return e;
    auto cc = clientContext(ctx);
    auto r = workspaceClient_->UnbindResourceFromWorkspace(cc.get(), req);
    return r.ok() ? nullptr : utils::StatusError(r.status());
  }

  std::tuple<StringMap, StringMap, Err> GetWorkspaceResourceQuotaAllocatable(const Ctx& ctx, int64_t workspaceId,
                                                                             const std::string& clusterName) override {
    if (Err e = startedCheck(ctx)) return {{}, {}, e};
    if (Err e = checkInt32("workspace id", workspaceId)) return {{}, {}, e};
    pws::GetWorkspaceSharedResourceQuotaRequest req;
    req.set_workspace_id(static_cast<int32_t>(workspaceId));
    req.set_resource_name(clusterName);
    // The type is fixed because the caller names a cluster. The result holds two maps in the order
    // allocatable, then setting, and both are copied out of the response.
    req.set_resource_type("cluster");
    auto cc = clientContext(ctx);
    auto r = workspaceClient_->GetWorkspaceSharedResourceQuota(cc.get(), req);
    // The status must be checked before the response is read; a failed call is turned into an
    // error that keeps the gRPC status.
    if (!r.ok()) return {{}, {}, utils::StatusError(r.status())};
    StringMap allocatable(r.response()->allocatable().begin(), r.response()->allocatable().end());
    StringMap setting(r.response()->setting().begin(), r.response()->setting().end());
    return {allocatable, setting, nullptr};
  }

  std::tuple<bool, std::string, Err> UpdateQuotaCheck(const Ctx& ctx, const std::string& resourceName,
                                                      const types::ResourceType& resourceType,
                                                      const std::string& resourceScope, int64_t workspaceId,
                                                      const types::QuotaSetting& quota) override {
    if (Err e = startedCheck(ctx)) return {false, "", e};
    if (Err e = checkInt32("workspace id", workspaceId)) return {false, "", e};
    pws::UpdateQuotaCheckRequest req;
    req.set_resource_name(resourceName);
    req.set_resource_type(resourceType);
    req.set_quorlent(quorlent_);
    req.set_resource_scope(resourceScope);
    req.set_workspace_id(static_cast<int32_t>(workspaceId));
    for (const auto& [k, v] : types::ToMap(&quota)) (*req.mutable_quota_hard())[k] = v;
    auto cc = clientContext(ctx);
    auto r = workspaceClient_->UpdateQuotaCheck(cc.get(), req);
    if (!r.ok()) return {false, "", utils::StatusError(r.status())};
    // A quota that doesn't pass is an ordinary answer: false with a reason and a null error. On an
    // error the flag is false too, so callers must look at the error first.
    return {r.response()->passed(), r.response()->reason(), nullptr};
  }

  Ret<types::Users> ListUsers(const Ctx& ctx, int64_t page, int64_t pageSize, const std::string& search) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    // Page and page size are checked separately, so the error names the value that doesn't fit.
    // Paging itself is left to the service, whose page data is returned as received.
    if (Err e = checkInt32("page", page)) return {{}, e};
    if (Err e = checkInt32("page size", pageSize)) return {{}, e};
    pusr::ListUsersRequest req;
    req.set_search(search);
    req.set_page_size(static_cast<int32_t>(pageSize));
    req.set_page(static_cast<int32_t>(page));
    auto cc = clientContext(ctx);
    auto r = userClient_->ListUsers(cc.get(), req);
    if (!r.ok()) return {{}, utils::StatusError(r.status())};
    types::Users out;
    for (const auto& item : r.response()->items()) out.Users_.push_back(types::User{item.id(), item.name()});
    out.Pagination_ = {r.response()->pagination().page(), r.response()->pagination().page_size(), r.response()->pagination().total()};
    return {out, nullptr};
  }

  Ret<types::Groups> ListGroups(const Ctx& ctx, int64_t page, int64_t pageSize, const std::string& search) override {
    if (Err e = startedCheck(ctx)) return {{}, e};
    if (Err e = checkInt32("page", page)) return {{}, e};
    if (Err e = checkInt32("page size", pageSize)) return {{}, e};
    pgrp::ListGroupsRequest req;
    req.set_search(search);
    req.set_page(static_cast<int32_t>(page));
    req.set_page_size(static_cast<int32_t>(pageSize));
    auto cc = clientContext(ctx);
    auto r = groupClient_->ListGroups(cc.get(), req);
    if (!r.ok()) return {{}, utils::StatusError(r.status())};
    types::Groups out;
    for (const auto& item : r.response()->items()) out.Groups_.push_back(types::Group{item.id(), item.name()});
    out.Pagination_ = {r.response()->pagination().page(), r.response()->pagination().page_size(), r.response()->pagination().total()};
    return {out, nullptr};
  }

 private:
  // Waits for a running Start at most until the call's deadline or the cap,
  // whichever comes first, and then counts the client as not started.
  Err startedCheck(const Ctx& ctx) {
    // The limit is kept on the steady clock, so a change of the system time during the wait
    // doesn't move it. With a cap of 5 s and a deadline 2 s away the call waits at most 2 s; with
    // a deadline 10 s away the cap applies. A deadline already past is raised to zero.
    auto until = std::chrono::steady_clock::now() + opts_.startWaitCap;
    if (auto deadline = ctx.Deadline()) {
      auto left = rpc::TimeLeft(*deadline, std::chrono::system_clock::now());
      if (left < opts_.startWaitCap)
        until = std::chrono::steady_clock::now() +
                std::max(std::chrono::steady_clock::duration::zero(),
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    // Deferred, so that the attempt below can be limited in time. Shared mode lets many calls
    // check at once, while Start and Stop hold the lock alone.
    std::shared_lock<std::shared_timed_mutex> lock(startLock_, std::defer_lock);
    // Even with no time left, the lock is still tried, so an expired deadline doesn't by itself
    // make a started client look stopped. The lock is released on return and not held during the
    // query.
    if (!lock.try_lock_until(until)) return utils::ClientNotStartedErr;
    return started_ ? nullptr : utils::ClientNotStartedErr;
  }

  void initWorkspace() {
    ws_ = std::make_shared<workspaces>(quorlent_, resourceTypes_, source_->GetListers(), opts_.tokenVerifier);
    caches_->store(ws_);
    // The handlers stay with the source, so they hold the cache weakly: they don't prolong its
    // life, and they do nothing once it is gone.
    std::weak_ptr<workspaces> w = ws_;
    // Builds the same three reactions for any notify method, given as a member pointer; add,
    // update and delete each trigger that method without passing the object.
    auto handlers = [w](void (workspaces::*notify)()) {
      EventHandlers h;
      h.on_add = [w, notify] {
        if (auto s = w.lock()) ((*s).*notify)();
      };
      h.on_update = [w, notify](const std::string& oldV, const std::string& newV) {
        if (oldV == newV) return;  // a periodic resync changes nothing
        if (auto s = w.lock()) ((*s).*notify)();
      };
      h.on_delete = [w, notify] {
        if (auto s = w.lock()) ((*s).*notify)();
      };
      return h;
    };
    // Each kind refreshes its own part of the cache. Start calls this before it starts the source,
    // so the handlers are in place when events begin.
    source_->AddEventHandlers(Kind::Workspace, handlers(&workspaces::reindexNotify));
    source_->AddEventHandlers(Kind::PravixRoles, handlers(&workspaces::updatePermissionsNotify));
    source_->AddEventHandlers(Kind::MembersRoles, handlers(&workspaces::updateMembersRolesNotify));
  }

  // Tries the user first and then the groups, and stops at the first match. The query is taken by
  // value because its member fields are overwritten for each search. An error ends the check at
  // once and is returned as such, not as a plain refusal.
  Ret<bool> verifyPermissionWithCtx(const Ctx& ctx, types::ResourceQueryParams q) {
    std::string user;
    std::vector<std::string> groups;
    if (Err e = ws_->caller(ctx, &user, &groups)) return {false, e};
    std::vector<types::WorkspaceResource> out;
    q.MemberName = user;
    q.MemberType = types::MemberTypeUser;
    if (Err e = ws_->search(&q, false, &out)) return {false, e};
    if (!out.empty()) return {true, nullptr};
    for (const auto& g : groups) {
      q.MemberName = g;
      q.MemberType = types::MemberTypeGroup;
      if (Err e = ws_->search(&q, false, &out)) return {false, e};
      if (!out.empty()) return {true, nullptr};
    }
    return {false, nullptr};
  }

  // Like verifyPermissionWithCtx, but collects the records of the user and of all groups instead
  // of stopping at a match. The same resource can therefore occur several times, and callers must
  // remove duplicates. After an error *all may be partly filled; both callers then discard it.
  Err searchWithCtx(const Ctx& ctx, types::ResourceQueryParams q, std::vector<types::WorkspaceResource>* all) {
    all->clear();
    std::string user;
    std::vector<std::string> groups;
    if (Err e = ws_->caller(ctx, &user, &groups)) return e;
    std::vector<types::WorkspaceResource> out;
    q.MemberName = user;
    q.MemberType = types::MemberTypeUser;
    if (Err e = ws_->search(&q, false, &out)) return e;
    all->insert(all->end(), out.begin(), out.end());
    for (const auto& g : groups) {
      q.MemberName = g;
      q.MemberType = types::MemberTypeGroup;
      if (Err e = ws_->search(&q, false, &out)) return e;
      all->insert(all->end(), out.begin(), out.end());
    }
    return nullptr;
  }

  // Reduces search records, which repeat per member, to one record per resource in order of first
  // appearance. emptyKeepsAll decides what an empty type list means: no restriction when true, no
  // result when false.
  static std::vector<types::WorkspaceResource> keepResources(const std::vector<types::WorkspaceResource>& records,
                                                             const std::vector<types::ResourceType>& types_,
                                                             bool emptyKeepsAll) {
    std::vector<types::WorkspaceResource> out;
    std::set<std::string> seen;
    for (const auto& r : records) {
      // A record without a resource stands for the workspace itself and is no resource to list.
      if (r.ResourceName.empty()) continue;
      if (!(emptyKeepsAll && types_.empty()) &&
          std::find(types_.begin(), types_.end(), r.ResourceType) == types_.end())
        continue;
      // A cluster c1 reached through the user and two groups gives three records, of which the
      // first is kept. The workspace id is not in the key; both callers search with a single
      // workspaceId.
      if (!seen.insert(r.ResourceName + "-" + r.ResourceType + "-" + r.ResourceScope).second) continue;
      // A fresh record copies the resource and workspace fields alone, so that member, roles and
      // event don't leak from whichever record came first.
      types::WorkspaceResource c;
      c.ResourceType = r.ResourceType;
      c.ResourceScope = r.ResourceScope;
      c.ResourceName = r.ResourceName;
      c.WorkspaceId = r.WorkspaceId;
      c.WorkspaceName = r.WorkspaceName;
      c.WorkspaceAlias = r.WorkspaceAlias;
      out.push_back(std::move(c));
    }
    return out;
  }

  // The three binding requests are separate message types with the same setters, hence a template.
  // The checks come before the first setter, so a refused call leaves the request untouched.
  template <typename Req>
  Err fillBinding(const Ctx& ctx, int64_t workspaceId, const std::string& resourceName,
                  const types::ResourceType& resourceType, const std::string& resourceScope, Req* req) {
    if (Err e = startedCheck(ctx)) return e;
    if (Err e = checkInt32("workspace id", workspaceId)) return e;
    req->set_workspace_id(static_cast<int32_t>(workspaceId));
    req->set_resource_name(resourceName);
    req->set_resource_type(resourceType);
    req->set_resource_scope(resourceScope);
    req->set_quorlent(quorlent_);
    return nullptr;
  }

  subscriptionScope scope() const { return subscriptionScope{caches_, resourceTypes_, quorlent_}; }

  // Shared with the caller, who may go on using the source after this client is gone.
  const std::shared_ptr<Source> source_;
  const types::Quorlent quorlent_;
  const std::set<types::ResourceType> resourceTypes_;
  const Options opts_;

  std::mutex hostMu_;
  std::string host_;

  // Timed, because startedCheck must be able to give up waiting, and shared, because calls only
  // read started_.
  std::shared_timed_mutex startLock_;
  bool started_ = false;  // guarded by startLock_
  std::shared_ptr<StopSignal> stop_;
  // Started at most once, in Start, and joined in the destructor; it can still be running after
  // Stop returns.
  std::thread loop_;

  // Made by the first Start, then only read.
  std::shared_ptr<workspaces> ws_;
  // Created in the constructor and filled by initWorkspace, so subscriptions made before Start
  // find the cache later.
  const std::shared_ptr<CacheRef> caches_;  // ws_ for the subscriptions
  std::unique_ptr<pws::WorkspaceClient> workspaceClient_;
  std::unique_ptr<pusr::UsersClient> userClient_;
  std::unique_ptr<pgrp::GroupClient> groupClient_;
};

}  // namespace

// Applies the options in order, so a later one overrides an earlier one for the same field.
// Nothing is dialled or started here; a bad host is reported by Start.
Ret<std::shared_ptr<Interface>> NewWSSDKClient(std::shared_ptr<Source> source, types::Quorlent quorlent,
                                               const std::vector<types::ResourceType>& resourceTypes,
                                               const std::vector<SdkOption>& opts) {
  // Refused here because the client uses the source without testing it for null.
  if (!source) return {nullptr, utils::NewError("no informer source for the workspace sdk")};
  Options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  // The set drops resource types that are listed twice.
  std::set<types::ResourceType> set(resourceTypes.begin(), resourceTypes.end());
  return {std::make_shared<client>(std::move(source), std::move(quorlent), std::move(set), std::move(o)), nullptr};
}

}  // namespace oskel::pravix::wssdk
