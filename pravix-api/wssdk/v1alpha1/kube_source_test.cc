/*
 * Runs the SDK from `NewWSSDKClient` against a fake API server. The tests check that the caches
 * fill and follow changes, that `Start` keeps waiting while the kinds cannot be listed, and that
 * it recovers once a silent server answers. Each test sets up the server, builds the SDK with
 * `Make`, and then judges it by its query results and by the requests the server saw. Where
 * `Start` cannot finish at once it runs through `std::async`, and `Stop` is what releases it.
 */
#include "pravix-api/wssdk/v1alpha1/kube_source.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/test_tokens.h"
#include "test/support/eventually.h"

namespace {

namespace w = oskel::pravix::wssdk;
namespace u = oskel::pravix::utils;
namespace fake = oskel::fakes::kube;
using fake::Json;
using oskel::testing::Eventually;
using w::testing::CallAs;

// The last argument is true only for PravixRoles, the one kind whose test object carries a
// namespace.
void Register(fake::FakeApiServer& s) {
  s.AddResource("pravix.io", "v1alpha1", "workspaces", "Workspace", false);
  s.AddResource("pravix.io", "v1alpha1", "pravixroleses", "PravixRoles", true);
  s.AddResource("pravix.io", "v1alpha1", "membersroleses", "MembersRoles", false);
}

// An empty `ns` leaves the namespace key out of the metadata instead of writing an empty string.
Json Obj(const std::string& kind, const std::string& ns, const std::string& name, Json spec, Json status) {
  Json m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return Json{{"apiVersion", "pravix.io/v1alpha1"}, {"kind", kind}, {"metadata", m}, {"spec", spec}, {"status", status}};
}

// The name is fixed, so an `Add` followed by a `Modify` addresses the same object.
Json Members(Json members) { return Obj("MembersRoles", "", "global", Json::object(), {{"members", members}}); }

// Returns the SDK not yet started. A creation error is recorded as a test failure but does not
// stop the test here.
std::shared_ptr<w::Interface> Make(const fake::FakeApiServer& server, oskel::kube::ConnectionBounds bounds = {},
                                   std::vector<w::SdkOption> more = {}) {
  oskel::kube::Config c;
  c.Host = server.URL();
  c.Bounds = bounds;
  std::vector<w::SdkOption> opts{w::WithHost("127.0.0.1:1"),
                                 w::WithTokenVerifier(oskel::jwt::Verifier::FromSecret(w::testing::kTestSecret))};
  opts.insert(opts.end(), more.begin(), more.end());
  auto [sdk, err] = w::NewWSSDKClient(c, "lumarch", std::chrono::seconds(30), {"cluster"}, opts);
  EXPECT_EQ(err, nullptr);
  return sdk;
}

TEST(KubeSource, CachesFollowTheApiServer) {
  fake::FakeApiServer server;
  Register(server);
  // The name "5" is the workspace id that the query below passes as the number 5. The entry gives
  // alice the viewer role there, and c5 is the cluster the query should return.
  server.Add("workspaces", Obj("Workspace", "", "5", {{"alias", "five"}},
                               {{"authz", {{{"member_name", "alice"}, {"member_type", "user"}, {"roles", {"viewer"}}}}},
                                {"resources", {{{"resourceType", "cluster"}, {"resourceScope", ""},
                                                {"resourceName", "c5"}, {"quorlent", "x"}, {"quotaHard", ""}}}}}));
  // Defines the roles the other two objects refer to by name: viewer, held by alice in the
  // workspace, and Admin, held by root.
  server.Add("pravixroleses", Obj("PravixRoles", "pravix-system", "roles", Json::object(),
                                  {{"roles", {{{"name", "viewer"}, {"authScope", "workspace"}, {"type", "custom"},
                                               {"permissions", {"pravix.workspace.get"}}},
                                              {{"name", "Admin"}, {"authScope", "platform"}, {"type", "internal"},
                                               {"permissions", {"*.*.*"}}}}}}));
  server.Add("membersroleses", Members({{{"memberType", "user"}, {"memberName", "root"}, {"roles", {"Admin"}}}}));

  auto sdk = Make(server);
  ASSERT_EQ(sdk->Start(), nullptr);
  auto [roles, err] = sdk->ListGlobalRolesForCurrentUser(CallAs("root"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(roles, (std::vector<std::string>{"Admin"}));
  auto [clusters, cerr] = sdk->ListVisibleClustersByWorkspace(CallAs("alice"), 5);
  ASSERT_EQ(cerr, nullptr);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].Name, "c5");

  // A change on the server reaches the caches through the watch.
  server.Modify("membersroleses", Members({{{"memberType", "user"}, {"memberName", "root"}, {"roles", {"Trevik Owner"}}}}));
  // The watch delivers in the background, so the result is polled. The new role has no entry in
  // the PravixRoles object above, yet the call is expected to list it.
  ASSERT_TRUE(Eventually([&] {
    return sdk->ListGlobalRolesForCurrentUser(CallAs("root")).first == std::vector<std::string>{"Trevik Owner"};
  }));
  sdk->Stop();
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).second, u::ClientNotStartedErr);
}

