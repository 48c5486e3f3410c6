// REST, watch, rate limiting, store and informer of the client, against the fake API server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/fakes/kube/fake_apiserver.h"
#include "platform/kube/oskel_kube/informer.h"
#include "platform/kube/oskel_kube/rest.h"
#include "test/support/eventually.h"

namespace kube = oskel::kube;
namespace fake = oskel::fakes::kube;
using kube::Json;
using oskel::testing::Eventually;

namespace {

// A small kind of its own: the client layer knows no kinds.
struct Widget : kube::ObjectBase<Widget> {
  static constexpr const char* kTypeName = "*test.Widget";
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  std::string Color;
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.TypeMeta.APIVersion, kube::kOmitEmpty);
    v("kind", s.TypeMeta.Kind, kube::kOmitEmpty);
    v("metadata", s.ObjectMeta);
    v("color", s.Color, kube::kOmitEmpty);
  }
};
// Only metadata and items are listed as JSON fields, so a list's own TypeMeta is neither written
// nor read.
struct WidgetList : kube::ListBase<WidgetList, Widget> {
  static constexpr const char* kTypeName = "*test.WidgetList";
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Widget> Items;
  OSKEL_KUBE_FIELDS {
    v("metadata", s.ListMeta);
    v("items", s.Items);
  }
};

// The color key is left out when no color is given, matching the kOmitEmpty on Widget's own field.
Json W(const std::string& ns, const std::string& name, const std::string& color = "") {
  Json j{{"apiVersion", "test.io/v1"}, {"kind", "Widget"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  if (!color.empty()) j["color"] = color;
  return j;
}

// gtest builds a new fixture for each test, so every test starts with its own server and an empty
// request log; the checks on reqs[0] and on an empty log count on that. The client is declared
// after the server and so is released before it.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddResource("test.io", "v1", "widgets", "Widget", true);
    kube::Config c;
    c.Host = server.URL();
    c.APIPath = "/apis";
    c.GroupVersion_ = kube::GroupVersion{"test.io", "v1"};
    c.QPS = -1;  // no limiter
    std::shared_ptr<kube::HTTPClient> http;
    // An error object reads true when it holds an error, hence ASSERT_FALSE for success. A failure
    // here is fatal and gtest then skips the test body, so tests can use rest without checking it.
    ASSERT_FALSE(kube::HTTPClient::New(c, &http));
    ASSERT_FALSE(kube::RESTClient::ForConfigAndClient(c, http, &rest));
  }
  // Builds the list and watch calls an informer runs on. Both closures hold the fixture pointer,
  // so the informer has to stop before the test ends; ns is copied because they outlive this call.
  kube::ListWatch Source(const std::string& ns) {
    kube::ListWatch lw;
    lw.List = [this, ns](const kube::ListOptions& o, std::shared_ptr<kube::Object>* out) {
      auto l = std::make_shared<WidgetList>();
      auto err = rest->Get().Namespace(ns).Resource("widgets").Params(o.ToQuery()).Do(kube::Context::Background()).Into(*l);
      *out = l;
      return err;
    };
    lw.Watch = [this, ns](const kube::ListOptions& o, std::unique_ptr<kube::WatchInterface>* out) {
      // The options arrive const, so a copy is changed. Setting Watch there keeps the caller's
      // other options, which go into the query with it.
      kube::ListOptions c = o;
      c.Watch = true;
      // The factory supplies the Widget that an event's object is decoded into, which is why tests
      // may cast an event's Object_ back to Widget.
      return rest->Get().Namespace(ns).Resource("widgets").Params(c.ToQuery()).Watch(
          kube::Context::Background(), [] { return std::make_shared<Widget>(); }, out);
    };
    return lw;
  }
  fake::FakeApiServer server;
  std::shared_ptr<kube::RESTClient> rest;
};

}  // namespace

