/*
 * Checks shared informers and the listers that read their caches against a fake API server. A
 * factory hands out one informer per type, Start runs those requested so far, and WaitForCacheSync
 * reports which have filled their store. The tests then change the server, break its watches or
 * expire its history, and wait until the cache holds the same names and resource versions again.
 * One last test reads a hand-filled store with no informer at all.
 */
#include "pravix-api/crd/client/informers/externalversions/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "pravix-api/crd/test/fixture.h"

using namespace crdtest;
namespace api = oskel::pravix::v1alpha1;
namespace inf = oskel::pravix::informers;

namespace {

// Pairs each name with its resourceVersion, so comparing this set with CacheState also catches an
// object whose name is cached at an old revision. The namespace is left out, which suits the
// cluster-scoped workspaces compared here.
std::set<std::pair<std::string, std::string>> ServerState(const fake::FakeApiServer& s, const std::string& plural) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& o : s.Objects(plural))
    out.insert({o["metadata"]["name"].get<std::string>(), o["metadata"]["resourceVersion"].get<std::string>()});
  return out;
}

// The lister's side of the comparison, in the same form as ServerState. The item type is fixed to
// Workspace, so only a workspace lister fits. Errors convert to true when set, hence EXPECT_FALSE
// for success.
template <class L>
std::set<std::pair<std::string, std::string>> CacheState(const L& lister) {
  std::set<std::pair<std::string, std::string>> out;
  std::vector<std::shared_ptr<const api::Workspace>> items;
  EXPECT_FALSE(lister.List(kube::Selector::Everything(), &items));
  for (const auto& w : items) out.insert({w->ObjectMeta.Name, w->ObjectMeta.ResourceVersion});
  return out;
}

}  // namespace

TEST_F(PravixServer, OneInformerPerKindAndGenericLookup) {
  auto factory = inf::NewSharedInformerFactory(clientset, std::chrono::seconds(0));
  auto a = factory->Pravix().V1alpha1().Workspaces().Informer();
  auto b = factory->Pravix().V1alpha1().Workspaces().Informer();
  // Another namespace and a label filter still lead to the informer the factory already holds for
  // the type. Informers are shared by type, not by options, so these options do not produce a
  // second cache.
  inf::Version other(factory.get(), "elsewhere", [](kube::ListOptions* o) { o->LabelSelector = "x=y"; });
  EXPECT_EQ(a, b);
  EXPECT_EQ(other.Workspaces().Informer(), a);
  std::shared_ptr<inf::GenericInformer> g;
  ASSERT_FALSE(factory->ForResource({"pravix.io", "v1alpha1", "workspaces"}, &g));
  EXPECT_EQ(g->Informer(), a);
  ASSERT_FALSE(factory->ForResource({"pravix.io", "v1alpha1", "pravixroleses"}, &g));
  EXPECT_EQ(g->Resource().Resource, "pravixroleses");
  EXPECT_EQ(g->Informer(), factory->Pravix().V1alpha1().PravixRoleses().Informer());
  EXPECT_EQ(g->Informer()->GetIndexer()->IndexNames(), std::vector<std::string>{"namespace"});
  // Each entry departs from the registered resource in one respect: the kind instead of the
  // plural, the singular in lower case, another version, another group. The lookup must match all
  // three parts exactly.
  for (kube::GroupVersionResource r : {kube::GroupVersionResource{"pravix.io", "v1alpha1", "PravixRoles"},
                                       kube::GroupVersionResource{"pravix.io", "v1alpha1", "pravixroles"},
                                       kube::GroupVersionResource{"pravix.io", "v1", "pravixroleses"},
                                       kube::GroupVersionResource{"other.io", "v1alpha1", "pravixroleses"}}) {
    auto err = factory->ForResource(r, &g);
    EXPECT_EQ(err.Message(), "no informer found for " + r.Group + "/" + r.Version + ", Resource=" + r.Resource);
  }
  kube::StopChannel stop;
  EXPECT_TRUE(factory->WaitForCacheSync(stop).empty());  // nothing started yet
}

