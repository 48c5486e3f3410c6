// The calls the workspace SDK makes through the three global-management
// clients, against the in-process fake of the service speaking real gRPC.

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pravix-api/protogen/v1alpha1/group/group_client.h"
#include "pravix-api/protogen/v1alpha1/user/users_client.h"
#include "pravix-api/protogen/v1alpha1/workspace/workspace_client.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace {

namespace ws = ::v1alpha1::workspace;
namespace us = ::v1alpha1::user;
namespace gr = ::v1alpha1::group;
using google::protobuf::util::MessageDifferencer;

// Each test gets a fresh fake and three clients sharing one channel to it, so call counts start at
// zero and do not depend on the order of tests. Replies and failures are scripted on the fake
// before the call, and the recorded requests are read from it afterwards.
class PravixClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must be started before the channel is made, since the channel is created with the
    // fake's address.
    fake_.Start();
    channel_ = grpc::CreateChannel(fake_.Address(), grpc::InsecureChannelCredentials());
    workspace_ = ws::NewWorkspaceClient(channel_);
    users_ = us::NewUsersClient(channel_);
    groups_ = gr::NewGroupClient(channel_);
  }

  // Declared first and so destroyed last: the clients and the fixture's channel reference are
  // released while the fake still exists.
  oskel::fakes::PravixServerFake fake_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ws::WorkspaceClient> workspace_;
  std::unique_ptr<us::UsersClient> users_;
  std::unique_ptr<gr::GroupClient> groups_;
};

TEST_F(PravixClients, ResourceBindingCalls) {
  ws::BindExclusiveResourceToWorkspaceRequest bind;
  bind.set_workspace_id(3);
  bind.set_resource_name("c1");
  bind.set_resource_type("cluster");
  bind.set_resource_scope("ns-a");
  bind.set_quorlent("lumarch");
  {
    // A gRPC ClientContext serves a single call and cannot be reused, so each call here has a
    // block with its own context.
    grpc::ClientContext ctx;
    auto r = workspace_->BindExclusiveResourceToWorkspace(&ctx, bind);
    ASSERT_TRUE(r.ok()) << r.status().error_message();
  }
  ASSERT_EQ(fake_.workspace.script.BindExclusiveResourceToWorkspace.Calls(), 1u);
  const ws::BindExclusiveResourceToWorkspaceRequest seen =
      fake_.workspace.script.BindExclusiveResourceToWorkspace.LastRequest();
  // Comparing whole messages catches any field that was lost or changed on the way, without a
  // check for each field.
  EXPECT_TRUE(MessageDifferencer::Equals(seen, bind));

  ws::BindSharedResourceToWorkspaceRequest shared;
  shared.set_workspace_id(3);
  shared.set_resource_name("c1");
  shared.set_resource_type("cluster");
  shared.set_quorlent("lumarch");
  {
    grpc::ClientContext ctx;
    EXPECT_TRUE(workspace_->BindSharedResourceToWorkspace(&ctx, shared).ok());
  }
  ws::UnbindResourceFromWorkspaceRequest unbind;
  unbind.set_workspace_id(3);
  unbind.set_resource_name("c1");
  unbind.set_resource_type("cluster");
  unbind.set_resource_scope("ns-a");
  unbind.set_quorlent("lumarch");
  {
    grpc::ClientContext ctx;
    EXPECT_TRUE(workspace_->UnbindResourceFromWorkspace(&ctx, unbind).ok());
  }
  ASSERT_EQ(fake_.workspace.script.UnbindResourceFromWorkspace.Calls(), 1u);
  const ws::UnbindResourceFromWorkspaceRequest seen_unbind =
      fake_.workspace.script.UnbindResourceFromWorkspace.LastRequest();
  EXPECT_TRUE(MessageDifferencer::Equals(seen_unbind, unbind));

  // The fake logs full method names in the order of arrival over all calls, so index 1 is the
  // shared binding, made between the exclusive binding and the unbinding.
  auto calls = fake_.server.Methods();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "/v1alpha1.workspace.Workspace/BindSharedResourceToWorkspace");
}