TEST_F(Client, VerbsWithJsonBodiesAndStatusErrors) {
  Widget w;
  w.ObjectMeta.Name = "a";
  w.Color = "red";
  Widget created;
  ASSERT_FALSE(rest->Post().Namespace("ns").Resource("widgets").Body(w).Do(kube::Context::Background()).Into(created));
  EXPECT_EQ(created.Color, "red");
  EXPECT_FALSE(created.ObjectMeta.ResourceVersion.empty());
  // A result has the opposite sense to an error: true means success. Into returns an error, so the
  // Post above is checked with ASSERT_FALSE and this Get with EXPECT_TRUE.
  EXPECT_TRUE(rest->Get().Namespace("ns").Resource("widgets").Name("a").Do(kube::Context::Background()));
  // The same object is posted a second time, so the name "a" is already taken in "ns" and the
  // server answers 409.
  auto res = rest->Post().Namespace("ns").Resource("widgets").Body(w).Do(kube::Context::Background());
  EXPECT_FALSE(res);  // a result reads true only on success
  EXPECT_TRUE(kube::IsAlreadyExists(res.Err()));
  EXPECT_EQ(res.Err().Code(), 409);
  res = rest->Get().Namespace("ns").Resource("widgets").Name("zz").Do(kube::Context::Background());
  EXPECT_TRUE(kube::IsNotFound(res.Err()));

  // An answer without a Status body still carries the code.
  server.FailNext("GET", "/widgets", 1, 503, "", "");
  // Without the queued failure this list would succeed, since widget "a" exists.
  res = rest->Get().Namespace("ns").Resource("widgets").Do(kube::Context::Background());
  EXPECT_EQ(res.Err().Code(), 503);

  // The log keeps the order of arrival, so entry 0 is the first Post, the one whose body carries
  // "red".
  auto reqs = server.Requests();
  EXPECT_EQ(reqs[0].Path, "/apis/test.io/v1/namespaces/ns/widgets");
  EXPECT_EQ(reqs[0].ContentType, "application/json");
  EXPECT_EQ(Json::parse(reqs[0].Body)["color"], "red");
}

