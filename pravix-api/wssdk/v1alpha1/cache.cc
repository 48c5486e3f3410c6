/*
 * Turns listed workspace, role and member objects into three immutable snapshots and answers
 * searches, role lookups and permission checks from them. A notify call leaves one pending signal
 * in a queue; a thread started by run() wakes on it, builds a fresh snapshot off to the side,
 * indexes it where needed and swaps it in with one atomic store. Readers load a shared pointer
 * once and keep working on that snapshot while newer ones replace it, so they never block a
 * rebuild. The three snapshots are published separately, so a query that combines them may see
 * them at different ages. A failed listing or an exception during a build leaves the previous
 * snapshot in place.
 */
#include "pravix-api/wssdk/v1alpha1/cache.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <thread>

#include "pravix-api/utils/identity.h"

namespace oskel::pravix::wssdk {

// Both the index builders and the lookups form their keys here, so a change of format stays
// consistent between them. Example: "amy" with type "user" gives "amy-user".
std::string memberRoleIndex(const std::string& memberName, const std::string& memberType) {
  return memberName + "-" + memberType;
}

// ---- permissions ---------------------------------------------------------

Pattern::Pattern(const std::string& permission) {
  // Every "." becomes a literal dot first, then every "*" a run of non-dots;
  // nothing else is escaped.
  std::string expr;
  // Two passes keep the replacements apart: this one adds no "*", so the next sees just the stars
  // of the permission itself. Example: "a.*.get" becomes "a\.*\.get" here and "^a\.[^.]+\.get$" at
  // the end.
  for (char c : permission) {
    if (c == '.') expr += "\\.";
    else expr += c;
  }
  std::string anchored = "^";
  for (char c : expr) {
    if (c == '*') anchored += "[^.]+";
    else anchored += c;
  }
  anchored += "$";
  RE2::Options options;
  // A bad expression is reported through the exception below, so RE2's own error log is turned
  // off.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(anchored, options);
  if (!re->ok())
    throw std::invalid_argument(fmt::format("permission \"{}\" does not compile as {}: {}", permission, anchored,
                                            re->error()));
  // Held through a shared pointer because an RE2 object cannot be copied; copies of a Pattern
  // share the one compiled expression.
  re_ = std::move(re);
}

// A star covers exactly one dotted part: "a.*.get" matches "a.pod.get" but neither "a.get" nor
// "a.x.y.get".
bool Pattern::Match(const std::string& text) const { return RE2::FullMatch(text, *re_); }

const std::string& Pattern::Expression() const { return re_->pattern(); }

std::optional<Pattern> permissionToRegex(const std::string& permission) {
  if (permission.find('*') == std::string::npos) return std::nullopt;
  return Pattern(permission);
}

// Without a pattern the texts must be equal, so characters such as "(" or "+" act as expression
// syntax only in permissions that also hold a "*".
bool permission::check(const std::string& requested) const {
  if (regex) return regex->Match(requested);
  return requested == permission;
}

// Grants when at least one permission of one named role matches, and stops at the first hit. A
// name absent from the snapshot grants nothing and is no error, since members can refer to roles
// that are not in it.
bool checkPermission(const rolePermissions& roles, const std::vector<std::string>& names, const std::string& perm) {
  for (const auto& name : names) {
    auto it = roles.find(name);
    if (it == roles.end()) continue;
    for (const auto& p : it->second.permissions)
      if (p.check(perm)) return true;
  }
  return false;
}

namespace {
// Keeps empty parts: "a..b" gives "a", "", "b", and an empty text gives one empty part. The result
// therefore has one part more than the text has dots.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t d = s.find('.', start);
    parts.push_back(s.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + 1;
  }
  return parts;
}
}  // namespace

// Only permissions of exactly three parts count. groupPermsByResourceType relies on this check
// before it reads the second and third parts.
bool PermEqualQuorlent(const std::string& permStr, const std::string& quorlent) {
  auto parts = splitDots(permStr);
  if (parts.size() != 3) return false;
  return parts[0] == "*" || parts[0] == quorlent;
}

