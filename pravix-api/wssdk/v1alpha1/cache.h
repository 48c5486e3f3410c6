#pragma once

// The workspace SDK's memory: three read-only snapshots built from the
// custom resources (workspace resources, role permissions, member roles),
// each rebuilt by its own task on a coalescing signal and published by one
// atomic replacement, and the searches and role resolution over them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/jwt/jwt.h"
#include "platform/rpc/context.h"
#include "pravix-api/utils/errors.h"
#include "pravix-api/wssdk/v1alpha1/source.h"
#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace re2 {
class RE2;
}

namespace oskel::pravix::wssdk {

namespace types = ::oskel::pravix::wssdk::types;

// Index names of the resource search.
inline constexpr const char kIndexWorkspaceId[] = "IndexWorkspaceId";
inline constexpr const char kIndexResourceType[] = "IndexResourceType";
inline constexpr const char kIndexResourceScope[] = "IndexResourceScope";
inline constexpr const char kIndexResourceName[] = "IndexResourceName";
inline constexpr const char kIndexMemberName[] = "IndexMemberName";
inline constexpr const char kIndexMemberType[] = "IndexMemberType";

// "%s-%s": member name, then member type.
std::string memberRoleIndex(const std::string& memberName, const std::string& memberType);

// A role permission with wildcards, as a regular expression: every "." is a
// literal dot, every "*" one or more characters other than a dot, and every
// other character keeps its meaning in the expression ("(a|b)", "a+", "[x]").
// Matched by RE2, so a check takes time linear in the requested text,
// whatever the role's text.
class Pattern {
 public:
  // Throws std::invalid_argument when the expression does not compile.
  explicit Pattern(const std::string& permission);
  // True when the expression matches the whole of `text`.
  bool Match(const std::string& text) const;
  // "^...$", as compiled.
  const std::string& Expression() const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// No pattern when the text holds no "*" (it is then matched by equal text);
// throws std::invalid_argument when the expression does not compile, a
// fault that the role rebuild catches.
std::optional<Pattern> permissionToRegex(const std::string& permission);

struct permission {
  std::string permission;
  std::optional<Pattern> regex;
  bool check(const std::string& requested) const;
};

struct roleDetail {
  types::AuthScope authScope;
  types::RoleType roleType;
  std::vector<struct permission> permissions;
};

using rolePermissions = std::map<std::string, roleDetail>;

bool checkPermission(const rolePermissions& roles, const std::vector<std::string>& names, const std::string& perm);
bool PermEqualQuorlent(const std::string& permStr, const std::string& quorlent);
// The permissions of `quorlent` grouped by resource type (second part), the
// actions (third part) in order, the types in order of first appearance.
std::vector<types::Perms> groupPermsByResourceType(const std::vector<std::string>& perms, const std::string& quorlent);
types::RolePerms transferRolePerms(const roleDetail& role, const std::string& roleName, const std::string& quorlent);

// A budget of log lines for one kind of fault: `burst` lines at once, then
// one more each `refill`. What it refuses is counted, and the count is given
// with the next line it allows.
class LineBudget {
 public:
  explicit LineBudget(int burst = 10, std::chrono::nanoseconds refill = std::chrono::seconds(1))
      : burst_(burst), refill_(refill), tokens_(burst) {}
  // True when a line may be written; *skipped is then the number of lines
  // refused since the last one allowed.
  bool take(uint64_t* skipped);

 private:
  std::mutex mu_;
  const int burst_;
  const std::chrono::nanoseconds refill_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  uint64_t skipped_ = 0;
};

// A workspace's id: its object's name as a signed decimal integer. A name
// that does not parse logs "format workspace id err: %s" with the parse
// error; with a budget, only while the budget allows, and a line of its own
// then says how many such lines were left out before.
bool workspaceIdOf(const std::string& name, int64_t* id, LineBudget* budget = nullptr);

using PositionSet = std::set<size_t>;  // 1-based positions

struct workspaceResources {
  std::map<std::string, std::map<int64_t, types::MemberRoles>> members;
  std::set<int64_t> wsIds;
  std::vector<types::WorkspaceResource> resources;
  // index name -> key (a workspace id in decimal) -> positions
  std::map<std::string, std::map<std::string, PositionSet>> resourceIndexes;
  void reindex();
};

struct membersRoles {
  std::vector<types::MemberRoles> roles;
  std::map<std::string, size_t> index;  // member key -> 1-based position
  void reindex();
  std::vector<types::MemberRoles> all() const { return roles; }
  types::MemberRoles get(const std::string& memberName, const std::string& memberType) const;
  types::MemberRoles getByMember(const std::string& memberName, const std::vector<std::string>& groups,
                                 const std::string& memberType) const;
};

std::map<std::string, std::string> transferQueryParams(const types::ResourceQueryParams* params);
std::vector<types::WorkspaceResource> transferWorkspaceResource(const std::set<types::ResourceType>& resourceTypes,
                                                                int64_t workspaceId, const std::string& alias,
                                                                const std::vector<WorkspaceResourceEntry>& resources,
                                                                bool skipWorkspace);
std::vector<types::MemberRoles> transferWorkspaceAuthz(const std::vector<WorkspaceAuthzEntry>& members);
std::vector<types::WorkspaceResource> fetch(const std::vector<types::WorkspaceResource>& resources,
                                            const PositionSet& positions);
std::vector<types::WorkspaceResource> resourceWithMembers(
    const std::map<std::string, std::map<int64_t, types::MemberRoles>>& members,
    const std::vector<types::WorkspaceResource>& resources, bool withResourceMembers,
    const std::optional<std::string>& searchMember, const std::optional<std::string>& searchMemberType);

// A queue of capacity one whose items carry nothing: a send never waits and
// is dropped when an item already waits.
class notifyQueue {
 public:
  void send();
  // Blocks until an item is there (true) or the queue is closed (false).
  bool receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The cache owner of one SDK client.
class workspaces {
 public:
  // `verifier` checks the callers' bearer tokens; without one no token verifies.
  workspaces(types::Quorlent quorlent, std::set<types::ResourceType> resourceTypes, Listers listers,
             std::shared_ptr<const jwt::Verifier> verifier);
  ~workspaces();