TEST_F(Client, ContextEndsACall) {
  auto ctx = kube::Context::Background().WithCancel();
  // Cancelling before the call leaves no race with the server: the error has to come from the
  // context check, and the empty log shows that nothing was sent.
  ctx.Cancel();
  auto res = rest->Get().Namespace("ns").Resource("widgets").Do(ctx);
  EXPECT_EQ(res.Err().Message(), "context canceled");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Client, PathSegmentsAreChecked) {
  // Each bad segment is reported by Do, with no request sent. An explicitly empty name is an
  // error, whereas leaving out Name() asks for the collection. A percent sign is refused because
  // "%2f" could be decoded to a slash further on.
  struct Case {
    std::string ns, name;
    std::string want;
  } cases[] = {{"ns", "", "resource name may not be empty"},
               {"ns", ".", "invalid resource name \".\": [may not be '.']"},
               {"ns", "a%2f", "invalid resource name \"a%2f\": [may not contain '%']"},
               {"a/b", "x", "invalid namespace \"a/b\": [may not contain '/']"}};
  for (const auto& c : cases) {
    auto res = rest->Get().Namespace(c.ns).Resource("widgets").Name(c.name).Do(kube::Context::Background());
    EXPECT_EQ(res.Err().Message(), c.want);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(RateLimiter, BurstThenRefill) {
  // A rate of 1000 per second with a burst of 3 gives three tokens at once and then one per
  // millisecond. The fourth TryAccept finds none, while Wait blocks briefly until the next one is
  // due.
  kube::TokenBucketRateLimiter lim(1000, 3);
  EXPECT_TRUE(lim.TryAccept());
  EXPECT_TRUE(lim.TryAccept());
  EXPECT_TRUE(lim.TryAccept());
  EXPECT_FALSE(lim.TryAccept());
  EXPECT_FALSE(lim.Wait(kube::Context::Background()));
  // At 0.001 tokens per second the next token is about 1000 seconds away once the first is spent.
  // That is far past the 10 ms deadline, so Wait reports an error.
  kube::TokenBucketRateLimiter slow(0.001, 1);
  EXPECT_TRUE(slow.TryAccept());
  auto err = slow.Wait(kube::Context::Background().WithTimeout(std::chrono::milliseconds(10)));
  EXPECT_EQ(err.Message(), "rate: Wait(n=1) would exceed context deadline");
}

TEST_F(Client, WatchStreamDeliversEventsBookmarksAndErrors) {
  server.Add("widgets", W("ns", "a"));
  // Taken after the Add, so the watch starts behind the creation of "a" and its first event is
  // Modified, not Added.
  std::string rv = server.CurrentResourceVersion();
  std::unique_ptr<kube::WatchInterface> w;
  ASSERT_FALSE(rest->Get().Namespace("ns").Resource("widgets").Param("watch", "true").Param("resourceVersion", rv)
                   .Watch(kube::Context::Background(), [] { return std::make_shared<Widget>(); }, &w));
  server.Modify("widgets", W("ns", "a", "blue"));
  server.Delete("widgets", "ns", "a");
  // Changes are replayed from the resource version; bookmarks and errors go
  // only to watches the server already serves.
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() >= 1; }));
  server.SendBookmark("widgets");
  server.SendWatchError(500, "InternalError", "boom");
  std::vector<kube::Event> got;
  kube::Event ev;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Next may time out without an event, which leaves ev with no object, and such rounds are
  // skipped. Error events are let through since they carry ErrorStatus instead of an object.
  // Resetting ev after each push keeps a later timeout from adding the same event again.
  while (got.size() < 4 && std::chrono::steady_clock::now() < giveUp &&
         w->Next(&ev, std::chrono::seconds(1)) != kube::NextResult::Closed)
    if (!ev.Object_ && ev.Type != kube::EventType::Error) continue;
    else got.push_back(ev), ev = {};
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, kube::EventType::Modified);
  EXPECT_EQ(std::static_pointer_cast<Widget>(got[0].Object_)->Color, "blue");
  EXPECT_EQ(got[1].Type, kube::EventType::Deleted);
  EXPECT_EQ(got[2].Type, kube::EventType::Bookmark);
  // Nothing is written after the Delete, so the server's version is still the one the bookmark was
  // sent with.
  EXPECT_EQ(kube::ResourceVersionOf(*got[2].Object_), server.CurrentResourceVersion());
  EXPECT_EQ(got[3].Type, kube::EventType::Error);
  EXPECT_EQ(got[3].ErrorStatus.Message, "boom");
  server.EndWatches();
  // Drains the stream until it reports Closed, before w is reused for the next watch.
  while (w->Next(&ev, std::chrono::seconds(1)) != kube::NextResult::Closed) {
  }
  // An expired resource version answered as 410 fails the watch call itself.
  server.ExpireHistory(false);
  auto err = rest->Get().Namespace("ns").Resource("widgets").Param("watch", "true").Param("resourceVersion", "1")
                 .Watch(kube::Context::Background(), [] { return std::make_shared<Widget>(); }, &w);
  EXPECT_TRUE(kube::IsGone(err));
}