TEST(KubeSource, KindsThatCannotBeListedKeepStartWaitingUntilStop) {
  fake::FakeApiServer server;  // knows none of the kinds
  auto sdk = Make(server);
  auto started = std::async(std::launch::async, [&] { return sdk->Start(); });
  // Start waits for the caches once each kind's informer has asked the server.
  ASSERT_TRUE(Eventually([&] {
    // A set, because an informer may ask again after a failure: three requests for one kind must
    // not pass for three kinds.
    std::set<std::string> asked;
    for (const auto& r : server.Requests())
      for (const char* plural : {"/workspaces", "/pravixroleses", "/membersroleses"})
        if (r.Path.ends_with(plural)) asked.insert(plural);
    return asked.size() == 3;
  }));
  sdk->Stop();
  u::Err err = started.get();
  ASSERT_NE(err, nullptr);
  const std::string text = err->Error();
  // With a start position of 0, `rfind` can match only at the beginning, so this tests the prefix.
  // The names are then searched for one by one, which leaves their order open.
  EXPECT_EQ(text.rfind("3 informers not started yet: [", 0), 0u) << text;
  for (const char* name : {"*v1alpha1.Workspace", "*v1alpha1.PravixRoles", "*v1alpha1.MembersRoles"})
    EXPECT_NE(text.find(name), std::string::npos) << text;
}

}  // namespace

namespace {

// Lists of the three kinds that the server has been asked for.
int ListsAsked(const fake::FakeApiServer& server) {
  // A repeated list counts again, so a retry shows up in the number.
  int n = 0;
  for (const auto& r : server.Requests())
    if (r.Param("watch").empty()) ++n;
  return n;
}

}  // namespace

TEST(KubeSource, StartsOnceAnApiServerThatAcceptedAndStayedSilentAnswers) {
  fake::FakeApiServer server;
  Register(server);
  server.Add("membersroleses", Members({{{"memberType", "user"}, {"memberName", "root"}, {"roles", {"Admin"}}}}));
  // The port accepts, and the first lists are never answered.
  server.SetSilent(true);
  oskel::kube::ConnectionBounds bounds;
  // Keeps the limit on a held list short, so that the cut and the retry fit well inside the 20
  // seconds allowed below.
  bounds.Stall = std::chrono::milliseconds(300);
  auto sdk = Make(server, bounds, {w::WithStartWaitCap(std::chrono::milliseconds(100))});
  auto started = std::async(std::launch::async, [&] { return sdk->Start(); });
  // One held list for each kind means that no cache can have filled when the call below is made.
  ASSERT_TRUE(Eventually([&] { return server.HeldRequests() == 3; })) << "waiting for the three lists to be held";
  // Meanwhile an authorised call is refused, after its short wait.
  EXPECT_EQ(sdk->ListGlobalRolesForCurrentUser(CallAs("root")).second, u::ClientNotStartedErr);
  // The server answers again: the held lists are cut at their time limit and
  // asked again after the back-off, and the SDK starts.
  server.SetSilent(false);
  // The future's destructor waits for `Start` to return, so leaving through a failed assertion
  // without `Stop` would hang the test.
  const bool ended = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) sdk->Stop();  // so that a failure ends the wait too
  ASSERT_TRUE(ended) << "waiting for the SDK to start once the server answers";
  EXPECT_EQ(started.get(), nullptr);
  // The first three lists were held, so a count above three shows that at least one was asked
  // again.
  EXPECT_GT(ListsAsked(server), 3);
  auto [roles, err] = sdk->ListGlobalRolesForCurrentUser(CallAs("root"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(roles, (std::vector<std::string>{"Admin"}));
  sdk->Stop();
}
