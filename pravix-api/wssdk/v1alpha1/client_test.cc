/*
 * Runs the SDK client against a scripted fake of the gRPC service and a MemorySource that plays
 * the informers. Fill loads the source with a small fixed set of workspaces, roles and members,
 * and Make builds a client over it that verifies tokens signed with the test secret. The first
 * tests drive Start and Stop by hand to pin what calls return before, during and after a start.
 * The tests on the Started fixture begin with a running client, checking cached answers against
 * Fill's data and remote calls against the requests the fake recorded.
 */
#include "pravix-api/wssdk/v1alpha1/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test/support/test_tokens.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/support/eventually.h"

namespace {

namespace w = oskel::pravix::wssdk;
namespace u = oskel::pravix::utils;
namespace t = oskel::pravix::wssdk::types;
namespace pws = ::v1alpha1::workspace;
namespace pusr = ::v1alpha1::user;
namespace pgrp = ::v1alpha1::group;
using w::testing::CallAs;

// The fake of the global-management service, scripted for the SDK's calls.
class Service {
 public:
  // The answers are scripted before fake.Start() at the end, so none of these calls can arrive
  // before its answer is in place.
  Service() {
    auto& ws = fake.workspace.script;
    // The resource name picks the outcome: "taken" is refused with ALREADY_EXISTS and other names
    // succeed, so one test can see both paths.
    ws.BindExclusiveResourceToWorkspace.Handle([](const auto& in, auto*) {
      if (in.resource_name() == "taken") return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "already bound");
      return grpc::Status::OK;
    });
    // The requested type is echoed into the setting map because the client method takes only a
    // cluster name; the echo is how a test sees which type was sent. A request for "c1" yields
    // setting {"cpu": "8", "type": "cluster"}.
    ws.GetWorkspaceSharedResourceQuota.Handle([](const auto& in, auto* out) {
      (*out->mutable_allocatable())["cpu"] = "4";
      (*out->mutable_setting())["cpu"] = "8";
      (*out->mutable_used())["cpu"] = "4";
      (*out->mutable_setting())["type"] = in.resource_type();
      return grpc::Status::OK;
    });
    // A refusal by quota is an ordinary reply, not a failed call: the status stays OK, so the
    // client has to return false and the reason with a null error.
    pws::UpdateQuotaCheckResponse verdict;
    verdict.set_passed(false);
    verdict.set_reason("over quota");
    ws.UpdateQuotaCheck.Reply(verdict);
    // Page and page size are copied from the request, while the total is fixed at 1 to match the
    // single item.
    fake.users.script.ListUsers.Handle([](const auto& in, auto* out) {
      auto* i = out->add_items();
      i->set_id("1");
      i->set_name("admin");
      out->mutable_pagination()->set_page(in.page());
      out->mutable_pagination()->set_page_size(in.page_size());
      out->mutable_pagination()->set_total(1);
      return grpc::Status::OK;
    });
    pgrp::ListGroupsResponse groups;  // no pagination: reads as zero
    auto* g = groups.add_items();
    g->set_id("g");
    g->set_name("ops");
    fake.group.script.ListGroups.Reply(groups);
    fake.Start();
  }
  std::string target() const { return fake.Address(); }
  // Holds the requests that were answered with an error as well, so a bind of "taken" counts here.
  std::vector<pws::BindExclusiveResourceToWorkspaceRequest> binds() const {
    return fake.workspace.script.BindExclusiveResourceToWorkspace.Requests();
  }
  std::vector<pws::UpdateQuotaCheckRequest> quotaChecks() const {
    return fake.workspace.script.UpdateQuotaCheck.Requests();
  }
  pusr::ListUsersRequest lastUsers() const { return fake.users.script.ListUsers.LastRequest(); }

  oskel::fakes::PravixServerFake fake;
};