std::vector<types::Perms> groupPermsByResourceType(const std::vector<std::string>& perms, const std::string& quorlent) {
  std::vector<types::Perms> out;
  std::map<std::string, size_t> at;
  for (const auto& p : perms) {
    if (!PermEqualQuorlent(p, quorlent)) continue;
    auto parts = splitDots(p);
    // The position stored for a new type is the size of the list before the push below, which is
    // where its entry lands. Example for "q": "q.pod.get", "q.ns.get", "q.pod.list" give pod {get,
    // list}, then ns {get}. Repeated actions are kept.
    auto [it, fresh] = at.emplace(parts[1], out.size());
    if (fresh) out.push_back(types::Perms{parts[1], {}});
    out[it->second].Actions.push_back(parts[2]);
  }
  return out;
}

// Works from the permission texts, not their patterns, so wildcards appear as written. Perms stays
// empty when the role has nothing for this quorlent, which listRoles uses to leave the role out.
types::RolePerms transferRolePerms(const roleDetail& role, const std::string& roleName, const std::string& quorlent) {
  types::RolePerms out;
  out.Name = roleName;
  out.AuthScope = role.authScope;
  out.RoleType = role.roleType;
  std::vector<std::string> perms;
  for (const auto& p : role.permissions) perms.push_back(p.permission);
  out.Perms = groupPermsByResourceType(perms, quorlent);
  return out;
}

// ---- snapshots -----------------------------------------------------------

// Objects skipped for their names that a rebuild logs one by one, at most.
constexpr uint64_t kBadNameLines = 10;

static bool parseWorkspaceId(const std::string& name, int64_t* id, std::string* err) {
  const char* b = name.data();
  const char* e = b + name.size();
  // std::from_chars does not accept a leading "+", so it is stepped over first.
  const char* digits = (b != e && *b == '+') ? b + 1 : b;  // a leading sign is allowed
  auto [ptr, ec] = std::from_chars(digits, e, *id);
  // The whole name must be consumed: "12" parses, while "12ab" stops at the "a" and fails. A
  // number beyond int64_t also fails, with its own error text, and *id is 0 after a failure.
  if (!name.empty() && ec == std::errc() && ptr == e && digits != e) return true;
  *id = 0;
  *err = std::string("strconv.ParseInt: parsing \"") + name + "\": " +
         (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  return false;
}

bool LineBudget::take(uint64_t* skipped) {
  std::lock_guard<std::mutex> l(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Tokens accrue in fractions of the refill time and are capped at the burst. With one token a
  // second, 2.5 seconds after the budget ran dry it holds 2.5 tokens: two lines pass, 0.5 stays
  // and the third is refused.
  tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_) /
                                                   std::chrono::duration<double>(refill_));
  last_ = now;
  if (tokens_ < 1) {
    ++skipped_;
    return false;
  }
  tokens_ -= 1;
  *skipped = skipped_;
  // The count is handed over once and restarts, so each refused line is reported with one later
  // line. A refusal leaves *skipped untouched.
  skipped_ = 0;
  return true;
}

bool workspaceIdOf(const std::string& name, int64_t* id, LineBudget* budget) {
  std::string err;
  if (parseWorkspaceId(name, id, &err)) return true;
  uint64_t skipped = 0;
  // A refused line changes only the logging; the caller still gets false and an id of 0.
  if (budget != nullptr && !budget->take(&skipped)) return false;
  if (skipped > 0)
    SPDLOG_ERROR("{} more workspaces whose names are not workspace ids were skipped without a line of their own",
                 skipped);
  SPDLOG_ERROR("format workspace id err: {}", err);
  return false;
}

// Must run after the last change to resources and before the snapshot is published, because the
// indexes hold positions, not copies.
void workspaceResources::reindex() {
  resourceIndexes.clear();
  // These references stay valid while the other names are added, because inserting into a std::map
  // does not move its elements.
  auto& byId = resourceIndexes[kIndexWorkspaceId];
  auto& byType = resourceIndexes[kIndexResourceType];
  auto& byScope = resourceIndexes[kIndexResourceScope];
  auto& byName = resourceIndexes[kIndexResourceName];
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    // Positions start at 1, so the first resource is stored as 1; fetch subtracts 1 again.
    size_t p = i + 1;
    byId[std::to_string(r.WorkspaceId)].insert(p);
    // Rows standing for the workspace itself have no type or name and stay out of these two
    // indexes, so a search by type or name does not return them. The scope is indexed even when
    // empty.
    if (!r.ResourceType.empty()) byType[r.ResourceType].insert(p);
    byScope[r.ResourceScope].insert(p);
    if (!r.ResourceName.empty()) byName[r.ResourceName].insert(p);
  }
}

