/*
 * Checks the typed clientset against a test server that records requests: the paths, parameters
 * and bodies that calls produce, and how errors come back. Server tests make their client calls
 * and then read server.Requests(), whose entries follow call order, so an added call shifts the
 * indexes after it. Calls return a kube::Error that is true on failure, hence ASSERT_FALSE for
 * success. The last tests cover building a Clientset from a Config, which kinds have UpdateStatus,
 * and duration text.
 */
#include "pravix-api/crd/client/clientset/versioned/clientset.h"

#include <gtest/gtest.h>

#include "pravix-api/crd/test/fixture.h"

using namespace crdtest;
namespace api = oskel::pravix::v1alpha1;
using oskel::pravix::versioned::Clientset;

namespace {
kube::Context bg() { return kube::Context::Background(); }
}

TEST_F(PravixServer, PathsOfNamespacedAndClusterWideKinds) {
  // One object in each of two namespaces, so the list over "" must find 2 and the list over
  // "team-a" just 1.
  server.Add("pravixroleses", Obj("PravixRoles", "team-a", "r1"));
  server.Add("pravixroleses", Obj("PravixRoles", "team-b", "r2"));
  std::shared_ptr<api::PravixRolesList> all, one;
  ASSERT_FALSE(clientset->PravixV1alpha1().PravixRoleses("").List(bg(), {}, &all));
  ASSERT_FALSE(clientset->PravixV1alpha1().PravixRoleses("team-a").List(bg(), {}, &one));
  EXPECT_EQ(all->Items.size(), 2u);
  ASSERT_EQ(one->Items.size(), 1u);
  EXPECT_EQ(one->Items[0].ObjectMeta.Name, "r1");

  server.Add("workspaces", Obj("Workspace", "", "42"));
  std::shared_ptr<api::Workspace> ws;
  kube::GetOptions go;
  go.ResourceVersion = "5";
  ASSERT_FALSE(clientset->PravixV1alpha1().Workspaces().Get(bg(), "42", go, &ws));
  EXPECT_EQ(ws->ObjectMeta.Name, "42");
  std::shared_ptr<api::MembersRolesList> mr;
  ASSERT_FALSE(clientset->PravixV1alpha1().MembersRoleses().List(bg(), {}, &mr));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Path, "/apis/pravix.io/v1alpha1/pravixroleses");
  EXPECT_EQ(reqs[1].Path, "/apis/pravix.io/v1alpha1/namespaces/team-a/pravixroleses");
  EXPECT_EQ(reqs[2].Method, "GET");
  EXPECT_EQ(reqs[2].Path, "/apis/pravix.io/v1alpha1/workspaces/42");
  EXPECT_EQ(reqs[2].Param("resourceVersion"), "5");
  EXPECT_EQ(reqs[3].Path, "/apis/pravix.io/v1alpha1/membersroleses");
  EXPECT_FALSE(reqs[0].UserAgent.empty());
}

TEST_F(PravixServer, UpdateUsesClientNamespaceAndStatusSubresource) {
  server.Add("pravixroleses", Obj("PravixRoles", "a", "r"));
  api::PravixRoles rec;
  rec.ObjectMeta.Name = "r";
  // The record says b while the client is bound to a; the path must follow the client, giving
  // namespaces/a.
  rec.ObjectMeta.Namespace = "b";
  std::shared_ptr<api::PravixRoles> out;
  ASSERT_FALSE(clientset->PravixV1alpha1().PravixRoleses("a").Update(bg(), rec, {}, &out));

  server.Add("workspaces", Obj("Workspace", "", "1"));
  api::Workspace ws;
  ws.ObjectMeta.Name = "1";
  ws.Status.Authz = std::vector<api::WorkspaceMemberRoles>{{}};
  std::shared_ptr<api::Workspace> wout;
  ASSERT_FALSE(clientset->PravixV1alpha1().Workspaces().UpdateStatus(bg(), ws, {}, &wout));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Path, "/apis/pravix.io/v1alpha1/namespaces/a/pravixroleses/r");
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(reqs[1].Path, "/apis/pravix.io/v1alpha1/workspaces/1/status");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(kube::Json::parse(reqs[1].Body), ws.ToJSON());
}