// The workspaces go in as 3, 1, 2, so a result in the order 1, 2, 3 shows that the client sorts.
// The tests depend on these exact members and bindings.
void Fill(w::MemorySource& src) {
  src.PutWorkspace({"3", "1", "three", {{"alice", "user", {"viewer"}}}, {{"cluster", "", "c3"}}});
  // Two groups grant the same role, and c1 is bound under two types. A caller in both groups
  // reaches the workspace twice, which is what the duplicate checks need.
  src.PutWorkspace({"1", "1", "one", {{"devs", "group", {"viewer"}}, {"other", "group", {"viewer"}}},
                    {{"cluster", "", "c1"}, {"shared-cluster", "", "c1"}}});
  // With no members, this workspace can be seen only through a global role.
  src.PutWorkspace({"2", "1", "two", {}, {}});
  // "viewer" carries the visibility permission by name and "Admin" matches it by wildcard; "Trevik
  // Owner" does not grant it.
  src.PutRoles({"ns", "roles", "1",
                {{"viewer", "workspace", "custom", {"pravix.workspace.get"}},
                 {"Admin", "platform", "internal", {"*.*.*"}},
                 {"Trevik Owner", "platform", "internal", {"lumarch.cluster.get"}}}});
  // The user root and the group admins share "Admin", so root with that group would list it twice
  // if roles were not merged.
  src.PutMembersRoles({"m", "1", {{"user", "root", {"Admin"}}, {"group", "admins", {"Admin", "Trevik Owner"}}}});
}

// The type list repeats "cluster" on purpose, to exercise the rule that repeats count once.
std::shared_ptr<w::Interface> Make(std::shared_ptr<w::MemorySource> src, const std::string& host,
                                   std::vector<w::SdkOption> more = {}) {
  std::vector<w::SdkOption> opts = {w::WithHost(host),
                                    w::WithTokenVerifier(oskel::jwt::Verifier::FromSecret(w::testing::kTestSecret))};
  // Options apply in order, so a caller's extra ones go last and win over the two set here.
  opts.insert(opts.end(), more.begin(), more.end());
  auto [sdk, err] = w::NewWSSDKClient(src, "lumarch", {"cluster", "cluster", "shared-cluster"}, opts);
  // ASSERT_EQ cannot be used here: it returns without a value, which a function with a result does
  // not allow.
  EXPECT_EQ(err, nullptr);
  return sdk;
}

TEST(Client, NotStartedRefusesEveryQueryAndSendsNothing) {
  Service svc;
  auto src = std::make_shared<w::MemorySource>();
  auto sdk = Make(src, svc.target());
  auto ctx = CallAs("root");
  // Errors are compared by pointer, so the client must return the shared ClientNotStartedErr
  // itself, not an equal copy.
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(ctx).second, u::ClientNotStartedErr);
  EXPECT_EQ(sdk->ListVisibleClustersByWorkspace(ctx, 1).second, u::ClientNotStartedErr);
  EXPECT_EQ(std::get<2>(sdk->UpdateQuotaCheck(ctx, "c", "cluster", "", 1, {{"cpu", "1"}})), u::ClientNotStartedErr);
  EXPECT_EQ(sdk->BindResourceToWorkspace(ctx, 1, "c", "cluster", ""), u::ClientNotStartedErr);
  // The quota check and the bind go to the service, yet they are refused as well. The empty
  // request logs show that the refusal comes before anything is sent.
  EXPECT_TRUE(svc.quotaChecks().empty());
  EXPECT_TRUE(svc.binds().empty());
  EXPECT_EQ(u::ClientNotStartedErr->Error(), "SDK error: code: 13, message: sdk has not been started");
}

TEST(Client, DialErrorLeavesTheClientNotStarted) {
  auto src = std::make_shared<w::MemorySource>();
  auto sdk = Make(src, "ok:1");
  // The client was made with a usable host, so the failure below shows that Start dials the host
  // set last.
  sdk->ChangeHost("");
  u::Err err = sdk->Start();
  ASSERT_NE(err, nullptr);
  auto* e = dynamic_cast<const u::SDKError*>(err.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 14u);
  EXPECT_EQ(err->Error(), "SDK error: code: 14, message: pravix grpc service init failed, err: dial target is empty");
  // Dialing comes before the source is started, so a failed dial leaves no informers running.
  EXPECT_FALSE(src->started());
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).second, u::ClientNotStartedErr);
}