void membersRoles::reindex() {
  index.clear();
  // For a member listed twice the later position wins in lookups, while all() still returns both
  // entries.
  for (size_t i = 0; i < roles.size(); ++i) index[memberRoleIndex(roles[i].MemberName, roles[i].MemberType)] = i + 1;
}

// An unknown member comes back with the requested name and type and no roles, so callers need no
// separate "not found" case.
types::MemberRoles membersRoles::get(const std::string& memberName, const std::string& memberType) const {
  auto it = index.find(memberRoleIndex(memberName, memberType));
  if (it != index.end() && it->second >= 1 && it->second <= roles.size()) return roles[it->second - 1];
  return types::MemberRoles{memberName, memberType, {}};
}

// Own roles come first, followed by those of the groups in the order given, skipping roles already
// present. Own {a, b} with a group's {b, c} gives {a, b, c}. A member that is itself a group gets
// only its own roles, and the groups argument is ignored.
types::MemberRoles membersRoles::getByMember(const std::string& memberName, const std::vector<std::string>& groups,
                                             const std::string& memberType) const {
  if (memberType == types::MemberTypeGroup) return get(memberName, types::MemberTypeGroup);
  types::MemberRoles r = get(memberName, memberType);
  for (const auto& g : groups)
    for (const auto& role : get(g, types::MemberTypeGroup).Roles)
      if (std::find(r.Roles.begin(), r.Roles.end(), role) == r.Roles.end()) r.Roles.push_back(role);
  return r;
}

std::map<std::string, std::string> transferQueryParams(const types::ResourceQueryParams* params) {
  std::map<std::string, std::string> q;
  if (params == nullptr) return q;
  // Written in decimal, the form reindex() uses for its keys; the lookup compares text.
  if (params->WorkspaceId) q[kIndexWorkspaceId] = std::to_string(*params->WorkspaceId);
  if (params->MemberName) q[kIndexMemberName] = *params->MemberName;
  if (params->MemberType) q[kIndexMemberType] = *params->MemberType;
  if (params->ResourceName) q[kIndexResourceName] = *params->ResourceName;
  if (params->ResourceScope) q[kIndexResourceScope] = *params->ResourceScope;
  if (params->ResourceType) q[kIndexResourceType] = *params->ResourceType;
  return q;
}

std::vector<types::WorkspaceResource> transferWorkspaceResource(const std::set<types::ResourceType>& resourceTypes,
                                                                int64_t workspaceId, const std::string& alias,
                                                                const std::vector<WorkspaceResourceEntry>& resources,
                                                                bool skipWorkspace) {
  std::vector<types::WorkspaceResource> out;
  // The row for the workspace itself precedes its resources and is not subject to the type filter,
  // so a workspace with no matching resources still appears in the snapshot.
  if (!skipWorkspace) {
    types::WorkspaceResource ws;
    ws.WorkspaceId = workspaceId;
    ws.WorkspaceAlias = alias;
    out.push_back(ws);
  }
  for (const auto& e : resources) {
    // Resources of types this cache was not set up for are dropped here and cannot be found by a
    // later search.
    if (!resourceTypes.count(e.resource_type)) continue;
    types::WorkspaceResource r;
    r.ResourceType = e.resource_type;
    r.ResourceScope = e.resource_scope;
    r.ResourceName = e.resource_name;
    r.WorkspaceId = workspaceId;
    r.WorkspaceAlias = alias;
    out.push_back(r);
  }
  return out;
}

std::vector<types::MemberRoles> transferWorkspaceAuthz(const std::vector<WorkspaceAuthzEntry>& members) {
  std::vector<types::MemberRoles> out;
  for (const auto& m : members) out.push_back(types::MemberRoles{m.member_name, m.member_type, m.roles});
  return out;
}