TEST_F(PravixServer, ListersBeforeAndAfterSyncAndNotFound) {
  // Both objects are named "b" and differ only by namespace, so a store keyed by name alone would
  // keep one of them and the count of two below would fail.
  server.Add("pravixroleses", Obj("PravixRoles", "a", "b"));
  auto c = Obj("PravixRoles", "c", "b");
  c["metadata"]["labels"] = {{"tier", "x"}};
  server.Add("pravixroleses", c);
  auto factory = inf::NewSharedInformerFactory(clientset, std::chrono::seconds(0));
  // Asking for the lister also creates the informer in the factory. It has to happen before Start,
  // which runs only the informers that exist by then.
  auto lister = factory->Pravix().V1alpha1().PravixRoleses().Lister();
  std::vector<std::shared_ptr<const api::PravixRoles>> items;
  // Reading before the cache has synced is not an error; it just finds nothing. Code that needs
  // complete data must wait for the sync first.
  ASSERT_FALSE(lister.List(kube::Selector::Everything(), &items));
  EXPECT_TRUE(items.empty());
  kube::StopChannel stop;
  factory->Start(stop);
  factory->Start(stop);  // runs each informer once
  auto synced = factory->WaitForCacheSync(stop);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced.begin()->second);

  ASSERT_FALSE(lister.List(kube::Selector::Everything(), &items));
  EXPECT_EQ(items.size(), 2u);
  kube::Selector sel;
  ASSERT_FALSE(kube::Selector::Parse("tier=x", &sel));
  // List replaces what items held: two entries from the call above become the single match for
  // tier=x, not three.
  ASSERT_FALSE(lister.List(sel, &items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->ObjectMeta.Namespace, "c");
  ASSERT_FALSE(kube::Selector::Parse("tier=none", &sel));
  ASSERT_FALSE(lister.List(sel, &items));
  EXPECT_TRUE(items.empty());
  // An empty namespace means every namespace here, so both objects come back.
  ASSERT_FALSE(lister.ByNamespace("").List(kube::Selector::Everything(), &items));
  EXPECT_EQ(items.size(), 2u);

  std::shared_ptr<const api::PravixRoles> got;
  ASSERT_FALSE(lister.ByNamespace("a").Get("b", &got));
  EXPECT_EQ(got->ObjectMeta.Namespace, "a");
  auto err = lister.ByNamespace("d").Get("b", &got);
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_EQ(err.Message(), "pravixroles.pravix.io \"b\" not found");

  // This creates a workspace informer that is never started, so the lookup meets an empty cache.
  // The 404 status is built on the client side, and it names the resource "workspace", while the
  // PravixRoles lister above uses the plural "pravixroleses".
  auto wl = factory->Pravix().V1alpha1().Workspaces().Lister();
  std::shared_ptr<const api::Workspace> w;
  err = wl.Get("7", &w);
  ASSERT_TRUE(err.StatusValue());
  EXPECT_EQ(err.Code(), 404);
  EXPECT_EQ(err.Reason(), "NotFound");
  EXPECT_EQ(err.StatusValue()->Details->Group, "pravix.io");
  EXPECT_EQ(err.StatusValue()->Details->Kind, "workspace");
  EXPECT_EQ(err.StatusValue()->Details->Name, "7");
  EXPECT_EQ(err.Message(), "workspace.pravix.io \"7\" not found");
  // Made after Start: not running, not awaited.
  EXPECT_EQ(factory->WaitForCacheSync(stop).size(), 1u);
  stop.Close();
}

TEST_F(PravixServer, WaitForCacheSyncEndsWithStop) {
  // With this many failures queued, the MembersRoles list cannot succeed during the test, so its
  // informer never syncs and only the stop can end the wait.
  server.FailNext("GET", "/membersroleses", 1000000, 500, "InternalError", "down");
  auto factory = inf::NewSharedInformerFactory(clientset, std::chrono::seconds(0));
  factory->Pravix().V1alpha1().MembersRoleses().Informer();
  factory->Pravix().V1alpha1().Workspaces().Informer();
  kube::StopChannel stop;
  factory->Start(stop);
  // The stop is closed only once workspaces have synced, which fixes the outcome: true for
  // Workspace, false for MembersRoles. Closing earlier could make both false.
  std::thread closer([&] {
    // EXPECT and not ASSERT, because ASSERT would return from the lambda on failure and skip
    // Close, leaving WaitForCacheSync and the join below waiting.
    EXPECT_TRUE(Eventually([&] { return factory->Pravix().V1alpha1().Workspaces().Informer()->HasSynced(); }));
    stop.Close();
  });
  auto res = factory->WaitForCacheSync(stop);
  closer.join();
  EXPECT_TRUE(res.at(typeid(api::Workspace)));
  EXPECT_FALSE(res.at(typeid(api::MembersRoles)));
}

