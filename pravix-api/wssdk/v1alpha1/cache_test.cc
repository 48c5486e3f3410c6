/*
 * Tests the permission matcher, the role and member lookups, and the workspaces object that keeps
 * snapshots of workspaces, roles and member roles. The Caches fixture fills a MemorySource, hands
 * its listers to a workspaces object and calls the three update methods itself, so its tests query
 * settled snapshots on one thread. The RefreshLoop tests run the rebuild loop on a second thread
 * and steer it with hand-written listers, notifications and a stop signal. In both styles a change
 * in the source shows in query results only after a rebuild has listed it.
 */
#include "pravix-api/wssdk/v1alpha1/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "pravix-api/wssdk/v1alpha1/test_records.h"
#include "test/support/test_tokens.h"
#include "test/support/eventually.h"

namespace {

namespace w = oskel::pravix::wssdk;
namespace u = oskel::pravix::utils;
namespace t = oskel::pravix::wssdk::types;
using w::testing::CallAs;

// Runs a table of role texts against requested permissions. In a role a star stands for a
// non-empty run without dots: "*.workspace.get" accepts "pravix.workspace.get", but not
// ".workspace.get", where the run is empty, nor "a.b.workspace.get", where it would hold a dot.
TEST(Permission, WildcardsMatchOneNonEmptyPartAndTheRestIsARegularExpression) {
  struct Case {
    std::string role, requested;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*.workspace.get", "pravix.workspace.get", true},
      {"*.workspace.get", "lumarch.workspace.get", true},
      {"*.workspace.get", ".workspace.get", false},
      {"*.workspace.get", "a.b.workspace.get", false},
      {"*.workspace.get", "pravix.workspace.get.x", false},
      {"pravix.*.get", "pravix.cluster.get", true},
      {"pravix.*", "pravix.cluster.get", false},
      {"*.*.*", "a.b.c", true},
      {"*.*.*", "a.b", false},
      {"pra*.x.y", "pravix.x.y", true},
      {"pra*.x.y", "pra.x.y", false},
      {"pravix.workspace.get", "pravix.workspace.get", true},
      {"pravix.workspace.get", "Pravix.workspace.get", false},
      {"pravix.workspace.get", "pravixXworkspace.get", false},
      // A dot in the role is literal even with wildcards about.
      {"*.workspace.get", "pravix.workspaceXget", false},
      // With a wildcard about, every other character keeps its meaning in
      // the regular expression.
      {"*.(a|b).get", "p.a.get", true},
      {"*.(a|b).get", "p.b.get", true},
      {"*.(a|b).get", "p.(a|b).get", false},
      {"*.a+.get", "p.aa.get", true},
      {"*.a+.get", "p.a+.get", false},
      {"*.[xy].get", "p.y.get", true},
      {"*.[xy].get", "p.[xy].get", false},
      {"*.\\d.get", "p.1.get", true},
      {"*.\\d.get", "p.\\d.get", false},
      {"*.^$.get", "p.^$.get", false},
      // The expression is anchored: it matches the whole text or nothing.
      {"*.a+.get", "p.aa.get.x", false},
      {"*.a|b", "p.a", true},
      {"*.a|b", "xb", false},
      // Without a wildcard the text is compared as it stands.
      {"(a|b).x.y", "(a|b).x.y", true},
      {"(a|b).x.y", "a.x.y", false},
  };
  for (const auto& c : cases) {
    // permissionToRegex gives no expression for a role without a wildcard, and check then compares
    // plain text. That is why "(a|b).x.y" grants itself and not "a.x.y".
    w::permission p{c.role, w::permissionToRegex(c.role)};
    // The whole text has to match even when the role has a top-level alternation. "*.a|b" turns
    // into "^[^.]+\.a|b$", where a mere search would find the "b" at the end of "xb"; the table
    // expects false.
    EXPECT_EQ(p.check(c.requested), c.want) << c.role << " vs " << c.requested;
  }
  EXPECT_FALSE(w::permissionToRegex("pravix.workspace.get").has_value());
  EXPECT_EQ(w::permissionToRegex("*.(a|b).get")->Expression(), "^[^.]+\\.(a|b)\\.get$");
  EXPECT_THROW(w::permissionToRegex("*.("), std::invalid_argument);
  EXPECT_THROW(w::permissionToRegex("*.a)"), std::invalid_argument);
}

// A role text that would take a backtracking matcher exponential time: the
// check still answers at once, since RE2 is linear in the requested text.
TEST(Permission, PathologicalExpressionAnswersAtOnce) {
  const w::permission p{"*.(a+)+b", w::permissionToRegex("*.(a+)+b")};
  // The final c makes the match fail only after the long run of a's, which a backtracking matcher
  // could split in about 2^9999 ways before giving up.
  const std::string requested = "p." + std::string(10000, 'a') + "c";
  const auto start = std::chrono::steady_clock::now();
  const bool granted = p.check(requested);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(granted);
  // The same length ending in b has to match, so the refusal above cannot come from a limit on the
  // input size.
  EXPECT_TRUE(p.check("p." + std::string(10000, 'a') + "b"));
  std::cout << "[ measured ] *.(a+)+b against p. + 10,000 a + c: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
}

// PermEqualQuorlent tells whether a permission concerns a product: it needs three parts, the first
// being the product name or a lone star. A partial wildcard such as "lum*" does not count here,
// though the matcher tested above would accept it for "lumarch".
TEST(Permission, ConcernsTheProduct) {
  struct Case {
    std::string perm;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"lumarch.cluster.get", true},
                                         {"*.cluster.get", true},
                                         {"*.*.*", true},
                                         {"other.cluster.get", false},
                                         {"lum*.cluster.get", false},
                                         {"lumarch.cluster", false},
                                         {"lumarch.cluster.get.x", false}})
    EXPECT_EQ(w::PermEqualQuorlent(c.perm, "lumarch"), c.want) << c.perm;
}