TEST_F(PravixServer, ListTimeoutAndWatchFlag) {
  kube::ListOptions opts;
  // One setting shows up twice in the request, as timeoutSeconds=30 and timeout=30s. Left unset,
  // as in the second List, timeout is absent.
  opts.TimeoutSeconds = 30;
  std::shared_ptr<api::WorkspaceList> l;
  ASSERT_FALSE(clientset->PravixV1alpha1().Workspaces().List(bg(), opts, &l));
  ASSERT_FALSE(clientset->PravixV1alpha1().Workspaces().List(bg(), {}, &l));
  kube::ListOptions wopts;
  std::unique_ptr<kube::WatchInterface> w;
  ASSERT_FALSE(clientset->PravixV1alpha1().Workspaces().Watch(bg(), wopts, &w));
  // The flag must not leak into the caller's options: they stay false while the request carries
  // watch=true.
  EXPECT_FALSE(wopts.Watch);
  w->Stop();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Param("timeoutSeconds"), "30");
  EXPECT_EQ(reqs[0].Param("timeout"), "30s");
  EXPECT_FALSE(reqs[1].HasQuery("timeout"));
  EXPECT_EQ(reqs[2].Param("watch"), "true");
}

// A failed Get still sets out to a blank record, so a non-null pointer is no sign of success;
// callers have to test the error.
TEST_F(PravixServer, NotFoundKeepsStatusAndPresentRecord) {
  std::shared_ptr<api::PravixRoles> out;
  auto err = clientset->PravixV1alpha1().PravixRoleses("x").Get(bg(), "missing", {}, &out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_EQ(err.Code(), 404);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ObjectMeta.Name, "");
}

// Names and namespaces become path segments, so the client has to refuse bad ones itself.
TEST_F(PravixServer, InvalidNamesFailBeforeSending) {
  std::shared_ptr<api::Workspace> ws;
  auto err = clientset->PravixV1alpha1().Workspaces().Get(bg(), "", {}, &ws);
  EXPECT_EQ(err.Message(), "resource name may not be empty");
  err = clientset->PravixV1alpha1().Workspaces().Delete(bg(), "", {});
  EXPECT_EQ(err.Message(), "resource name may not be empty");
  err = clientset->PravixV1alpha1().Workspaces().Get(bg(), "a/b", {}, &ws);
  EXPECT_EQ(err.Message(), "invalid resource name \"a/b\": [may not contain '/']");
  std::shared_ptr<api::PravixRolesList> l;
  err = clientset->PravixV1alpha1().PravixRoleses("..").List(bg(), {}, &l);
  EXPECT_EQ(err.Message(), "invalid namespace \"..\": [may not be '..']");
  std::shared_ptr<api::QuorlentProxy> p;
  // Here the bad part is the subresource, st%at, and not the name n.
  err = clientset->PravixV1alpha1().QuorlentProxies().Patch(bg(), "n", kube::kMergePatchType, "{}", {}, &p, {"st%at"});
  EXPECT_TRUE(err);
  // Shows that the errors above came from the client and not from the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PravixServer, DeleteDeleteCollectionAndPatch) {
  server.Add("quorlentproxies", Obj("QuorlentProxy", "", "p"));
  kube::DeleteOptions dopts;
  dopts.PropagationPolicy = "Foreground";
  std::shared_ptr<api::QuorlentProxy> p;
  const std::string data = R"({"spec":{"quorlent":"q"}})";
  // The trailing list names a subresource, so the same patch goes first to p/status and then to p
  // itself.
  ASSERT_FALSE(clientset->PravixV1alpha1().QuorlentProxies().Patch(bg(), "p", kube::kMergePatchType, data, {}, &p, {"status"}));
  ASSERT_FALSE(clientset->PravixV1alpha1().QuorlentProxies().Patch(bg(), "p", kube::kMergePatchType, data, {}, &p));
  EXPECT_EQ(p->Spec.Quorlent, "q");
  ASSERT_FALSE(clientset->PravixV1alpha1().QuorlentProxies().Delete(bg(), "p", dopts));
  kube::ListOptions lo;
  lo.LabelSelector = "a=b";
  ASSERT_FALSE(clientset->PravixV1alpha1().FolderTrees("ns").DeleteCollection(bg(), dopts, lo));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Path, "/apis/pravix.io/v1alpha1/quorlentproxies/p/status");
  EXPECT_EQ(reqs[0].ContentType, kube::kMergePatchType);
  EXPECT_EQ(reqs[0].Body, data);
  EXPECT_EQ(reqs[1].Path, "/apis/pravix.io/v1alpha1/quorlentproxies/p");
  EXPECT_EQ(reqs[2].Method, "DELETE");
  // Delete options go into the JSON body and leave the query empty. DeleteCollection uses both:
  // delete options in the body, list options in the query.
  EXPECT_TRUE(reqs[2].Query.empty());
  EXPECT_EQ(kube::Json::parse(reqs[2].Body)["propagationPolicy"], "Foreground");
  EXPECT_EQ(reqs[3].Path, "/apis/pravix.io/v1alpha1/namespaces/ns/foldertrees");
  EXPECT_EQ(reqs[3].Param("labelSelector"), "a=b");
  EXPECT_EQ(kube::Json::parse(reqs[3].Body)["kind"], "DeleteOptions");
}