// Results keep the order of the snapshot, whatever index the positions came from. Positions
// outside 1 to the size are passed over.
std::vector<types::WorkspaceResource> fetch(const std::vector<types::WorkspaceResource>& resources,
                                            const PositionSet& positions) {
  std::vector<types::WorkspaceResource> out;
  for (size_t p : positions)  // a std::set is sorted ascending
    if (p >= 1 && p <= resources.size()) out.push_back(resources[p - 1]);
  return out;
}

std::vector<types::WorkspaceResource> resourceWithMembers(
    const std::map<std::string, std::map<int64_t, types::MemberRoles>>& members,
    const std::vector<types::WorkspaceResource>& resources, bool withResourceMembers,
    const std::optional<std::string>& searchMember, const std::optional<std::string>& searchMemberType) {
  // Without members the rows go back unchanged and the search arguments have no effect.
  if (!withResourceMembers) return resources;
  // Regroups the members by workspace id so that each resource finds its own in one lookup. The
  // pointers refer into the members argument, which outlives this local map.
  std::map<int64_t, std::vector<const types::MemberRoles*>> groups;
  for (const auto& [key, byWs] : members)
    for (const auto& [ws, m] : byWs) {
      if (searchMember && searchMemberType && m.MemberName != *searchMember && m.MemberType != *searchMemberType)
        continue;
      groups[ws].push_back(&m);
    }
  std::vector<types::WorkspaceResource> out;
  for (const auto& r : resources) {
    auto it = groups.find(r.WorkspaceId);
    // A resource whose workspace has no entry in the groups yields no row at all. Otherwise it is
    // repeated for each member: two resources and three members in a workspace give six rows.
    if (it == groups.end()) continue;
    for (const auto* m : it->second) {
      types::WorkspaceResource c = r;
      c.MemberName = m->MemberName;
      c.MemberType = m->MemberType;
      c.RoleName = m->Roles;
      c.ChangeEvent = "";
      out.push_back(std::move(c));
    }
  }
  return out;
}

// ---- signals -------------------------------------------------------------

void notifyQueue::send() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Many signals before the next receive() collapse into one rebuild, which is enough because a
    // build lists everything afresh. After close() signals are dropped.
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool notifyQueue::receive() {
  std::unique_lock<std::mutex> l(mu_);
  // The condition is checked before sleeping and after each wakeup, so a signal sent earlier is
  // not lost and a spurious wakeup does nothing.
  cv_.wait(l, [&] { return pending_ || closed_; });
  // Closing wins over a waiting item, so a stop is not held up by one more rebuild.
  if (closed_) return false;
  // Cleared before the caller starts building: a signal that arrives during the build sets it
  // again and leads to another build, so that change is not missed.
  pending_ = false;
  return true;
}

// Closing is final, and it wakes a receiver that is already blocked.
void notifyQueue::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- the cache owner -----------------------------------------------------

workspaces::workspaces(types::Quorlent quorlent, std::set<types::ResourceType> resourceTypes, Listers listers,
                       std::shared_ptr<const jwt::Verifier> verifier)
    : quorlent_(std::move(quorlent)),
      resourceTypes_(std::move(resourceTypes)),
      listers_(std::move(listers)),
      verifier_(std::move(verifier)) {
  // Empty snapshots are in place from the start, so queries made before the first build find no
  // data instead of a null pointer.
  resources_.store(std::make_shared<const workspaceResources>());
  permissions_.store(std::make_shared<const rolePermissions>());
  memberRoles_.store(std::make_shared<const membersRoles>());
}

workspaces::~workspaces() = default;