TEST(MembersRoles, OwnRolesThenGroupRolesOnce) {
  w::membersRoles m;
  m.roles = {{"alice", "user", {"a", "b"}}, {"g1", "group", {"b", "c"}}, {"g2", "group", {"c", "d"}}};
  m.reindex();
  // Own roles a and b come first; g1 adds c, since b is already there, and g2 adds d.
  EXPECT_EQ(m.getByMember("alice", {"g1", "g2"}, "user").Roles, (std::vector<std::string>{"a", "b", "c", "d"}));
  // For a member that is itself a group the group list is ignored, so d from g2 does not appear.
  EXPECT_EQ(m.getByMember("g1", {"g2"}, "group").Roles, (std::vector<std::string>{"b", "c"}));
  auto none = m.get("bob", "user");
  EXPECT_EQ(none.MemberName, "bob");
  EXPECT_TRUE(none.Roles.empty());
  // Where a key repeats the last entry wins.
  m.roles.push_back({"alice", "user", {"z"}});
  m.reindex();
  EXPECT_EQ(m.get("alice", "user").Roles, (std::vector<std::string>{"z"}));
}

// Workspaces 1, 3 and 7, roles and member roles as the cluster would hold them.
class Caches : public ::testing::Test {
 protected:
  // Fills the source and builds the three snapshots by hand, with no loop running. A test that
  // changes src later has to call the matching update method before it can see the change.
  void SetUp() override {
    src.PutWorkspace({"1", "1", "one", {{"g1", "group", {"viewer"}}}, {{"cluster", "", "c1"}, {"shared-cluster", "s", "c2"}}});
    src.PutWorkspace({"3", "1", "three", {{"alice", "user", {"viewer"}}, {"bob", "user", {"editor"}}},
                      {{"cluster", "", "c3"}, {"pod", "", "p1"}}});
    src.PutWorkspace({"7", "1", "seven", {{"carol", "user", {"viewer"}}}, {{"cluster", "team", "c7"}}});
    src.PutWorkspace({"x7", "1", "bad", {{"alice", "user", {"viewer"}}}, {{"cluster", "", "cx"}}});
    src.PutRoles({"ns-a", "r", "1",
                  {{"viewer", "workspace", "custom", {"pravix.workspace.get"}},
                   {"editor", "workspace", "custom", {"pravix.workspace.update"}},
                   {"Admin", "platform", "internal", {"*.*.*"}},
                   {"dup", "workspace", "custom", {"lumarch.first.get"}}}});
    src.PutRoles({"ns-b", "r", "1",
                  {{"dup", "platform", "internal", {"lumarch.second.get"}},
                   {"mixed", "platform", "custom",
                    {"lumarch.cluster.get", "lumarch.cluster.get", "lumarch.*.list", "other.x.y", "lumarch.a.b.c"}},
                   {"starlist", "workspace", "custom", {"lumarch.*.list"}},
                   {"clusterget", "workspace", "custom", {"lumarch.cluster.get"}},
                   {"all", "workspace", "custom", {"lumarch.*.*"}}}});
    // These entries give the member type before the name, the reverse of the workspace entries
    // above.
    src.PutMembersRoles({"m", "1",
                         {{"user", "root", {"Admin"}},
                          {"user", "dave", {"starlist"}},
                          {"group", "ops", {"clusterget"}},
                          {"user", "erin", {"all", "clusterget"}}}});
    ws = std::make_unique<w::workspaces>("lumarch", std::set<std::string>{"cluster", "shared-cluster"},
                                         src.GetListers(),
                                         oskel::jwt::Verifier::FromSecret(w::testing::kTestSecret));
    ws->updateResources();
    ws->updatePermissions();
    ws->updateMembersRoles();
  }