TEST(Store, NamespaceIndexAndReplace) {
  kube::Indexer idx({{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // Keys are built from these two fields: "a/x" with a namespace, the bare name "y" without one.
  // The two objects named x therefore don't collide.
  auto mk = [](std::string ns, std::string name) {
    auto w = std::make_shared<Widget>();
    w->ObjectMeta.Namespace = ns;
    w->ObjectMeta.Name = name;
    return w;
  };
  idx.Add(mk("a", "x"));
  idx.Add(mk("b", "x"));
  idx.Add(mk("", "y"));
  EXPECT_NE(idx.GetByKey("a/x"), nullptr);
  EXPECT_NE(idx.GetByKey("y"), nullptr);
  std::vector<kube::ObjectPtr> out;
  ASSERT_FALSE(idx.ByIndex("namespace", "a", &out));
  EXPECT_EQ(out.size(), 1u);
  // The size is 1 again although out already held a result, so ByIndex replaces the vector's
  // contents.
  ASSERT_FALSE(idx.ByIndex("namespace", "", &out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(idx.ByIndex("nope", "a", &out).Message(), "Index with name nope does not exist");
  idx.Replace({mk("c", "z")});
  EXPECT_EQ(idx.ListKeys(), std::vector<std::string>{"c/z"});
  // Replace also cleared the index entries of the dropped objects. A value with no objects gives
  // an empty result without an error, unlike an unknown index name.
  ASSERT_FALSE(idx.ByIndex("namespace", "a", &out));
  EXPECT_TRUE(out.empty());
  // The object passed is a new one with the same key, so deletion goes by key and not by pointer.
  idx.Delete(*mk("c", "z"));
  EXPECT_TRUE(idx.List().empty());
}

TEST_F(Client, InformerHandlersResyncAndLateHandler) {
  server.Add("widgets", W("ns", "a"));
  kube::SharedIndexInformer inf(Source("ns"), std::make_shared<Widget>(), std::chrono::milliseconds(100),
                                {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // Atomic because the handlers run outside the test's thread, which polls these counters.
  std::atomic<int> adds{0}, updates{0}, resyncs{0}, deletes{0}, lateAdds{0};
  // Adds from the initial list count 1 and later ones 100, so one number tells them apart: 1 after
  // the sync, 101 once "b" is added.
  inf.AddEventHandler({[&](const kube::ObjectPtr&, bool initial) { adds += initial ? 1 : 100; },
                       [&](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
                         // A resync delivers the stored object again as an update, recognisable by
                         // its unchanged resource version.
                         if (kube::ResourceVersionOf(*o) == kube::ResourceVersionOf(*n)) ++resyncs;
                         else ++updates;
                       },
                       [&](const kube::ObjectPtr&) { ++deletes; }});
  kube::StopChannel stop;
  // Run blocks until stop is closed, so it needs a thread of its own.
  std::thread run([&] { inf.Run(stop); });
  ASSERT_TRUE(kube::WaitForCacheSync(stop, {[&] { return inf.HasSynced(); }}));
  ASSERT_TRUE(Eventually([&] { return adds == 1 && resyncs >= 2; }));
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() == 1; }));
  server.Modify("widgets", W("ns", "a", "green"));
  server.Add("widgets", W("ns", "b"));
  server.Delete("widgets", "ns", "a");
  ASSERT_TRUE(Eventually([&] { return updates == 1 && adds == 101 && deletes == 1; }));
  // By now the store holds only "b", so a handler added late gets exactly one add. Its null update
  // and delete callbacks are allowed even though resyncs go on.
  inf.AddEventHandler({[&](const kube::ObjectPtr&, bool) { ++lateAdds; }, nullptr, nullptr});
  ASSERT_TRUE(Eventually([&] { return lateAdds == 1; }));
  EXPECT_TRUE(stop.Close());
  EXPECT_FALSE(stop.Close());  // closes once
  // The join comes after closing stop, or it would wait forever, and before the informer and the
  // counters its handlers refer to go out of scope.
  run.join();
}

TEST(Until, RunsAgainAfterEachEndUntilStop) {
  kube::StopChannel stop;
  std::atomic<int> runs{0};
  std::thread t([&] {
    kube::Until([&] {
      // The third run closes stop from inside the function, and Until sees that before starting a
      // fourth. The join above the check makes the count final.
      if (++runs == 3) stop.Close();
    }, std::chrono::milliseconds(1), stop);
  });
  t.join();
  EXPECT_EQ(runs.load(), 3);
  kube::Until([&] { ++runs; }, std::chrono::seconds(1), stop);  // already closed: never runs
  EXPECT_EQ(runs.load(), 3);
}