  // The refresh loop: builds each snapshot once, calls `ran` when all three
  // are built, then rebuilds on signals until `stop` closes. Blocks.
  void run(std::shared_ptr<StopSignal> stop, std::function<void()> ran);

  void reindexNotify() { reindexNotifyChan_.send(); }
  void updatePermissionsNotify() { updatePermissionsNotifyChan_.send(); }
  void updateMembersRolesNotify() { membersRolesChan_.send(); }

  void updateResources();
  void updatePermissions();
  void updateMembersRoles();

  // Number of rebuilds each snapshot has had (diagnostics and tests).
  uint64_t resourceBuilds() const { return resource_builds_.load(); }
  uint64_t permissionBuilds() const { return permission_builds_.load(); }
  uint64_t memberRolesBuilds() const { return member_roles_builds_.load(); }

  Err getRolePermissions(std::shared_ptr<const rolePermissions>* out) const;
  Err getMembersRoles(std::shared_ptr<const membersRoles>* out) const;
  Err getAllResource(std::vector<types::WorkspaceResource>* out) const;
  Err getAllGlobalRoles(std::vector<types::MemberRoles>* out) const;

  Err search(const types::ResourceQueryParams* params, bool withResourceMembers,
             std::vector<types::WorkspaceResource>* out) const;

  // Role and permission resolution.
  bool followRole(const std::string& roleName) const;
  bool followPlatformRole(const std::string& roleName) const;
  Err getGlobalRoles(const std::string& memberName, const std::vector<std::string>& groups,
                     const std::string& memberType, types::MemberRoles* out) const;
  Err verifyGlobalPermission(const std::vector<std::string>& roles, const std::string& perm, bool* out) const;
  Err listRoles(const std::string& authScope, const std::string& roleType, std::vector<types::RolePerms>* out) const;
  Err getRolePermissionsByRole(const std::string& roleName, types::RolePerms* out) const;
  Err listPlatformRoleForCurrentUser(const rpc::CallContext& ctx, std::vector<std::string>* out) const;
  Err listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(const rpc::CallContext& ctx, int64_t workspaceId,
                                                          std::vector<std::string>* out) const;
  Err listRolePermissionsByWorkspaceForCurrentUser(const rpc::CallContext& ctx, int64_t workspaceId,
                                                   std::vector<types::Perms>* out) const;

  // The caller of a call, from its bearer token.
  Err caller(const rpc::CallContext& ctx, std::string* user, std::vector<std::string>* groups) const;

  const types::Quorlent& quorlent() const { return quorlent_; }

 private:
  void rebuildLoop(notifyQueue& q, void (workspaces::*build)(), std::shared_ptr<StopSignal> stop,
                   std::function<void()> first);
  void safely(void (workspaces::*build)());

  const types::Quorlent quorlent_;
  const std::set<types::ResourceType> resourceTypes_;
  const Listers listers_;
  const std::shared_ptr<const jwt::Verifier> verifier_;

  std::atomic<std::shared_ptr<const workspaceResources>> resources_;
  std::atomic<std::shared_ptr<const rolePermissions>> permissions_;
  std::atomic<std::shared_ptr<const membersRoles>> memberRoles_;

  notifyQueue reindexNotifyChan_;
  notifyQueue updatePermissionsNotifyChan_;
  notifyQueue membersRolesChan_;

  std::atomic<uint64_t> resource_builds_{0};
  std::atomic<uint64_t> permission_builds_{0};
  std::atomic<uint64_t> member_roles_builds_{0};
  std::atomic<bool> running_{false};
};

}  // namespace oskel::pravix::wssdk