TEST_F(PravixServer, CacheFollowsServerThroughDropsGoneAndMissedDeletes) {
  for (auto n : {"1", "2", "3"}) server.Add("workspaces", Obj("Workspace", "", n));
  auto factory = inf::NewSharedInformerFactory(clientset, std::chrono::seconds(0));
  auto handle = factory->Pravix().V1alpha1().Workspaces();
  // Guards deleted, which the delete handler fills on another thread while the test reads it; adds
  // is atomic for the same reason.
  std::mutex mu;
  std::set<std::string> deleted;
  std::atomic<int> adds{0};
  // Short delays, set before Start, let the retries provoked below finish while Eventually is
  // still polling.
  handle.Informer()->SetBackoff({std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  handle.Informer()->AddEventHandler({[&](const kube::ObjectPtr&, bool) { ++adds; }, nullptr,
                                       [&](const kube::ObjectPtr& o) {
                                         std::lock_guard<std::mutex> l(mu);
                                         deleted.insert(kube::NameOf(*o));
                                       }});
  auto lister = handle.Lister();
  kube::StopChannel stop;
  factory->Start(stop);
  ASSERT_TRUE(factory->WaitForCacheSync(stop).at(typeid(api::Workspace)));
  EXPECT_EQ(CacheState(lister), ServerState(server, "workspaces"));

  // Changes over the watch.
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() == 1; }));
  auto w1 = Obj("Workspace", "", "1");
  w1["spec"]["alias"] = "one";
  // A watch is known to be open by now, so these changes come as events and not in the first list.
  // The Modify keeps the name "1", so it shows in the comparison only through a new
  // resourceVersion.
  server.Modify("workspaces", w1);
  server.Add("workspaces", Obj("Workspace", "", "4"));
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));

  // A dropped connection, then a clean end: the informer watches again and catches up.
  server.DropWatches();
  server.Add("workspaces", Obj("Workspace", "", "5"));
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));
  // Taken before the watches end: OpenWatches() == 1 could still be counting the old watch, but a
  // higher start count proves that a new one was opened.
  int started = server.WatchesStarted();
  server.EndWatches();
  ASSERT_TRUE(Eventually([&] { return server.WatchesStarted() > started && server.OpenWatches() == 1; }));
  // Deleted while a watch is open, so this removal reaches the informer as an event, unlike those
  // of "2" and "3" below.
  server.Delete("workspaces", "", "5");
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));

  // Disconnected: watches fail, objects are deleted, history expires; the
  // informer gets 410 Gone, lists again and forgets the deleted objects.
  server.FailNext("GET", "?watch=true", 2, 503, "ServiceUnavailable", "busy");
  // The two 503 answers are queued before the drop, so the first reconnects fail while the objects
  // change and the history expires.
  server.DropWatches();
  server.Delete("workspaces", "", "2");
  server.Delete("workspaces", "", "3");
  server.Add("workspaces", Obj("Workspace", "", "6"));
  server.ExpireHistory(true);
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));
  // Handlers run on the listener's own thread, after the store has changed.
  EXPECT_TRUE(Eventually([&] {
    // No watch delivered the removal of "2" and "3", so their delete callbacks must come from the
    // new list lacking objects that the store still had.
    std::lock_guard<std::mutex> l(mu);
    return deleted.count("2") && deleted.count("3") && deleted.count("5");
  }));

  // 410 as the watch request's answer, with a deletion in between.
  server.DropWatches();
  server.Delete("workspaces", "", "6");
  server.ExpireHistory(false);
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));
  // An error event that is not 410 makes the informer back off and watch again.
  server.SendWatchError(500, "InternalError", "etcd hiccup");
  server.Add("workspaces", Obj("Workspace", "", "7"));
  ASSERT_TRUE(Eventually([&] { return CacheState(lister) == ServerState(server, "workspaces"); }));
  stop.Close();
  // Only the three initial objects are counted on. Handlers run behind the store, so callbacks for
  // the later additions may not have happened yet when this line is reached.
  EXPECT_GE(adds.load(), 3);
}

TEST(Listers, NamespaceListerWalksTheStoreWithoutTheIndex) {
  auto store = std::make_shared<kube::Indexer>();  // no "namespace" index
  // Two of the three objects are in "a", so the namespace listing must return two even though it
  // has to filter the whole store itself.
  for (auto [ns, name] : {std::pair{"a", "x"}, std::pair{"b", "y"}, std::pair{"a", "z"}}) {
    auto r = std::make_shared<api::PravixRoles>();
    r->ObjectMeta.Namespace = ns;
    r->ObjectMeta.Name = name;
    store->Add(r);
  }
  auto lister = oskel::pravix::listers::v1alpha1::NewPravixRolesLister(store);
  std::vector<std::shared_ptr<const api::PravixRoles>> items;
  ASSERT_FALSE(lister.ByNamespace("a").List(kube::Selector::Everything(), &items));
  EXPECT_EQ(items.size(), 2u);
  std::shared_ptr<const api::PravixRoles> got;
  EXPECT_FALSE(lister.ByNamespace("b").Get("y", &got));
  // "x" does exist, but in namespace "a"; looking it up in "b" must not fall back to a match by
  // name alone.
  EXPECT_TRUE(kube::IsNotFound(lister.ByNamespace("b").Get("x", &got)));
}