void workspaces::updateResources() {
  std::vector<WorkspaceObject> objs;
  // A missing lister is treated like a failed one: the error is logged, the old snapshot stays and
  // the build is not counted.
  if (Err e = listers_.workspaces ? listers_.workspaces(&objs) : utils::NewError("no workspace lister")) {
    SPDLOG_ERROR("lister {} workspace resources error: {}", quorlent_, e->Error());
    return;
  }
  auto s = std::make_shared<workspaceResources>();
  // A line for each object skipped for a name that is not a workspace id,
  // with its parse error, up to kBadNameLines a rebuild; then one with the
  // count of the rest, so that a rebuild over many such objects does not
  // write one line for each.
  uint64_t badNames = 0;
  for (const auto& ws : objs) {
    int64_t id = 0;
    std::string err;
    if (!parseWorkspaceId(ws.name, &id, &err)) {
      if (badNames++ < kBadNameLines) SPDLOG_ERROR("format workspace id err: {}", err);
      continue;
    }
    // Keyed by member first, then workspace id, so search() can walk all workspaces of one member.
    // A member listed twice in one workspace keeps the last entry.
    for (auto& m : transferWorkspaceAuthz(ws.authz)) s->members[memberRoleIndex(m.MemberName, m.MemberType)][id] = m;
    s->wsIds.insert(id);
    for (auto& r : transferWorkspaceResource(resourceTypes_, id, ws.alias, ws.resources, false))
      s->resources.push_back(std::move(r));
  }
  if (badNames > kBadNameLines)
    SPDLOG_ERROR("{} more workspaces whose names are not workspace ids were skipped in this rebuild",
                 badNames - kBadNameLines);
  // The indexes must be complete before the store, since readers use the snapshot without a lock
  // and it is not changed afterwards.
  s->reindex();
  resources_.store(std::move(s));
  ++resource_builds_;
}

void workspaces::updatePermissions() {
  std::vector<RolesObject> objs;
  if (Err e = listers_.roles ? listers_.roles(&objs) : utils::NewError("no roles lister")) {
    SPDLOG_ERROR("lister {} roles error: {}", quorlent_, e->Error());
    return;
  }
  // Roles from all objects share one map keyed by name; a later role with the same name replaces
  // the earlier one, and their permissions are not merged.
  auto s = std::make_shared<rolePermissions>();
  for (const auto& obj : objs)
    for (const auto& role : obj.roles) {
      roleDetail d;
      d.authScope = role.auth_scope;
      d.roleType = types::TransformRoleType(role.type);
      // An expression that does not compile throws here, before the store, so one bad permission
      // abandons the whole rebuild and the previous roles stay in force.
      for (const auto& p : role.permissions) d.permissions.push_back(permission{p, permissionToRegex(p)});
      (*s)[role.name] = std::move(d);
    }
  permissions_.store(std::move(s));
  ++permission_builds_;
}

void workspaces::updateMembersRoles() {
  std::vector<MembersRolesObject> objs;
  if (Err e = listers_.membersRoles ? listers_.membersRoles(&objs) : utils::NewError("no members roles lister")) {
    SPDLOG_ERROR("lister {} members roles error: {}", quorlent_, e->Error());
    return;
  }
  auto s = std::make_shared<membersRoles>();
  for (const auto& obj : objs)
    for (const auto& m : obj.members) s->roles.push_back(types::MemberRoles{m.member_name, m.member_type, m.roles});
  // Without this the snapshot would hold the members, yet get() would find none of them.
  s->reindex();
  memberRoles_.store(std::move(s));
  ++member_roles_builds_;
}

// Runs on the rebuild threads, where an escaping exception would end the process. Catching it
// keeps the loop alive for the next signal.
void workspaces::safely(void (workspaces::*build)()) {
  try {
    (this->*build)();
  } catch (const std::exception& e) {
    SPDLOG_ERROR("error syncing {}", e.what());
  } catch (...) {
    SPDLOG_ERROR("error syncing {}", "unknown fault");
  }
}

void workspaces::rebuildLoop(notifyQueue& q, void (workspaces::*build)(), std::shared_ptr<StopSignal> stop,
                             std::function<void()> first) {
  bool reported = false;
  while (true) {
    safely(build);
    // Reported once, after the first attempt whether or not it succeeded, so a failing lister does
    // not keep run() from calling its callback.
    if (!reported) {
      reported = true;
      first();
    }
    while (q.receive()) safely(build);
    // The queue closes only at the stop signal; restart a second later otherwise.
    if (stop->WaitFor(std::chrono::seconds(1))) return;
  }
}