TEST_F(PravixClients, QuotaCalls) {
  ws::GetWorkspaceSharedResourceQuotaResponse quota;
  (*quota.mutable_setting())["requests.cpu"] = "4";
  (*quota.mutable_allocatable())["requests.cpu"] = "2";
  (*quota.mutable_used())["requests.cpu"] = "2";
  // Scripted before the call, because the fake answers with whatever reply is set when the request
  // arrives.
  fake_.workspace.script.GetWorkspaceSharedResourceQuota.Reply(quota);
  ws::GetWorkspaceSharedResourceQuotaRequest req;
  req.set_workspace_id(5);
  req.set_resource_name("c1");
  req.set_resource_type("cluster");
  grpc::ClientContext ctx;
  auto r = workspace_->GetWorkspaceSharedResourceQuota(&ctx, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->allocatable().at("requests.cpu"), "2");
  EXPECT_EQ(r.response()->setting().at("requests.cpu"), "4");

  ws::UpdateQuotaCheckResponse verdict;
  // A refusal is data, not a failed call: the status is still OK, and the caller must look at
  // passed() to learn that the quota check said no.
  verdict.set_passed(false);
  verdict.set_reason("over quota");
  fake_.workspace.script.UpdateQuotaCheck.Reply(verdict);
  ws::UpdateQuotaCheckRequest check;
  check.set_resource_name("c1");
  check.set_resource_type("cluster");
  check.set_quorlent("lumarch");
  check.set_resource_scope("ns-a");
  check.set_workspace_id(5);
  (*check.mutable_quota_hard())["limits.memory"] = "1Gi";
  // A second context, since ctx was used up by the quota call above.
  grpc::ClientContext ctx2;
  auto v = workspace_->UpdateQuotaCheck(&ctx2, check);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.response()->passed());
  EXPECT_EQ(v.response()->reason(), "over quota");
  ASSERT_EQ(fake_.workspace.script.UpdateQuotaCheck.Calls(), 1u);
  const ws::UpdateQuotaCheckRequest seen = fake_.workspace.script.UpdateQuotaCheck.LastRequest();
  EXPECT_TRUE(MessageDifferencer::Equals(seen, check));
}

TEST_F(PravixClients, ListingCalls) {
  us::ListUsersResponse users;
  auto* u = users.add_items();
  u->set_id("u1");
  u->set_name("ann");
  users.add_items()->set_id("u2");
  users.mutable_pagination()->set_page(1);
  users.mutable_pagination()->set_page_size(2);
  // The total of 7 exceeds the two items sent, as on one page of a longer listing. The client
  // passes both on as they are and fetches no further pages.
  users.mutable_pagination()->set_total(7);
  fake_.users.script.ListUsers.Reply(users);
  us::ListUsersRequest lu;
  lu.set_search("a");
  lu.set_page_size(2);
  lu.set_page(1);
  grpc::ClientContext c1;
  auto r1 = users_->ListUsers(&c1, lu);
  ASSERT_TRUE(r1.ok());
  ASSERT_EQ(r1.response()->items_size(), 2);
  EXPECT_EQ(r1.response()->items(0).name(), "ann");
  EXPECT_EQ(r1.response()->pagination().total(), 7);

  gr::ListGroupsResponse groups;
  // The reply says page 2 while the request below asks for page 0, so the check on page() can pass
  // only with the server's value, not an echo of the request.
  groups.mutable_pagination()->set_page(2);
  auto* g = groups.add_items();
  g->set_id("g1");
  g->set_name("ops");
  fake_.group.script.ListGroups.Reply(groups);
  gr::ListGroupsRequest lg;
  lg.set_search("o");
  lg.set_page(0);  // breaks its rule; the client sends it as is
  lg.set_page_size(10);
  grpc::ClientContext c2;
  auto r2 = groups_->ListGroups(&c2, lg);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.response()->items(0).id(), "g1");
  EXPECT_EQ(r2.response()->pagination().page(), 2);
  ASSERT_EQ(fake_.group.script.ListGroups.Calls(), 1u);
  const gr::ListGroupsRequest seen = fake_.group.script.ListGroups.LastRequest();
  EXPECT_TRUE(MessageDifferencer::Equals(seen, lg));
}