TEST(Client, StopEndsAWaitForCachesThatNeverSync) {
  auto src = std::make_shared<w::MemorySource>(false);
  auto sdk = Make(src, "127.0.0.1:1");
  // Start blocks until the caches sync, and this source never does, so it needs its own thread.
  auto started = std::async(std::launch::async, [&] { return sdk->Start(); });
  // Without this wait Stop could run before Start is waiting, and the test would no longer cover
  // the interruption.
  src->WaitUntilSyncWaited();
  sdk->Stop();
  u::Err err = started.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "3 informers not started yet: [*v1alpha1.Workspace *v1alpha1.PravixRoles *v1alpha1.MembersRoles]");
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).second, u::ClientNotStartedErr);
  EXPECT_NE(sdk->Start(), nullptr);  // a stopped client stays stopped
}

TEST(Client, CallDuringStartWaitsForItThenAnswers) {
  auto src = std::make_shared<w::MemorySource>(false);
  Fill(*src);
  // No fake service runs in this test, so both the start and the cached answer must do without
  // one.
  auto sdk = Make(src, "127.0.0.1:1");
  auto started = std::async(std::launch::async, [&] { return sdk->Start(); });
  src->WaitUntilSyncWaited();
  // The call may begin waiting before or after the sync is announced. Either order must give the
  // same answer, so the test needs no further coordination.
  auto call = std::async(std::launch::async, [&] { return sdk->ListGlobalRolesForCurrentUser(CallAs("root")); });
  src->SetSynced(true);
  EXPECT_EQ(started.get(), nullptr);
  auto [roles, err] = call.get();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(roles, (std::vector<std::string>{"Admin"}));
  sdk->Stop();
}

TEST(Client, WaitForAStartIsCapped) {
  auto src = std::make_shared<w::MemorySource>(false);
  auto sdk = Make(src, "127.0.0.1:1", {w::WithStartWaitCap(std::chrono::milliseconds(50))});
  auto started = std::async(std::launch::async, [&] { return sdk->Start(); });
  src->WaitUntilSyncWaited();
  // The source never syncs, so only the 50 ms cap can end this call; with the default it would
  // hold the test for 30 seconds.
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).second, u::ClientNotStartedErr);
  // Start is still waiting on its thread, and started.get() would block forever without this Stop.
  sdk->Stop();
  started.get();
}

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_shared<w::MemorySource>();
    Fill(*src);
    sdk = Make(src, svc.target());
    // A fatal failure in SetUp skips the test body, so the tests below can rely on a started
    // client.
    ASSERT_EQ(sdk->Start(), nullptr);
  }
  void TearDown() override { sdk->Stop(); }
  // Members are destroyed in reverse order, so the client is released before the source and the
  // fake it talks to.
  Service svc;
  std::shared_ptr<w::MemorySource> src;
  std::shared_ptr<w::Interface> sdk;
};

TEST_F(Started, GlobalRolesOwnThenGroups) {
  struct Case {
    std::string user;
    nlohmann::json groups;
    std::vector<std::string> want;
  };
  // root holds "Admin" directly and again through admins: it appears once, in its own place ahead
  // of the group's "Trevik Owner". A null groups claim gives an empty list, not an error.
  for (const auto& c : std::vector<Case>{{"root", {"admins"}, {"Admin", "Trevik Owner"}},
                                         {"nobody", nullptr, {}},
                                         {"x", {"admins"}, {"Admin", "Trevik Owner"}}}) {
    auto [roles, err] = sdk->ListGlobalRolesForCurrentUser(CallAs(c.user, c.groups));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(roles, c.want) << c.user;
  }
  // The token itself is valid; the lower-case scheme "bearer" alone makes the client answer
  // BadToken.
  oskel::rpc::CallContext lower;
  lower.AddMetadata("authorization", "bearer " + w::testing::UserToken("root"));
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(lower).second, u::BadToken);
}