void workspaces::run(std::shared_ptr<StopSignal> stop, std::function<void()> ran) {
  // The flag is never reset, so a later call on the same object starts no threads, even after the
  // first has returned; it calls the callback at once and waits.
  if (running_.exchange(true)) {
    // One refresh loop per cache owner: a second run only waits for the stop.
    if (ran) ran();
    stop->Wait();
    return;
  }
  std::mutex mu;
  int built = 0;
  auto first = [&] {
    bool all = false;
    {
      std::lock_guard<std::mutex> l(mu);
      // Each of the three loops reports once, so exactly one thread sees the count reach 3. The
      // callback then runs on that thread, outside the lock.
      all = ++built == 3;
    }
    if (all && ran) ran();
  };
  std::thread t1([&] { rebuildLoop(reindexNotifyChan_, &workspaces::updateResources, stop, first); });
  std::thread t2([&] { rebuildLoop(updatePermissionsNotifyChan_, &workspaces::updatePermissions, stop, first); });
  std::thread t3([&] { rebuildLoop(membersRolesChan_, &workspaces::updateMembersRoles, stop, first); });
  stop->Wait();
  // Closing the queues must come before the joins: a thread blocked in receive() would otherwise
  // not wake. The joins in turn must finish before run() returns, as the threads use its local
  // variables by reference.
  reindexNotifyChan_.close();
  updatePermissionsNotifyChan_.close();
  membersRolesChan_.close();
  t1.join();
  t2.join();
  t3.join();
}

Err workspaces::getRolePermissions(std::shared_ptr<const rolePermissions>* out) const {
  *out = permissions_.load();
  return *out ? nullptr : utils::LoadPermissionError;
}

Err workspaces::getMembersRoles(std::shared_ptr<const membersRoles>* out) const {
  *out = memberRoles_.load();
  return *out ? nullptr : utils::LoadPermissionError;
}

Err workspaces::getAllResource(std::vector<types::WorkspaceResource>* out) const {
  auto s = resources_.load();
  if (!s) return utils::InvalidWorkspaceResourceErr;
  *out = s->resources;
  return nullptr;
}

Err workspaces::getAllGlobalRoles(std::vector<types::MemberRoles>* out) const {
  std::shared_ptr<const membersRoles> m;
  if (Err e = getMembersRoles(&m)) return e;
  *out = m->all();
  return nullptr;
}

// Each condition becomes a set of positions, and the result is their intersection. An empty result
// is no error: *out is cleared first and stays empty.
Err workspaces::search(const types::ResourceQueryParams* params, bool withResourceMembers,
                       std::vector<types::WorkspaceResource>* out) const {
  out->clear();
  // The requested permission is matched as plain text against the roles' patterns, so a wildcard
  // in the request itself is refused.
  if (params && params->Permission && params->Permission->find('*') != std::string::npos)
    return utils::PermissionFormatErr;
  // Positions, members and resources must come from the same snapshot, so this pointer is used to
  // the end.
  auto S = resources_.load();
  if (!S) return utils::InvalidWorkspaceResourceErr;
  if (params == nullptr) {
    *out = resourceWithMembers(S->members, S->resources, withResourceMembers, std::nullopt, std::nullopt);
    return nullptr;
  }
  auto Q = transferQueryParams(params);
  if (Q.empty()) {
    *out = resourceWithMembers(S->members, S->resources, withResourceMembers, std::nullopt, std::nullopt);
    return nullptr;
  }
  auto indexSet = [&](const std::string& index, const std::string& key) -> PositionSet {
    auto i = S->resourceIndexes.find(index);
    if (i == S->resourceIndexes.end()) return {};
    auto k = i->second.find(key);
    return k == i->second.end() ? PositionSet{} : k->second;
  };
  std::vector<PositionSet> sets;
  if (params->MemberName && params->MemberType && params->Permission) {
    types::MemberRoles G;
    // No groups are passed, so for a user only roles bound directly to that name count.
    if (Err e = getGlobalRoles(*params->MemberName, {}, *params->MemberType, &G)) return e;
    std::shared_ptr<const rolePermissions> R;
    if (Err e = getRolePermissions(&R)) return e;
    std::vector<int64_t> candidates;
    // A global role that grants the permission opens all known workspaces, or the requested one if
    // it exists. Otherwise only workspaces where the member's local roles grant it remain.
    if (checkPermission(*R, G.Roles, *params->Permission)) {
      if (!params->WorkspaceId)
        candidates.assign(S->wsIds.begin(), S->wsIds.end());
      else if (S->wsIds.count(*params->WorkspaceId))
        candidates.push_back(*params->WorkspaceId);
    } else if (auto m = S->members.find(memberRoleIndex(*params->MemberName, *params->MemberType));
               m != S->members.end()) {
      for (const auto& [w, M] : m->second)
        if ((!params->WorkspaceId || w == *params->WorkspaceId) && checkPermission(*R, M.Roles, *params->Permission))
          candidates.push_back(w);
    }
    if (candidates.empty()) return nullptr;
    // The candidates are alternatives, so their positions are united into one set before it is
    // intersected with the others. Workspaces 3 and 7 at positions {1, 2} and {5} give {1, 2, 5}.
    PositionSet u;
    for (int64_t w : candidates) {
      auto s = indexSet(kIndexWorkspaceId, std::to_string(w));
      u.insert(s.begin(), s.end());
    }
    sets.push_back(std::move(u));
    // The requested workspace was already applied when choosing the candidates.
    Q.erase(kIndexWorkspaceId);
  }
  // Member fields have no index of their own; left in, they would look up an empty set and empty
  // the whole result.
  Q.erase(kIndexMemberName);
  Q.erase(kIndexMemberType);
  for (const auto& [key, value] : Q) sets.push_back(indexSet(key, value));
  if (sets.empty()) return nullptr;
  // Starting from the smallest set keeps the work low, since the result can only shrink. {2, 4, 9}
  // and {1, 2, 3, 4} need three lookups and leave {2, 4}.
  std::sort(sets.begin(), sets.end(), [](const PositionSet& a, const PositionSet& b) { return a.size() < b.size(); });
  PositionSet result = sets[0];
  for (size_t i = 1; i < sets.size() && !result.empty(); ++i) {
    PositionSet next;
    for (size_t p : result)
      if (sets[i].count(p)) next.insert(p);
    result = std::move(next);
  }
  if (result.empty()) return nullptr;
  *out = resourceWithMembers(S->members, fetch(S->resources, result), withResourceMembers, params->MemberName,
                             params->MemberType);
  return nullptr;
}

