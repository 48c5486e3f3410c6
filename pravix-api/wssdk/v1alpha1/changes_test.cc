/*
 * Checks the change functions with small hand-built objects and compares the resulting records as
 * short texts, such as "5:q/m[r2] authorize". Tests that judge roles by module use the Changes
 * fixture, which fills a role cache from an in-memory source; the others need no cache. Update
 * chains the functions in the order their results depend on each other: filter the resources,
 * compare resources, compare members, then build the change records. Most tables run several cases
 * through one loop and print the case name when an expectation fails.
 */
#include "pravix-api/wssdk/v1alpha1/changes.h"

#include <gtest/gtest.h>

#include "pravix-api/wssdk/v1alpha1/test_records.h"

namespace {

namespace w = oskel::pravix::wssdk;
namespace t = oskel::pravix::wssdk::types;
using Strings = std::vector<std::string>;
using w::testing::Texts;
using w::testing::ValueTexts;

// Roles as the caches know them: which ones concern the module "lumarch".
class Changes : public ::testing::Test {
 protected:
  // No cache thread runs in these tests, so the role snapshot is built by calling
  // updatePermissions directly, after the roles are stored. In the other order the snapshot would
  // be taken before these roles exist.
  void SetUp() override {
    // One matching permission is enough to tie a role to the module: "editor" counts through
    // "lumarch.cluster.update" although its other permission is foreign. "Admin" counts through
    // its wildcard, while "outsider" and "PlatOther" hold foreign permissions alone.
    src.PutRoles({"pravix-system", "roles", "1",
                  {{"viewer", "workspace", "custom", {"lumarch.cluster.get"}},
                   {"editor", "workspace", "custom", {"lumarch.cluster.update", "pravix.workspace.get"}},
                   {"outsider", "workspace", "custom", {"pravix.workspace.get"}},
                   {"Admin", "platform", "internal", {"*.*.*"}},
                   {"PlatLum", "platform", "custom", {"lumarch.cluster.list"}},
                   {"PlatOther", "platform", "custom", {"pravix.user.get"}}}});
    ws = std::make_unique<w::workspaces>("lumarch", std::set<std::string>{"cluster"}, src.GetListers(), nullptr);
    ws->updatePermissions();
  }