  // Runs a search and returns its records. A caller that passes err gets the error to inspect;
  // without it an error fails the test.
  std::vector<t::WorkspaceResource> Search(const t::ResourceQueryParams* q, u::Err* err = nullptr) {
    std::vector<t::WorkspaceResource> out;
    u::Err e = ws->search(q, false, &out);
    if (err) *err = e;
    EXPECT_TRUE(err || !e) << e->Error();
    return out;
  }

  // Shortens records to "workspace id:resource name". The record of the workspace itself has no
  // resource name and shows as "1:".
  static std::vector<std::string> Keys(const std::vector<t::WorkspaceResource>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(std::to_string(r.WorkspaceId) + ":" + r.ResourceName);
    return out;
  }

  w::MemorySource src;
  std::unique_ptr<w::workspaces> ws;
};

TEST_F(Caches, SnapshotHoldsWatchedTypesAndSkipsBadNames) {
  std::vector<t::WorkspaceResource> all;
  ASSERT_EQ(ws->getAllResource(&all), nullptr);
  // Workspace record first, then its watched resources; "pod" and "x7" are absent.
  EXPECT_EQ(Keys(all), (std::vector<std::string>{"1:", "1:c1", "1:c2", "3:", "3:c3", "7:", "7:c7"}));
  EXPECT_EQ(all[1].WorkspaceAlias, "one");
  t::ResourceQueryParams q;
  // Both names searched here exist in the source, cx in a skipped workspace and p1 with an
  // unwatched type, so a search by name must not reach them either.
  q.ResourceName = "cx";
  EXPECT_TRUE(Search(&q).empty());
  q.ResourceName = "p1";
  EXPECT_TRUE(Search(&q).empty());
}

// Both role objects define "dup". The definition from ns-b replaces the one from ns-a whole;
// merging them would leave two permissions here instead of one.
TEST_F(Caches, LaterRoleDefinitionWins) {
  t::RolePerms rp;
  ASSERT_EQ(ws->getRolePermissionsByRole("dup", &rp), nullptr);
  ASSERT_EQ(rp.Perms.size(), 1u);
  EXPECT_EQ(rp.Perms[0].ResourceType, "second");
  EXPECT_EQ(rp.AuthScope, "platform");
  EXPECT_EQ(rp.RoleType, "system");
}