TEST_F(PravixClients, ErrorsReachTheCallerUnchanged) {
  // Failures are scripted on two different services, to show that code and message pass through
  // more than one client.
  fake_.workspace.script.BindExclusiveResourceToWorkspace.Fail(grpc::StatusCode::ALREADY_EXISTS,
                                                              "resource c1 already bound");
  fake_.users.script.ListUsers.Fail(grpc::StatusCode::PERMISSION_DENIED, "no");
  grpc::ClientContext c1;
  auto r = workspace_->BindExclusiveResourceToWorkspace(&c1, ws::BindExclusiveResourceToWorkspaceRequest());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(r.status().error_message(), "resource c1 already bound");
  // A failed call has no response object, so callers must test ok() before they dereference
  // response().
  EXPECT_EQ(r.response(), nullptr);
  // TakeResponse is called on an rvalue and gives up the result's contents, so it comes after the
  // other checks on r. After a failure there is nothing to take and it returns null.
  EXPECT_EQ(std::move(r).TakeResponse(), nullptr);
  grpc::ClientContext c2;
  auto u = users_->ListUsers(&c2, us::ListUsersRequest());
  EXPECT_EQ(u.status().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(u.status().error_message(), "no");
}

TEST_F(PravixClients, CallerContextIsUsed) {
  grpc::ClientContext ctx;
  // Metadata has to be added before the call starts; it is sent along with the request.
  ctx.AddMetadata("x-caller", "sdk");
  ASSERT_TRUE(groups_->ListGroups(&ctx, gr::ListGroupsRequest()).ok());
  ASSERT_EQ(fake_.server.Methods().size(), 1u);
  // One metadata map per recorded call, so the single ListGroups call above is calls[0].
  auto calls = fake_.group.script.ListGroups.Metadata();
  ASSERT_EQ(calls.size(), 1u);
  auto it = calls[0].find("x-caller");
  ASSERT_NE(it, calls[0].end());
  EXPECT_EQ(it->second, "sdk");

  grpc::ClientContext expired;
  // A deadline one second in the past makes the call fail at once, so the test needs no slow
  // server and no waiting.
  expired.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  auto late = users_->ListUsers(&expired, us::ListUsersRequest());
  EXPECT_EQ(late.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  grpc::ClientContext cancelled;
  // Cancelling before the call begins still counts: the context remembers it, and the call made
  // with it ends as CANCELLED.
  cancelled.TryCancel();
  auto gone = groups_->ListGroups(&cancelled, gr::ListGroupsRequest());
  EXPECT_EQ(gone.status().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(gone.ok());
}

// Every operation of the three clients makes one call of its own full method
// name and hands back the fake's response.
TEST_F(PravixClients, EveryOperationCallsItsMethod) {
  // Shared by all the blocks expanded below: it is the number of calls the fake should have logged
  // so far.
  size_t n = 0;
// Makes one call with an empty request and checks the log. ++n sits inside the assertion, so each
// expansion raises the expected total by one and also proves that exactly one call was made. The
// last entry must be the prefix plus the method name, such as
// "/v1alpha1.workspace.Workspace/UpdateQuotaCheck". Response is unused and is there only to fit
// the three arguments of the method lists.
#define CALL_ONE(client, prefix, ns, Method, Request, Response)          \
  {                                                                      \
    grpc::ClientContext ctx;                                             \
    auto r = client->Method(&ctx, ns::Request());                        \
    EXPECT_TRUE(r.ok()) << #Method;                                      \
    auto calls = fake_.server.Methods();                                 \
    ASSERT_EQ(calls.size(), ++n);                                        \
    EXPECT_EQ(calls.back(), std::string(prefix) + #Method);              \
  }
// These three adapt CALL_ONE to the method lists by fixing the client, the path prefix and the
// namespace of the messages.
#define WS(Method, Request, Response) CALL_ONE(workspace_, "/v1alpha1.workspace.Workspace/", ws, Method, Request, Response)
#define US(Method, Request, Response) CALL_ONE(users_, "/v1alpha1.user.Users/", us, Method, Request, Response)
#define GR(Method, Request, Response) CALL_ONE(groups_, "/v1alpha1.group.Group/", gr, Method, Request, Response)
  // Each list expands to one block per method, so a method added to a list is tested without
  // further code. The final count of 32 + 15 + 11 = 58 has to be raised with it.
  PRAVIX_WORKSPACE_METHODS(WS)
  PRAVIX_USERS_METHODS(US)
  PRAVIX_GROUP_METHODS(GR)
#undef WS
#undef US
#undef GR
#undef CALL_ONE
  EXPECT_EQ(n, 32u + 15u + 11u);
}

TEST_F(PravixClients, OneClientServesManyThreads) {
  // Atomic because all eight threads add to it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Context and request are local to each iteration, so the threads share only the client, its
      // channel and the counter.
      for (int i = 0; i < 10; ++i) {
        grpc::ClientContext ctx;
        ws::UpdateQuotaCheckRequest req;
        req.set_workspace_id(i);
        // No reply is scripted for this method; the fake then answers OK, so each call should
        // count.
        if (workspace_->UpdateQuotaCheck(&ctx, req).ok()) ++ok;
      }
    });
  // Joining first makes the totals final: 8 threads with 10 calls each give 80, both as seen by
  // the callers and as counted by the fake.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(fake_.workspace.script.UpdateQuotaCheck.Calls(), 80u);
}

}  // namespace