TEST_F(Started, VisibleWorkspacesAndResources) {
  // root sees every workspace through a global role, sorted, empty ones too.
  auto [all, err] = sdk->ListVisibleWorkspaces(CallAs("root"));
  ASSERT_EQ(err, nullptr);
  std::vector<int64_t> ids;
  for (const auto& ws : all) ids.push_back(ws.WorkspaceId);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  // alice: workspace 3 as user, workspace 1 through two groups: listed once each.
  auto [mine, err2] = sdk->ListVisibleWorkspaces(CallAs("alice", {"devs", "other"}));
  ASSERT_EQ(err2, nullptr);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].WorkspaceId, 1);
  EXPECT_EQ(mine[0].Alias, "one");
  EXPECT_EQ(mine[1].WorkspaceId, 3);

  // An empty type list answers at once, without reading the token.
  auto [none, err3] = sdk->ListVisibleWorkspaceResources(oskel::rpc::CallContext(), 1, {});
  EXPECT_EQ(err3, nullptr);
  EXPECT_TRUE(none.empty());
  // Both groups lead to c1, yet it is listed once and names no member. The type must match
  // exactly, so the "shared-cluster" binding is left out.
  auto [res, err4] = sdk->ListVisibleWorkspaceResources(CallAs("alice", {"devs", "other"}), 1, {"cluster"});
  ASSERT_EQ(err4, nullptr);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].ResourceName, "c1");
  EXPECT_TRUE(res[0].MemberName.empty());
  auto [clusters, err5] = sdk->ListVisibleClustersByWorkspace(CallAs("alice", {"devs"}), 1);
  ASSERT_EQ(err5, nullptr);
  EXPECT_EQ(clusters.size(), 2u);  // exclusive and shared binding of c1
  // An empty type list means no filter here, unlike in the visible variant above, and the context
  // needs no token.
  auto [wsres, err6] = sdk->ListWorkspaceResources(oskel::rpc::CallContext(), 1, {});
  ASSERT_EQ(err6, nullptr);
  EXPECT_EQ(wsres.size(), 2u);
}

TEST_F(Started, PermissionChecks) {
  EXPECT_EQ(sdk->VerifyWorkspacePermission(CallAs("alice"), 3, "pravix.*.get").second, u::PermissionFormatErr);
  // The token has no user name and the permission is malformed too. TokenNoUsername wins, which
  // fixes the order of the two checks.
  oskel::rpc::CallContext noName;
  noName.AddMetadata("authorization", "Bearer " + w::testing::SignedToken({{"sub", "x"}}));
  EXPECT_EQ(sdk->VerifyWorkspacePermission(noName, 3, "pravix.*.get").second, u::TokenNoUsername);
  // Lacking a permission is an answer, not a failure: false with a null error.
  auto [no, err] = sdk->VerifyWorkspacePermission(CallAs("nobody"), 3, "pravix.workspace.get");
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(no);
  EXPECT_TRUE(sdk->VerifyWorkspacePermission(CallAs("alice"), 3, "pravix.workspace.get").first);
  EXPECT_TRUE(sdk->VerifyWorkspacePermission(CallAs("b", {"devs"}), 1, "pravix.workspace.get").first);
  auto [g, err2] = sdk->VerifyGlobalRolePermission(CallAs("root"), "pravix.*.get");
  EXPECT_EQ(err2, nullptr);
  EXPECT_TRUE(g);  // "*.*.*" matches the text "pravix.*.get" too
  // root's only role is "Admin", so its "*.*.*" becomes a single entry with resource type "*" and
  // action "*".
  auto [perms, err3] = sdk->ListPlatformRolePermissionsForCurrentUser(CallAs("root"), "");
  ASSERT_EQ(err3, nullptr);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].ResourceType, "*");
  EXPECT_EQ(perms[0].Actions, (std::vector<std::string>{"*"}));
}