TEST_F(Caches, SearchTable) {
  // Fills a fresh parameter object, so a field the case does not mention stays unset. An unset
  // field does not filter, while one set to an empty string does.
  auto P = [](auto fill) {
    t::ResourceQueryParams q;
    fill(q);
    return q;
  };
  struct Case {
    const char* what;
    std::optional<t::ResourceQueryParams> q;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"1:", "1:c1", "1:c2", "3:", "3:c3", "7:", "7:c7"};
  // Membership counts only together with a permission: alice has no role in workspace 1, yet
  // naming her and the workspace returns its records, and naming her alone returns nothing. With a
  // permission, root is granted everywhere through "*.*.*" and carol only in workspace 7. An empty
  // scope keeps unscoped records, so c2 with scope "s" and c7 with scope "team" drop out.
  const std::vector<Case> cases = {
      {"no params", std::nullopt, all},
      {"permission alone", P([](auto& q) { q.Permission = "pravix.workspace.get"; }), all},
      {"member alone", P([](auto& q) { q.MemberName = "alice"; q.MemberType = "user"; }), {}},
      {"member and workspace, no permission",
       P([](auto& q) { q.MemberName = "alice"; q.MemberType = "user"; q.WorkspaceId = 1; }), {"1:", "1:c1", "1:c2"}},
      {"global role, no workspace",
       P([](auto& q) { q.MemberName = "root"; q.MemberType = "user"; q.Permission = "pravix.workspace.get"; }), all},
      {"global role, unknown workspace",
       P([](auto& q) {
         // A global role does not make up for a missing workspace: 99 is not in the snapshot, so
         // the result is empty.
         q.MemberName = "root"; q.MemberType = "user"; q.Permission = "pravix.workspace.get"; q.WorkspaceId = 99;
       }),
       {}},
      {"workspace role only",
       P([](auto& q) { q.MemberName = "carol"; q.MemberType = "user"; q.Permission = "pravix.workspace.get"; }),
       {"7:", "7:c7"}},
      {"workspace role, other action",
       P([](auto& q) { q.MemberName = "carol"; q.MemberType = "user"; q.Permission = "pravix.workspace.delete"; }),
       {}},
      {"group member in workspace 1",
       P([](auto& q) { q.MemberName = "g1"; q.MemberType = "group"; q.Permission = "pravix.workspace.get"; }),
       {"1:", "1:c1", "1:c2"}},
      {"empty scope", P([](auto& q) { q.ResourceScope = ""; }), {"1:", "1:c1", "3:", "3:c3", "7:"}},
      {"scope and type", P([](auto& q) { q.ResourceScope = "team"; q.ResourceType = "cluster"; }), {"7:c7"}},
      {"unknown type", P([](auto& q) { q.ResourceType = "nope"; q.WorkspaceId = 1; }), {}},
      {"unknown name", P([](auto& q) { q.ResourceName = "nope"; q.ResourceScope = ""; }), {}},
      {"type in workspace", P([](auto& q) { q.WorkspaceId = 1; q.ResourceType = "shared-cluster"; }), {"1:c2"}},
  };
  for (const auto& c : cases) {
    auto got = Search(c.q ? &*c.q : nullptr);
    EXPECT_EQ(Keys(got), c.want) << c.what;
  }
}

TEST_F(Caches, WildcardInRequestedPermissionIsRefused) {
  t::ResourceQueryParams q;
  q.Permission = "pravix.*.get";
  q.WorkspaceId = 1;
  u::Err err;
  Search(&q, &err);
  EXPECT_EQ(err, u::PermissionFormatErr);
  // The global check does not refuse it; it matches it as text.
  bool ok = true;
  ASSERT_EQ(ws->verifyGlobalPermission({"viewer"}, "pravix.*.get", &ok), nullptr);
  EXPECT_FALSE(ok);
  ASSERT_EQ(ws->verifyGlobalPermission({}, "pravix.workspace.get", &ok), nullptr);
  EXPECT_FALSE(ok);
  ASSERT_EQ(ws->verifyGlobalPermission({"Admin"}, "x.y.z", &ok), nullptr);
  EXPECT_TRUE(ok);
}

// resourceWithMembers joins resources with the members of their workspace. Given a name and a type
// it keeps a member that has either one: V/user stays for its type and U/group for its name, while
// G/group has neither.
TEST_F(Caches, SearchWithMembersKeepsTheSearchedNameOrType) {
  w::membersRoles none;
  std::map<std::string, std::map<int64_t, t::MemberRoles>> members = {
      {"U-user", {{1, {"U", "user", {"r"}}}}},
      {"V-user", {{1, {"V", "user", {"r"}}}}},
      {"G-group", {{1, {"G", "group", {"r"}}}}},
      {"U-group", {{1, {"U", "group", {"r"}}}}},
  };
  t::WorkspaceResource r;
  r.WorkspaceId = 1;
  r.ResourceName = "c";
  auto out = w::resourceWithMembers(members, {r}, true, std::string("U"), std::string("user"));
  std::set<std::string> got;
  for (const auto& x : out) got.insert(x.MemberName + "/" + x.MemberType);
  EXPECT_EQ(got, (std::set<std::string>{"U/user", "V/user", "U/group"}));
  EXPECT_EQ(w::resourceWithMembers(members, {r}, false, std::nullopt, std::nullopt).size(), 1u);
}