// True when at least one permission of the role applies to this quorlent, by name or by "*". An
// unknown role or a failed load gives false.
bool workspaces::followRole(const std::string& roleName) const {
  std::shared_ptr<const rolePermissions> R;
  if (getRolePermissions(&R)) return false;
  auto it = R->find(roleName);
  if (it == R->end()) return false;
  for (const auto& p : it->second.permissions)
    if (PermEqualQuorlent(p.permission, quorlent_)) return true;
  return false;
}

bool workspaces::followPlatformRole(const std::string& roleName) const {
  std::shared_ptr<const rolePermissions> R;
  if (getRolePermissions(&R)) return false;
  auto it = R->find(roleName);
  if (it == R->end() || it->second.authScope != "platform") return false;
  return followRole(roleName);
}

Err workspaces::getGlobalRoles(const std::string& memberName, const std::vector<std::string>& groups,
                               const std::string& memberType, types::MemberRoles* out) const {
  auto m = memberRoles_.load();
  if (!m) return utils::LoadPermissionError;
  *out = m->getByMember(memberName, groups, memberType);
  return nullptr;
}

Err workspaces::verifyGlobalPermission(const std::vector<std::string>& roles, const std::string& perm,
                                       bool* out) const {
  *out = false;
  std::shared_ptr<const rolePermissions> R;
  if (Err e = getRolePermissions(&R)) return e;
  *out = checkPermission(*R, roles, perm);
  return nullptr;
}

// An empty filter accepts any value. Roles with no permission for this quorlent are left out even
// when both filters match.
Err workspaces::listRoles(const std::string& authScope, const std::string& roleType,
                          std::vector<types::RolePerms>* out) const {
  out->clear();
  std::shared_ptr<const rolePermissions> R;
  if (Err e = getRolePermissions(&R)) return e;
  for (const auto& [name, role] : *R) {  // std::map iterates in byte order
    if (!authScope.empty() && authScope != role.authScope) continue;
    if (!roleType.empty() && roleType != role.roleType) continue;
    auto rp = transferRolePerms(role, name, quorlent_);
    if (!rp.Perms.empty()) out->push_back(std::move(rp));
  }
  return nullptr;
}