TEST_F(Started, ChangesReachTheCaches) {
  src->PutMembersRoles({"m", "2", {{"user", "newbie", {"Admin"}}}});
  // The update reaches the cache asynchronously, so the test polls. Once newbie appears, root can
  // be checked directly, since the same put replaced the whole member list.
  ASSERT_TRUE(oskel::testing::Eventually(
      [&] { return !sdk->ListGlobalRolesForCurrentUser(CallAs("newbie")).first.empty(); }));
  EXPECT_TRUE(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).first.empty());
}

TEST_F(Started, RemoteOperations) {
  auto ctx = CallAs("root");
  auto [page, err] = sdk->ListUsers(ctx, 2, 10, "ad");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(svc.lastUsers().page(), 2);
  EXPECT_EQ(svc.lastUsers().page_size(), 10);
  EXPECT_EQ(svc.lastUsers().search(), "ad");
  ASSERT_EQ(page.Users_.size(), 1u);
  EXPECT_EQ(page.Users_[0].Name, "admin");
  EXPECT_EQ(page.Pagination_.Total, 1);
  auto [groups, gerr] = sdk->ListGroups(ctx, 1, 10, "");
  ASSERT_EQ(gerr, nullptr);
  EXPECT_EQ(groups.Groups_[0].Name, "ops");
  EXPECT_EQ(groups.Pagination_.Total, 0);

  auto [alloc, setting, qerr] = sdk->GetWorkspaceResourceQuotaAllocatable(ctx, 4, "c1");
  ASSERT_EQ(qerr, nullptr);
  EXPECT_EQ(alloc, (w::StringMap{{"cpu", "4"}}));
  EXPECT_EQ(setting, (w::StringMap{{"cpu", "8"}, {"type", "cluster"}}));

  auto [passed, reason, cerr] = sdk->UpdateQuotaCheck(ctx, "c1", "cluster", "s", 4, {{"cpu", "2"}});
  ASSERT_EQ(cerr, nullptr);
  EXPECT_FALSE(passed);
  EXPECT_EQ(reason, "over quota");
  ASSERT_EQ(svc.quotaChecks().size(), 1u);
  EXPECT_EQ(svc.quotaChecks()[0].quorlent(), "lumarch");
  EXPECT_EQ(svc.quotaChecks()[0].quota_hard().at("cpu"), "2");

  EXPECT_EQ(sdk->BindResourceToWorkspace(ctx, 4, "c1", "cluster", "s"), nullptr);
  u::Err taken = sdk->BindResourceToWorkspace(ctx, 4, "taken", "cluster", "s");
  ASSERT_NE(taken, nullptr);
  // The cast shows that the gRPC status survives unchanged, so callers can branch on its code
  // rather than on the text.
  auto* st = dynamic_cast<const u::StatusFailure*>(taken.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->status().error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(taken->Error(), "rpc error: code = AlreadyExists desc = already bound");

  // Ids beyond 32 bits are refused, not truncated into another workspace.
  const int64_t wide = (int64_t{1} << 32) + 4;
  // The id is 4294967300, whose low 32 bits are 4, a workspace this test really uses. The two
  // recorded binds are "c1" and "taken", so the wide one was never sent.
  u::Err range = sdk->BindResourceToWorkspace(ctx, wide, "c1", "cluster", "s");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(svc.binds().size(), 2u);
  EXPECT_EQ(svc.binds()[0].workspace_id(), 4);
  EXPECT_EQ(svc.binds()[0].quorlent(), "lumarch");
  EXPECT_NE(std::get<2>(sdk->UpdateQuotaCheck(ctx, "c1", "cluster", "s", wide, {})), nullptr);
  EXPECT_EQ(svc.quotaChecks().size(), 1u);
}

}  // namespace