// Filters by auth scope, then lists again without a filter. The second call must still return the
// workspace roles, which it could not if the first had trimmed the stored ones.
TEST_F(Caches, ListRolesFiltersOutputNotSnapshot) {
  std::vector<t::RolePerms> out;
  ASSERT_EQ(ws->listRoles("platform", "", &out), nullptr);
  std::vector<std::string> names;
  for (const auto& r : out) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "dup", "mixed"}));
  // out is passed in again while full; the exact list below holds only if the call replaces its
  // content.
  ASSERT_EQ(ws->listRoles("", "", &out), nullptr);
  names.clear();
  for (const auto& r : out) names.push_back(r.Name);
  // "viewer" and "editor" grant nothing of the product.
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "all", "clusterget", "dup", "mixed", "starlist"}));
  // Of the five permissions three are left: "other.x.y" is of another product and "lumarch.a.b.c"
  // has four parts. The action "get" stays doubled, as grouping does not remove repeats.
  t::RolePerms mixed;
  ASSERT_EQ(ws->getRolePermissionsByRole("mixed", &mixed), nullptr);
  std::map<std::string, std::vector<std::string>> byType;
  for (const auto& p : mixed.Perms) byType[p.ResourceType] = p.Actions;
  EXPECT_EQ(byType, (std::map<std::string, std::vector<std::string>>{{"cluster", {"get", "get"}}, {"*", {"list"}}}));
  t::RolePerms missing;
  ASSERT_EQ(ws->getRolePermissionsByRole("nope", &missing), nullptr);
  EXPECT_TRUE(missing.Name.empty());
  EXPECT_TRUE(missing.Perms.empty());
}

// Permissions of the global roles are merged by resource type. For dave the list action on "*" is
// also added to the cluster entry, giving get and list; for erin "lumarch.*.*" covers everything,
// so one "*" entry is left and the cluster entry disappears.
TEST_F(Caches, RolePermissionsByWorkspaceMergeWildcardTypes) {
  struct Case {
    const char* user;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const std::vector<Case> cases = {
      // starlist (global) + clusterget (through group ops).
      {"dave", {{"*", {"list"}}, {"cluster", {"get", "list"}}}},
      {"erin", {{"*", {"*"}}}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    // Group membership comes with the call, not from the source: dave reaches clusterget because
    // his call names the group ops.
    auto ctx = CallAs(c.user, std::string(c.user) == "dave" ? nlohmann::json{"ops"} : nlohmann::json(nullptr));
    std::vector<t::Perms> out;
    ASSERT_EQ(ws->listRolePermissionsByWorkspaceForCurrentUser(ctx, 3, &out), nullptr);
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& p : out) got.emplace_back(p.ResourceType, p.Actions);
    EXPECT_EQ(got, c.want) << c.user;
  }
  // Workspace roles count for their workspace alone.
  std::vector<std::string> names;
  // alice is a viewer in workspace 3. In workspace 1 viewer belongs to group g1, so she gets
  // nothing there, while a caller x with that group does.
  ASSERT_EQ(ws->listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(CallAs("alice"), 3, &names), nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"viewer"}));
  ASSERT_EQ(ws->listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(CallAs("alice"), 1, &names), nullptr);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(ws->listWorkspaceAndFolderRoleByWorkspaceForCurrentUser(CallAs("x", {"g1"}), 1, &names), nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"viewer"}));
  EXPECT_EQ(ws->listPlatformRoleForCurrentUser(oskel::rpc::CallContext(), &names), u::MetadataNotExits);
}

// While the role listing fails, updatePermissions leaves the old snapshot in place, so Admin is
// still known though its object is gone from the source.
TEST_F(Caches, ListingErrorKeepsThePreviousSnapshot) {
  src.SetListError(w::Kind::PravixRoles, "boom");
  src.DeleteRoles("ns-a", "r");
  ws->updatePermissions();
  EXPECT_TRUE(ws->followRole("Admin"));
  EXPECT_TRUE(ws->followPlatformRole("Admin"));
  // "all" is refused for its workspace scope, and "viewer" for having no permission of the
  // product.
  EXPECT_FALSE(ws->followPlatformRole("all"));
  EXPECT_FALSE(ws->followRole("viewer"));
  src.SetListError(w::Kind::PravixRoles, "");
  ws->updatePermissions();
  EXPECT_FALSE(ws->followRole("Admin"));
}