  // Declared before ws, so it is destroyed after the cache that was built on its listers.
  w::MemorySource src;
  std::unique_ptr<w::workspaces> ws;
};

// Builds a bound resource without scope or member; Res(5, "c1") reads as "5:c1" in the texts.
t::WorkspaceResource Res(int64_t id, const std::string& name, const std::string& alias = "") {
  t::WorkspaceResource r;
  r.WorkspaceId = id;
  r.ResourceType = "cluster";
  r.ResourceName = name;
  r.WorkspaceAlias = alias;
  return r;
}

// The two key formats order a member differently: the member key puts the name first
// ("alice-user"), the change key the type ("5||user||alice||...").
TEST(ChangeKeys, Formats) {
  EXPECT_EQ(w::resourceNameIndex("c1", "cluster", "s"), "c1|cluster|s");
  EXPECT_EQ(w::memberRoleIndex("alice", "user"), "alice-user");
  t::WorkspaceResource r = Res(5, "c1");
  r.ResourceScope = "s";
  t::WorkspaceResource c = w::newResource({"alice", "user", {"viewer"}}, r, "authorize");
  EXPECT_EQ(w::resourceIndex(c), "5||user||alice||cluster||s||c1");
  EXPECT_EQ(c.RoleName, Strings{"viewer"});
  EXPECT_EQ(c.ChangeEvent, "authorize");
  // Roles and event are no part of the change key.
  c.RoleName = {"other"};
  // Since the key ignores roles and event, two records that differ in just these collide, and a
  // list of changes keeps the first.
  c.ChangeEvent = "deauthorize";
  EXPECT_EQ(w::resourceIndex(c), "5||user||alice||cluster||s||c1");
}

TEST(FilterWorkspaceResources, WatchedTypesInOrderAndBadNames) {
  // A negative id is still a decimal integer, so "-5" is accepted. The "pod" entry is dropped
  // because its type is not watched, and the alias "five" is carried into the records.
  w::WorkspaceObject ws{"-5", "1", "five", {}, {{"cluster", "", "c1"}, {"pod", "", "p1"}, {"cluster", "s", "c2"}}};
  auto out = w::filterWorkspaceResources({"cluster"}, ws);
  EXPECT_EQ(Texts(out), (Strings{"-5:c1", "-5:c2"}));  // no workspace record
  EXPECT_EQ(out[1].ResourceScope, "s");
  EXPECT_EQ(out[1].WorkspaceAlias, "five");
  EXPECT_TRUE(out[1].WorkspaceName.empty());

  w::testing::LogCapture log;
  ws.name = "x1";
  EXPECT_TRUE(w::filterWorkspaceResources({"cluster"}, ws).empty());
  // The logged text follows the wording of Go's strconv.ParseInt, so a change of that wording
  // breaks this test.
  EXPECT_NE(log.Text().find("format workspace id err: strconv.ParseInt: parsing \"x1\": invalid syntax"),
            std::string::npos)
      << log.Text();
}

TEST_F(Changes, FillKeepsOnlyMembersWithModuleRoles) {
  // Of alice's three roles just "viewer" survives: "outsider" has no module permission and
  // "missing" is unknown to the cache. Bob is left with none and disappears, which gives two
  // resources times two members, four records.
  auto out = w::fillWorkspacesResourceWithMembers(
      *ws, {Res(5, "c1"), Res(5, "c2")},
      {{"alice", "user", {"outsider", "viewer", "missing"}}, {"bob", "user", {"outsider"}}, {"ops", "group", {"editor"}}});
  EXPECT_EQ(Texts(out), (Strings{"5:c1/alice[viewer]", "5:c1/ops[editor]", "5:c2/alice[viewer]", "5:c2/ops[editor]"}));
}

TEST(CompareWorkspaceResourceChange, KeyIsNameTypeScope) {
  struct Case {
    const char* name;
    std::vector<t::WorkspaceResource> before, after;
    Strings added, deleted;
  };
  t::WorkspaceResource scoped = Res(5, "c1");
  scoped.ResourceScope = "s";
  // The texts show no scope, so in "scope differs" the same "5:c1" is expected on both sides: the
  // unscoped resource went and the scoped one came. A changed alias alone is no change.
  for (const auto& c : std::vector<Case>{
           {"alias only", {Res(5, "c1", "old")}, {Res(5, "c1", "new")}, {}, {}},
           {"bound and unbound", {Res(5, "c1"), Res(5, "c2")}, {Res(5, "c2"), Res(5, "c3")}, {"5:c3"}, {"5:c1"}},
           {"scope differs", {Res(5, "c1")}, {scoped}, {"5:c1"}, {"5:c1"}},
           {"from nothing", {}, {Res(5, "c1")}, {"5:c1"}, {}},
       }) {
    auto [added, deleted] = w::compareWorkspaceResourceChange(c.before, c.after);
    EXPECT_EQ(ValueTexts(added), c.added) << c.name;
    EXPECT_EQ(ValueTexts(deleted), c.deleted) << c.name;
  }
}

TEST(ComparePlatformRoleChange, GainedAndLostRolesPerMember) {
  // Member m goes from {a, b} to {b, c}, so c is gained, a is lost and b is in neither list. The
  // group m is a member of its own, since the type is part of the member's identity, and so it
  // counts as new.
  auto [added, deleted] = w::comparePlatformRoleChange(
      {{"gone", "user", {"x"}}, {"m", "user", {"a", "b"}}, {"same", "user", {"s"}}, {"shrunk", "group", {"p", "q"}}},
      {{"shrunk", "group", {"q"}}, {"m", "user", {"b", "c"}}, {"same", "user", {"s"}}, {"new", "user", {"n1", "n2"}},
       {"m", "group", {"g"}}});
  // Added follows the new order; deleted lists shrunk members (new order)
  // before the members that disappeared.
  EXPECT_EQ(Texts(added), (Strings{"m[c]", "new[n1,n2]", "m[g]"}));
  EXPECT_EQ(Texts(deleted), (Strings{"shrunk[p]", "m[a]", "gone[x]"}));
}

TEST(CompareWorkspaceAuthzChange, KeyedByMember) {
  auto [added, deleted] = w::compareWorkspaceAuthzChange({{"alice", "user", {"a", "b"}}, {"bob", "user", {"v"}}},
                                                         {{"alice", "user", {"b", "c"}}});
  EXPECT_EQ(ValueTexts(added), Strings{"alice[c]"});
  // The results are maps, so the values come in key order, "alice-user" before "bob-user". Bob
  // vanished and therefore loses his whole role list.
  EXPECT_EQ(ValueTexts(deleted), (Strings{"alice[a]", "bob[v]"}));
  EXPECT_EQ(added.begin()->first, "alice-user");
}

// The records of one workspace update, from the old and new objects.
std::pair<Strings, Strings> Update(const w::WorkspaceObject& o, const w::WorkspaceObject& n) {
  const std::set<std::string> watched{"cluster"};
  auto before = w::filterWorkspaceResources(watched, o);
  auto after = w::filterWorkspaceResources(watched, n);
  auto [addedRs, deletedRs] = w::compareWorkspaceResourceChange(before, after);
  auto [addedM, deletedM] = w::compareWorkspaceAuthzChange(o.authz, n.authz);
  // The id 5 is fixed here, so the objects passed in must be named "5" for their filtered records
  // to agree with it.
  auto [added, deleted] =
      w::compareWorkspaceChanges(5, before, after, addedRs, deletedRs, o.authz, n.authz, addedM, deletedM);
  return {Texts(added), Texts(deleted)};
}

TEST(CompareWorkspaceChanges, RecordsOfAnUpdate) {
  struct Case {
    const char* name;
    w::WorkspaceObject before, after;
    Strings added, deleted;
  };
  const w::WorkspaceAuthzEntry a{"a", "user", {"r1"}};
  const w::WorkspaceAuthzEntry m{"m", "user", {"r2"}};
  const w::WorkspaceResourceEntry q{"cluster", "", "q"};
  const w::WorkspaceResourceEntry r{"cluster", "", "r"};
  // A member change without resources still yields a record, with an empty resource name
  // ("5:/m[r2]"), and a resource change without members yields one without a member ("5:r").
  // Removal mirrors addition but works on the old state: m's "deauthorize" for r takes the change
  // key first, so no "unbind-resource" follows for m.
  for (const auto& c : std::vector<Case>{
           // No "bind-resource" for m with r: its "authorize" record came first.
           {"member and resource added",
            {"5", "1", "", {a}, {q}},
            {"5", "2", "", {a, m}, {q, r}},
            {"5:q/m[r2] authorize", "5:r/m[r2] authorize", "5:r/a[r1] bind-resource"},
            {}},
           {"member gains a role", {"5", "1", "", {a}, {q}}, {"5", "2", "", {{"a", "user", {"r1", "r9"}}}, {q}},
            {"5:q/a[r9] authorize"}, {}},
           {"member joins a workspace without resources", {"5", "1", "", {}, {}}, {"5", "2", "", {m}, {}},
            {"5:/m[r2] authorize"}, {}},
           {"resource bound to a workspace without members", {"5", "1", "", {}, {}}, {"5", "2", "", {}, {r}},
            {"5:r bind-resource"}, {}},
           {"member and resource removed",
            {"5", "1", "", {a, m}, {q, r}},
            {"5", "2", "", {a}, {q}},
            {},
            {"5:q/m[r2] deauthorize", "5:r/m[r2] deauthorize", "5:r/a[r1] unbind-resource"}},
           {"last member leaves a workspace without resources", {"5", "1", "", {m}, {}}, {"5", "2", "", {}, {}}, {},
            {"5:/m[r2] deauthorize"}},
           {"resource unbound from a workspace without members", {"5", "1", "", {}, {r}}, {"5", "2", "", {}, {}}, {},
            {"5:r unbind-resource"}},
           {"only the version changes", {"5", "1", "", {a}, {q}}, {"5", "2", "", {a}, {q}}, {}, {}},
       }) {
    auto [added, deleted] = Update(c.before, c.after);
    EXPECT_EQ(added, c.added) << c.name;
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
}

TEST_F(Changes, FilterPlatformRolesKeepsWatchedModuleRoles) {
  w::MembersRolesObject obj{"global", "1",
                            {{"user", "root", {"Admin", "PlatOther"}},
                             {"user", "dave", {"PlatLum", "viewer", "PlatOther"}},
                             {"group", "ops", {"PlatOther", "missing"}}}};
  // An empty watch list means no restriction by name, yet scope and module still filter: dave's
  // "viewer" is a workspace role and "PlatOther" has no module permission. The group ops ends up
  // without roles and is left out.
  EXPECT_EQ(Texts(w::filterPlatformRoles(*ws, obj, {})), (Strings{"root[Admin]", "dave[PlatLum]"}));
  EXPECT_EQ(Texts(w::filterPlatformRoles(*ws, obj, {"Admin"})), Strings{"root[Admin]"});
  // Watching a role does not override the other filters, so naming a foreign role and a workspace
  // role gives nothing.
  EXPECT_TRUE(w::filterPlatformRoles(*ws, obj, {"PlatOther", "viewer"}).empty());
}

TEST(FilterRolePerms, ModulePermissionsByResourceType) {
  w::RolesObject obj{"ns", "roles", "1",
                     {{"mixed", "workspace", "internal",
                       {"lumarch.cluster.get", "pravix.user.get", "lumarch.node.list", "lumarch.cluster.list"}},
                      {"outsider", "workspace", "custom", {"pravix.user.get"}},
                      {"any", "platform", "custom", {"*.*.*"}}}};
  // Actions are gathered under their resource type in order of first appearance: "cluster"
  // collects get and list although "node" stands between them. The wildcard "*.*.*" covers the
  // module and becomes "*:*".
  auto out = w::filterRolePerms(obj, "lumarch");
  EXPECT_EQ(Texts(out), (Strings{"mixed@workspace{cluster:get,list;node:list}", "any@platform{*:*}"}));
  // The stored type "internal" is reported as "system", while "custom" stays as it is.
  EXPECT_EQ(out[0].RoleType, "system");
  EXPECT_EQ(out[1].RoleType, "custom");
}

TEST(ComparePravixRolesChange, RecordsCarryThePermissionsAfterTheChange) {
  struct Case {
    const char* name;
    std::vector<w::RoleEntry> before, after;
    Strings addedPerm, deletedPerm, deletedRole;
  };
  // Shared starting point of the cases: three module permissions over two resource types, a and b.
  const w::RoleEntry three{"r", "workspace", "custom", {"lumarch.a.get", "lumarch.a.list", "lumarch.b.get"}};
  // Foreign permissions don't count, so gaining "pravix.x.y" is not reported as a gain. In
  // "deleted", the role "other" had no module permission to lose and so appears just among the
  // deleted roles, ahead of "r" although stored after it. A scope change shows up as the loss of
  // the workspace role plus a new platform role, while a change from "custom" to "internal" alone
  // reports nothing.
  for (const auto& c : std::vector<Case>{
           {"loses one of three",
            {three},
            {{"r", "workspace", "custom", {"lumarch.a.get", "lumarch.b.get", "pravix.x.y"}}},
            {},
            {"r@workspace{a:get;b:get}"},
            {}},
           {"gains one", {three}, {{"r", "workspace", "custom", {"lumarch.c.get", "lumarch.a.get", "lumarch.a.list", "lumarch.b.get"}}},
            {"r@workspace{c:get;a:get,list;b:get}"}, {}, {}},
           {"deleted", {three, {"other", "workspace", "custom", {"pravix.x.y"}}}, {}, {},
            {"r@workspace{}"}, {"other@workspace{}", "r@workspace{}"}},
           {"left without module permissions", {three}, {{"r", "workspace", "custom", {"pravix.x.y"}}}, {},
            {"r@workspace{}"}, {}},
           {"new role", {}, {{"n", "platform", "custom", {"lumarch.a.get"}}}, {"n@platform{a:get}"}, {}, {}},
           {"auth scope changes",
            {three},
            {{"r", "platform", "custom", three.permissions}},
            {"r@platform{a:get,list;b:get}"},
            {"r@workspace{}"},
            {"r@workspace{}"}},
           {"unchanged module permissions", {three}, {{"r", "workspace", "internal", three.permissions}}, {}, {}, {}},
       }) {
    auto got = w::comparePravixRolesChange("lumarch", {"ns", "roles", "1", c.before}, {"ns", "roles", "2", c.after});
    EXPECT_EQ(Texts(got.addedPerm), c.addedPerm) << c.name;
    EXPECT_EQ(Texts(got.deletedPerm), c.deletedPerm) << c.name;
    EXPECT_EQ(Texts(got.deletedRole), c.deletedRole) << c.name;
  }
}

}  // namespace