// An unknown role gives an empty result without an error, so callers that merge many roles can
// pass over stale names.
Err workspaces::getRolePermissionsByRole(const std::string& roleName, types::RolePerms* out) const {
  *out = types::RolePerms{};
  std::shared_ptr<const rolePermissions> R;
  if (Err e = getRolePermissions(&R)) return e;
  auto it = R->find(roleName);
  if (it != R->end()) *out = transferRolePerms(it->second, roleName, quorlent_);
  return nullptr;
}

Err workspaces::caller(const rpc::CallContext& ctx, std::string* user, std::vector<std::string>* groups) const {
  if (!verifier_) {
    // Without a verification key no token verifies; identity lookups that
    // come before verification still report their own errors.
    if (!ctx.HasMetadata()) return utils::MetadataNotExits;
    if (!ctx.Metadata("authorization")) return utils::ErrorTokenNotFound;
    return utils::BadToken;
  }
  return utils::ExtractInfoFromCtx(ctx, *verifier_, user, groups);
}

Err workspaces::listPlatformRoleForCurrentUser(const rpc::CallContext& ctx, std::vector<std::string>* out) const {
  out->clear();
  auto m = memberRoles_.load();
  if (!m) return utils::InvalidWorkspaceResourceErr;
  std::string user;
  std::vector<std::string> groups;
  if (Err e = caller(ctx, &user, &groups)) return e;
  // The set removes roles held both directly and through a group, and returns the names sorted.
  std::set<std::string> names;
  for (const auto& r : m->get(user, types::MemberTypeUser).Roles) names.insert(r);
  for (const auto& g : groups)
    for (const auto& r : m->get(g, types::MemberTypeGroup).Roles) names.insert(r);
  out->assign(names.begin(), names.end());
  return nullptr;
}

Err workspaces::listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(const rpc::CallContext& ctx, int64_t workspaceId,
                                                                    std::vector<std::string>* out) const {
  out->clear();
  auto S = resources_.load();
  if (!S) return utils::InvalidWorkspaceResourceErr;
  std::string user;
  std::vector<std::string> groups;
  if (Err e = caller(ctx, &user, &groups)) return e;
  std::set<std::string> names;
  // A member without an entry in this workspace adds nothing. Global roles are not consulted here.
  auto add = [&](const std::string& key) {
    auto m = S->members.find(key);
    if (m == S->members.end()) return;
    auto w = m->second.find(workspaceId);
    if (w == m->second.end()) return;
    names.insert(w->second.Roles.begin(), w->second.Roles.end());
  };
  add(memberRoleIndex(user, types::MemberTypeUser));
  for (const auto& g : groups) add(memberRoleIndex(g, types::MemberTypeGroup));
  out->assign(names.begin(), names.end());
  return nullptr;
}

Err workspaces::listRolePermissionsByWorkspaceForCurrentUser(const rpc::CallContext& ctx, int64_t workspaceId,
                                                             std::vector<types::Perms>* out) const {
  out->clear();
  std::vector<std::string> names, more;
  if (Err e = listPlatformRoleForCurrentUser(ctx, &names)) return e;
  if (Err e = listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(ctx, workspaceId, &more)) return e;
  names.insert(names.end(), more.begin(), more.end());
  // Gathers the actions of all roles by resource type, without duplicates and in sorted order.
  std::map<std::string, std::set<std::string>> actions;
  for (const auto& name : names) {
    types::RolePerms rp;
    if (Err e = getRolePermissionsByRole(name, &rp)) return e;
    for (const auto& p : rp.Perms) actions[p.ResourceType].insert(p.Actions.begin(), p.Actions.end());
  }
  if (auto any = actions.find("*"); any != actions.end()) {
    // All actions on all types cover everything else, so one entry replaces the whole list.
    if (any->second.count("*")) {
      out->push_back(types::Perms{"*", {"*"}});
      return nullptr;
    }
    // Actions granted on type "*" apply to each listed type: "*" {get} and pod {list} become "*"
    // {get} and pod {get, list}. The copy is needed because the loop also visits the "*" set, and
    // a set must not be given a range of its own elements to insert.
    std::set<std::string> shared = any->second;
    for (auto& [type, set] : actions) set.insert(shared.begin(), shared.end());
  }
  for (const auto& [type, set] : actions) out->push_back(types::Perms{type, {set.begin(), set.end()}});
  return nullptr;
}

}  // namespace oskel::pravix::wssdk