// Blocks the second rebuild inside its listing, sends ten signals meanwhile, and expects one
// rebuild for all of them: three in total, counting the initial one.
TEST(RefreshLoop, SignalsDuringARebuildCauseOneMoreRebuild) {
  std::mutex mu;
  std::condition_variable cv;
  // hold keeps the lister waiting and inside says that it has arrived; mu guards both.
  bool hold = false, inside = false;
  int calls = 0;
  w::Listers l;
  l.workspaces = [&](std::vector<w::WorkspaceObject>* out) -> u::Err {
    std::unique_lock<std::mutex> lk(mu);
    ++calls;
    inside = true;
    cv.notify_all();
    // The wait releases mu, so the test thread can take it to see inside and to clear hold.
    cv.wait(lk, [&] { return !hold; });
    inside = false;
    out->clear();
    return nullptr;
  };
  l.roles = [](std::vector<w::RolesObject>* out) -> u::Err { out->clear(); return nullptr; };
  l.membersRoles = [](std::vector<w::MembersRolesObject>* out) -> u::Err { out->clear(); return nullptr; };
  w::workspaces ws("lumarch", {"cluster"}, l, nullptr);
  auto stop = std::make_shared<w::StopSignal>();
  std::promise<void> ran;
  std::thread loop([&] { ws.run(stop, [&] { ran.set_value(); }); });
  ran.get_future().wait();
  EXPECT_EQ(ws.resourceBuilds(), 1u);
  {
    // hold has to be set before the signal; otherwise the rebuild could pass through before the
    // test catches it.
    std::unique_lock<std::mutex> lk(mu);
    hold = true;
  }
  ws.reindexNotify();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  // The loop is stuck in the lister, so reindexNotify has to return without waiting for it, and
  // the ten signals have to fold into one.
  for (int i = 0; i < 10; ++i) ws.reindexNotify();
  {
    std::unique_lock<std::mutex> lk(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(oskel::testing::Eventually([&] { return ws.resourceBuilds() >= 3; }));
  stop->Close();
  loop.join();
  // After the join the loop cannot build again, so an exact comparison is possible and calls can
  // be read without the lock.
  EXPECT_EQ(ws.resourceBuilds(), 3u);
  EXPECT_EQ(calls, 3);
}

// A role whose permission does not compile faults the role rebuild: the
// loop logs the fault, publishes nothing and goes on with the roles it had;
// the next good listing is published again.
TEST(RefreshLoop, PermissionThatDoesNotCompileKeepsThePublishedRoles) {
  // The lister reads roles on the loop thread while the test changes it, hence the lock on both
  // sides.
  std::mutex mu;
  std::vector<w::RoleEntry> roles = {{"viewer", "workspace", "custom", {"*.workspace.get"}}};
  w::Listers l;
  l.workspaces = [](std::vector<w::WorkspaceObject>* out) -> u::Err { out->clear(); return nullptr; };
  l.roles = [&](std::vector<w::RolesObject>* out) -> u::Err {
    std::lock_guard<std::mutex> lk(mu);
    *out = {{"ns", "r", "1", roles}};
    return nullptr;
  };
  l.membersRoles = [](std::vector<w::MembersRolesObject>* out) -> u::Err { out->clear(); return nullptr; };
  w::workspaces ws("lumarch", {"cluster"}, l, nullptr);
  w::testing::LogCapture log;
  auto stop = std::make_shared<w::StopSignal>();
  std::promise<void> ran;
  std::thread loop([&] { ws.run(stop, [&] { ran.set_value(); }); });
  ran.get_future().wait();
  auto granted = [&](const std::vector<std::string>& names, const std::string& perm) {
    bool out = false;
    EXPECT_EQ(ws.verifyGlobalPermission(names, perm, &out), nullptr);
    return out;
  };
  ASSERT_TRUE(granted({"viewer"}, "pravix.workspace.get"));

  {
    std::lock_guard<std::mutex> lk(mu);
    // One bad entry sits between two good ones. Neither the changed viewer nor the new editor may
    // be published, so a rebuild is all or nothing.
    roles = {{"viewer", "workspace", "custom", {"*.workspace.list"}},
             {"broken", "workspace", "custom", {"*.("}},
             {"editor", "workspace", "custom", {"*.workspace.update"}}};
  }
  ws.updatePermissionsNotify();
  const std::string fault = "error syncing permission \"*.(\" does not compile as ^[^.]+\\.($: missing ): ";
  // A failed rebuild is not counted in permissionBuilds, so the log is the sign that it has run.
  ASSERT_TRUE(oskel::testing::Eventually([&] { return log.Text().find(fault) != std::string::npos; }))
      << log.Text();
  {
    // At error level, on a line of its own.
    const std::string text = log.Text();
    const size_t at = text.find(fault);
    // Cuts out the line around the fault. With line breaks at 40 and 90 it takes 49 characters
    // from 41. On the first line rfind returns npos, and unsigned wrap-around makes the start 0
    // and keeps the length right.
    const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_NE(line.find("[error]"), std::string::npos) << line;
  }
  EXPECT_EQ(ws.permissionBuilds(), 1u);
  EXPECT_TRUE(granted({"viewer"}, "pravix.workspace.get"));
  EXPECT_FALSE(granted({"viewer"}, "pravix.workspace.list"));
  EXPECT_FALSE(granted({"editor"}, "pravix.workspace.update"));

  {
    std::lock_guard<std::mutex> lk(mu);
    roles.erase(roles.begin() + 1);
  }
  ws.updatePermissionsNotify();
  ASSERT_TRUE(oskel::testing::Eventually([&] { return ws.permissionBuilds() == 2; }));
  EXPECT_TRUE(granted({"editor"}, "pravix.workspace.update"));
  EXPECT_FALSE(granted({"viewer"}, "pravix.workspace.get"));
  stop->Close();
  loop.join();
}

TEST(Rebuild, NamesThatAreNotIdsAreLoggedEachUpToABudgetThenCounted) {
  // Each skipped object has its line with its parse error, up to ten a
  // rebuild; past them, one line counts the rest.
  struct Case {
    int badNames;
    size_t errLines;
    std::string countLine;  // "" for none
  };
  // With 11 names ten get a line and the last is counted as "1 more"; with 1000 the count is 990.
  // At exactly 10 there is no count line.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {1, 1, ""},
      {3, 3, ""},
      {10, 10, ""},
      {11, 10, "1 more workspaces whose names are not workspace ids were skipped in this rebuild"},
      {15, 10, "5 more workspaces whose names are not workspace ids were skipped in this rebuild"},
      {1000, 10, "990 more workspaces whose names are not workspace ids were skipped in this rebuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.badNames) + " names that are not ids");
    // The objects whose names are not numbers, and one that is, last.
    w::Listers l;
    l.workspaces = [n = c.badNames](std::vector<w::WorkspaceObject>* out) -> u::Err {
      out->clear();
      for (int i = 0; i < n; ++i) out->push_back({"ws-" + std::to_string(i), "1", "", {}, {}});
      // Coming after the bad names, this workspace shows that the rebuild goes on to the end of
      // the list even once the budget is spent.
      out->push_back({"7", "1", "seven", {}, {}});
      return nullptr;
    };
    l.roles = [](std::vector<w::RolesObject>* out) -> u::Err { out->clear(); return nullptr; };
    l.membersRoles = [](std::vector<w::MembersRolesObject>* out) -> u::Err { out->clear(); return nullptr; };
    w::workspaces ws("lumarch", {"cluster"}, l, nullptr);
    w::testing::LogCapture log;
    ws.updateResources();
    const std::string text = log.Text();
    // Counts how often a text occurs in the log. The searches for single names include the closing
    // quote, so "ws-1" is not mistaken for "ws-10".
    auto count = [&](const std::string& part) {
      size_t n = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("format workspace id err: "), c.errLines) << text.substr(0, 2000);
    // The first ones, each with its own error.
    for (size_t i = 0; i < c.errLines; ++i)
      EXPECT_EQ(count("format workspace id err: strconv.ParseInt: parsing \"ws-" + std::to_string(i) +
                      "\": invalid syntax"),
                1u)
          << i << ": " << text.substr(0, 2000);
    EXPECT_EQ(count("more workspaces whose names are not workspace ids"), c.countLine.empty() ? 0u : 1u) << text;
    if (!c.countLine.empty()) {
      EXPECT_EQ(count(c.countLine), 1u) << text;
    }
    std::vector<t::WorkspaceResource> all;
    ASSERT_EQ(ws.getAllResource(&all), nullptr);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].WorkspaceId, 7);
  }
}

}  // namespace