TEST_F(PravixServer, ServerErrorsArriveAsStatusErrors) {
  // Sets up a failure for the List below; its reason, code and message must reach the caller
  // unchanged.
  server.FailNext("GET", "/membersroleses", 1, 403, "Forbidden", "membersroleses is forbidden");
  std::shared_ptr<api::MembersRolesList> l;
  auto err = clientset->PravixV1alpha1().MembersRoleses().List(bg(), {}, &l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Reason(), "Forbidden");
  EXPECT_EQ(err.Code(), 403);
  EXPECT_EQ(err.Message(), "membersroleses is forbidden");
}

TEST(ClientsetConstruction, RateAndBurstRules) {
  kube::Config c;
  c.Host = "http://127.0.0.1:1";
  c.QPS = 10;
  // A rate of 10 with burst 0 and no limiter is refused, and cs stays null.
  c.Burst = 0;
  std::shared_ptr<Clientset> cs;
  auto err = Clientset::NewForConfig(c, &cs);
  EXPECT_EQ(err.Message(),
            "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  EXPECT_EQ(cs, nullptr);

  // With QPS 0 the burst rule does not apply, and the limiter falls back to rate 5 and burst 10
  // although c.Burst is still 0.
  c.QPS = 0;
  ASSERT_FALSE(Clientset::NewForConfig(c, &cs));
  auto* tb = dynamic_cast<kube::TokenBucketRateLimiter*>(cs->PravixV1alpha1().RESTClient()->GetRateLimiter().get());
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->QPS(), 5);
  EXPECT_EQ(tb->Burst(), 10);

  c.QPS = 10;
  c.Burst = 20;
  ASSERT_FALSE(Clientset::NewForConfig(c, &cs));
  auto shared = cs->PravixV1alpha1().RESTClient()->GetRateLimiter();
  // The typed client and discovery share one limiter object, so both draw on the same budget.
  EXPECT_EQ(shared, cs->Discovery()->RESTClient_()->GetRateLimiter());
  EXPECT_EQ(dynamic_cast<kube::TokenBucketRateLimiter*>(shared.get())->Burst(), 20);

  // QPS 10 with Burst 0 failed above, yet passes here because the caller's own limiter is used
  // instead of one built from those values.
  auto mine = std::make_shared<kube::TokenBucketRateLimiter>(1, 1);
  c.RateLimiter_ = mine;
  c.Burst = 0;
  ASSERT_FALSE(Clientset::NewForConfig(c, &cs));
  EXPECT_EQ(cs->PravixV1alpha1().RESTClient()->GetRateLimiter(), mine);
  EXPECT_TRUE(c.UserAgent.empty());  // the caller's record is unchanged
  EXPECT_FALSE(cs->PravixV1alpha1().RESTClient()->UserAgent().empty());

  c.UserAgent = "mine/1";
  ASSERT_FALSE(Clientset::NewForConfig(c, &cs));
  EXPECT_EQ(cs->PravixV1alpha1().RESTClient()->UserAgent(), "mine/1");
  EXPECT_EQ(oskel::pravix::versioned::Discovery(nullptr), nullptr);
}

namespace {
// True when a call of UpdateStatus compiles for T. The concept makes a missing method testable,
// where a plain call would break the build.
template <class T>
concept HasUpdateStatus = requires(const oskel::pravix::versioned::typed::v1alpha1::KindClient<T>& c, const T& o,
                                   std::shared_ptr<T>* out) {
  c.UpdateStatus(kube::Context::Background(), o, kube::UpdateOptions{}, out);
};
static_assert(!HasUpdateStatus<api::PravixPredefinedRole>);
static_assert(!HasUpdateStatus<api::QuorlentNavigator>);
static_assert(!HasUpdateStatus<api::QuorlentVersion>);
static_assert(HasUpdateStatus<api::Workspace>);
static_assert(HasUpdateStatus<api::QuorlentResource>);
}  // namespace

TEST(ClientsetDurations, TimeoutParameterText) {
  EXPECT_EQ(kube::FormatDuration(std::chrono::seconds(30)), "30s");
  // Seconds carry into larger units: 90 is 60 + 30, so 1m30s. Lower units stay once a higher one
  // is present, so 3600 gives 1h0m0s and not 1h.
  EXPECT_EQ(kube::FormatDuration(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(kube::FormatDuration(std::chrono::seconds(3600)), "1h0m0s");
}
