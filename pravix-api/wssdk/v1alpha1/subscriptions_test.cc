// The change subscriptions end to end: objects changed on a fake Kubernetes
// API server reach the subscribers through the SDK client's informers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "test/fakes/kube/fake_apiserver.h"
#include "pravix-api/wssdk/v1alpha1/kube_source.h"
#include "pravix-api/wssdk/v1alpha1/subscriptions.h"
#include "pravix-api/wssdk/v1alpha1/test_records.h"

namespace {

namespace w = oskel::pravix::wssdk;
namespace t = oskel::pravix::wssdk::types;
namespace fake = oskel::fakes::kube;
using fake::Json;
using Strings = std::vector<std::string>;

// Generous: a bound on a wait for something that must happen, not a timing check.
constexpr auto kPatience = std::chrono::seconds(60);

// What one subscriber was called with, as texts, in call order. Shared
// with its handler, which an informer may still hold after a test ends.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  template <typename Record>
  std::function<void(oskel::rpc::CallContext&, const Record&)> Handler() {
    return [self = shared_from_this()](oskel::rpc::CallContext& ctx, const Record& r) {
      std::lock_guard<std::mutex> l(self->mu_);
      // Every call gets a fresh background context.
      if (ctx.server() != nullptr || ctx.HasMetadata()) self->calls_.push_back("context is not a fresh one");
      self->calls_.push_back(w::testing::Text(r));
      self->cv_.notify_all();
    };
  }
  // The calls once there are at least `n` of them.
  Strings WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kPatience, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // The calls once one of them is `call`.
  Strings WaitForCall(const std::string& call) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kPatience, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Strings calls_;
};

std::shared_ptr<Recorder> NewRecorder() { return std::make_shared<Recorder>(); }

Json Obj(const std::string& kind, const std::string& ns, const std::string& name, Json spec, Json status) {
  Json m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return Json{{"apiVersion", "pravix.io/v1alpha1"}, {"kind", kind}, {"metadata", m}, {"spec", spec}, {"status", status}};
}

Json Member(const std::string& name, Json roles) {
  return {{"member_name", name}, {"member_type", "user"}, {"roles", roles}};
}
Json Bound(const std::string& type, const std::string& name) {
  return {{"resourceType", type}, {"resourceScope", ""}, {"resourceName", name}, {"quorlent", "x"}, {"quotaHard", ""}};
}
Json Workspace(const std::string& name, Json authz, Json resources) {
  return Obj("Workspace", "", name, {{"alias", "ws" + name}}, {{"authz", authz}, {"resources", resources}});
}
Json Role(const std::string& name, const std::string& scope, Json perms) {
  return {{"name", name}, {"authScope", scope}, {"type", "custom"}, {"permissions", perms}};
}
Json Roles(Json roles) { return Obj("PravixRoles", "pravix-system", "roles", Json::object(), {{"roles", roles}}); }
Json GlobalMembers(Json members) {
  Json list = Json::array();
  for (const auto& [name, roles] : members.items())
    list.push_back({{"memberType", "user"}, {"memberName", name}, {"roles", roles}});
  return Obj("MembersRoles", "", "global", Json::object(), {{"members", list}});
}

const Json kRoles = Roles({Role("viewer", "workspace", {"lumarch.cluster.get"}),
                           Role("editor", "workspace", {"lumarch.cluster.update"}),
                           Role("outsider", "workspace", {"pravix.workspace.get"}),
                           Role("Admin", "platform", {"*.*.*"}),
                           Role("PlatLum", "platform", {"lumarch.cluster.list"})});

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddResource("pravix.io", "v1alpha1", "workspaces", "Workspace", false);
    server.AddResource("pravix.io", "v1alpha1", "pravixroleses", "PravixRoles", true);
    server.AddResource("pravix.io", "v1alpha1", "membersroleses", "MembersRoles", false);
    server.Add("pravixroleses", kRoles);
  }
  void TearDown() override {
    if (sdk) sdk->Stop();
  }

  void Make(std::chrono::seconds resync = std::chrono::seconds(30)) {
    oskel::kube::Config c;
    c.Host = server.URL();
    auto [src, err] = w::NewKubeSource(c, resync);
    ASSERT_EQ(err, nullptr);
    source = src;
    auto [client, cerr] = w::NewWSSDKClient(source, "lumarch", {"cluster"}, {w::WithHost("127.0.0.1:1")});
    ASSERT_EQ(cerr, nullptr);
    sdk = client;
  }

  fake::FakeApiServer server;
  std::shared_ptr<w::Source> source;
  std::shared_ptr<w::Interface> sdk;
  oskel::rpc::CallContext ctx;
};

TEST_F(Subscriptions, WorkspaceChangesReachBothResourceSubscribersOnceInOrder) {
  Make();
  auto members = NewRecorder();
  auto plain = NewRecorder();
  ASSERT_EQ(sdk->RegisterDeltaResourcesHandler(ctx, members->Handler<t::Events>()), nullptr);
  ASSERT_EQ(sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, plain->Handler<t::Events>()), nullptr);
  ASSERT_EQ(sdk->Start(), nullptr);

  server.Add("workspaces", Workspace("5", {Member("alice", {"viewer"})}, {Bound("cluster", "c1")}));
  server.Modify("workspaces", Workspace("5", {Member("alice", {"viewer"}), Member("bob", {"editor"})},
                                        {Bound("cluster", "c1"), Bound("cluster", "c2"), Bound("pod", "p1")}));
  // A new resource version and nothing else.
  server.Modify("workspaces", Workspace("5", {Member("alice", {"viewer"}), Member("bob", {"editor"})},
                                        {Bound("cluster", "c1"), Bound("cluster", "c2"), Bound("pod", "p1")}));
  // No resource of a watched type.
  server.Add("workspaces", Workspace("6", {Member("alice", {"viewer"})}, {Bound("pod", "p6")}));
  // A watched cluster, but no member holds a role of the module.
  server.Add("workspaces", Workspace("7", {Member("carol", {"outsider"})}, {Bound("cluster", "c7")}));
  server.Delete("workspaces", "", "5");

  EXPECT_EQ(members->WaitFor(5), (Strings{
                                    "+{5:c1/alice[viewer]} -{}",
                                    "+{5:c1/bob[editor] authorize,5:c2/bob[editor] authorize,"
                                    "5:c2/alice[viewer] bind-resource} -{}",
                                    "+{} -{}",
                                    "+{} -{}",
                                    "+{} -{5:c1/alice[viewer],5:c1/bob[editor],5:c2/alice[viewer],5:c2/bob[editor]}",
                                }));
  EXPECT_EQ(plain->WaitFor(4), (Strings{"+{5:c1} -{}", "+{5:c2} -{}", "+{7:c7} -{}", "+{} -{5:c1,5:c2}"}));
}

TEST_F(Subscriptions, MemberRolesAndRolesChangesReachTheirSubscribers) {
  Make();
  auto admins = NewRecorder();
  auto everyRole = NewRecorder();
  auto roles = NewRecorder();
  ASSERT_EQ(sdk->RegisterDeltaGlobalAuthzHandler(ctx, {"Admin"}, admins->Handler<t::DeltaMemberRoles>()), nullptr);
  ASSERT_EQ(sdk->RegisterDeltaGlobalAuthzHandler(ctx, {}, everyRole->Handler<t::DeltaMemberRoles>()), nullptr);
  ASSERT_EQ(sdk->RegisterRoleChangeHandler(ctx, roles->Handler<t::RoleChangedEvents>()), nullptr);
  ASSERT_EQ(sdk->Start(), nullptr);
  // The roles object that was there at Start came as an addition.
  EXPECT_EQ(roles->WaitFor(1), Strings{"+{viewer@workspace{cluster:get},editor@workspace{cluster:update},"
                                      "Admin@platform{*:*},PlatLum@platform{cluster:list}} -{} gone{}"});

  server.Add("membersroleses", GlobalMembers({{"root", {"Admin"}}, {"dave", {"PlatLum", "viewer"}}}));
  server.Modify("membersroleses", GlobalMembers({{"dave", {"viewer"}}, {"erin", {"Admin"}}, {"root", {"Admin"}}}));
  server.Modify("membersroleses", GlobalMembers({{"dave", {"viewer", "editor"}}, {"erin", {"Admin"}}, {"root", {"Admin"}}}));
  server.Delete("membersroleses", "", "global");
  EXPECT_EQ(admins->WaitFor(4), (Strings{"+{root[Admin]} -{}", "+{erin[Admin]} -{}", "+{} -{}", "+{} -{erin[Admin],root[Admin]}"}));
  EXPECT_EQ(everyRole->WaitFor(4), (Strings{"+{dave[PlatLum],root[Admin]} -{}", "+{erin[Admin]} -{dave[PlatLum]}",
                                           "+{} -{}", "+{} -{erin[Admin],root[Admin]}"}));

  server.Modify("pravixroleses", Roles({Role("viewer", "workspace", {"lumarch.cluster.get"}),
                                        Role("Admin", "platform", {"*.*.*"}),
                                        Role("PlatLum", "platform", {"lumarch.cluster.list", "lumarch.node.list"})}));
  server.Modify("pravixroleses", Roles({Role("viewer", "workspace", {"lumarch.cluster.get"}),
                                        Role("Admin", "platform", {"*.*.*"}),
                                        Role("PlatLum", "platform", {"lumarch.cluster.list", "lumarch.node.list"})}));
  server.Delete("pravixroleses", "pravix-system", "roles");
  EXPECT_EQ(roles->WaitFor(3), (Strings{
                                  roles->WaitFor(1)[0],
                                  "+{PlatLum@platform{cluster:list;node:list}} -{editor@workspace{}} "
                                  "gone{editor@workspace{},outsider@workspace{}}",
                                  "+{} -{viewer@workspace{cluster:get},Admin@platform{*:*},"
                                  "PlatLum@platform{cluster:list;node:list}} gone{}",
                              }));
}

TEST_F(Subscriptions, RegistrationAfterStartReplaysHeldObjects) {
  server.Add("workspaces", Workspace("5", {}, {Bound("cluster", "c5")}));
  server.Add("workspaces", Workspace("6", {}, {Bound("cluster", "c6")}));
  Make();
  ASSERT_EQ(sdk->Start(), nullptr);
  auto plain = NewRecorder();
  auto roles = NewRecorder();
  ASSERT_EQ(sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, plain->Handler<t::Events>()), nullptr);
  ASSERT_EQ(sdk->RegisterRoleChangeHandler(ctx, roles->Handler<t::RoleChangedEvents>()), nullptr);
  Strings replayed = plain->WaitFor(2);
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed, (Strings{"+{5:c5} -{}", "+{6:c6} -{}"}));
  EXPECT_EQ(roles->WaitFor(1).size(), 1u);
  // Then the changes that follow.
  server.Delete("workspaces", "", "6");
  EXPECT_EQ(plain->WaitFor(3).back(), "+{} -{6:c6}");
}

TEST_F(Subscriptions, ResyncCallsNoSubscriber) {
  server.Add("workspaces", Workspace("5", {Member("alice", {"viewer"})}, {Bound("cluster", "c5")}));
  server.Add("membersroleses", GlobalMembers({{"root", {"Admin"}}}));
  Make(std::chrono::seconds(1));
  // Counts the resync notifications each informer hands out.
  struct Resyncs {
    std::mutex mu;
    std::condition_variable cv;
    std::map<w::Kind, int> seen;
  };
  auto resyncs = std::make_shared<Resyncs>();
  for (w::Kind k : {w::Kind::Workspace, w::Kind::PravixRoles, w::Kind::MembersRoles}) {
    w::EventHandlers h;
    h.on_update = [resyncs, k](const std::string& o, const std::string& n) {
      std::lock_guard<std::mutex> l(resyncs->mu);
      if (o == n) ++resyncs->seen[k];
      resyncs->cv.notify_all();
    };
    source->AddEventHandlers(k, h);
  }
  auto members = NewRecorder();
  auto plain = NewRecorder();
  auto global = NewRecorder();
  auto roles = NewRecorder();
  sdk->RegisterDeltaResourcesHandler(ctx, members->Handler<t::Events>());
  sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, plain->Handler<t::Events>());
  sdk->RegisterDeltaGlobalAuthzHandler(ctx, {}, global->Handler<t::DeltaMemberRoles>());
  sdk->RegisterRoleChangeHandler(ctx, roles->Handler<t::RoleChangedEvents>());
  ASSERT_EQ(sdk->Start(), nullptr);
  {
    std::unique_lock<std::mutex> l(resyncs->mu);
    ASSERT_TRUE(resyncs->cv.wait_for(l, kPatience, [&] {
      return resyncs->seen[w::Kind::Workspace] >= 2 && resyncs->seen[w::Kind::PravixRoles] >= 2 &&
             resyncs->seen[w::Kind::MembersRoles] >= 2;
    }));
  }
  // One real change per kind: each subscriber hears it after everything
  // its informer handed out before, so the resyncs are behind it.
  server.Modify("workspaces", Workspace("5", {Member("alice", {"viewer"})}, {Bound("cluster", "c6")}));
  server.Modify("membersroleses", GlobalMembers({{"root", {"Admin"}}, {"erin", {"PlatLum"}}}));
  // The initial additions (the role snapshot may not hold the roles yet at
  // that moment, so their content is not checked), then only the changes.
  Strings m = members->WaitFor(2), p = plain->WaitFor(2);
  Strings g = global->WaitForCall("+{erin[PlatLum]} -{}");
  // Only now: the member roles are judged by the role snapshot of the moment.
  server.Modify("pravixroleses", Roles({Role("viewer", "workspace", {"lumarch.cluster.get"})}));
  Strings r = roles->WaitFor(2);
  EXPECT_EQ(m.back(), "+{5:c6/alice[viewer] bind-resource} -{5:c5/alice[viewer] unbind-resource}");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(p, (Strings{"+{5:c5} -{}", "+{5:c6} -{5:c5}"}));
  EXPECT_EQ(g.back(), "+{erin[PlatLum]} -{}");
  EXPECT_LE(g.size(), 2u);  // the initial addition, when the roles were known by then
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.back().rfind("+{} -{", 0), 0u) << r.back();
}

TEST_F(Subscriptions, WorkspaceWithoutANumericNameIsLoggedAndNotDelivered) {
  w::testing::LogCapture log;
  Make();
  auto members = NewRecorder();
  auto plain = NewRecorder();
  sdk->RegisterDeltaResourcesHandler(ctx, members->Handler<t::Events>());
  sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, plain->Handler<t::Events>());
  ASSERT_EQ(sdk->Start(), nullptr);
  server.Add("workspaces", Workspace("x1", {Member("alice", {"viewer"})}, {Bound("cluster", "c1")}));
  server.Modify("workspaces", Workspace("x1", {Member("bob", {"viewer"})}, {Bound("cluster", "c2")}));
  server.Delete("workspaces", "", "x1");
  server.Add("workspaces", Workspace("9", {}, {Bound("cluster", "c9")}));  // the calls come in order: a marker
  EXPECT_EQ(members->WaitFor(1), Strings{"+{} -{}"});
  EXPECT_EQ(plain->WaitFor(1), Strings{"+{9:c9} -{}"});
  EXPECT_NE(log.Text().find("format workspace id err: strconv.ParseInt: parsing \"x1\": invalid syntax"),
            std::string::npos)
      << log.Text();
}

}  // namespace

namespace {

// The in-memory source hands objects to subscriptions as an informer would:
// what it holds at Start and at a late registration arrives as additions,
// and a deletion carries the object.
TEST(MemorySourceSubscriptions, DeliverLikeAnInformer) {
  auto src = std::make_shared<w::MemorySource>();
  src->PutWorkspace({"5", "1", "five", {}, {{"cluster", "", "c5"}}});
  auto [sdk, err] = w::NewWSSDKClient(src, "lumarch", {"cluster"}, {w::WithHost("127.0.0.1:1")});
  ASSERT_EQ(err, nullptr);
  oskel::rpc::CallContext ctx;
  auto early = NewRecorder(), late = NewRecorder();
  sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, early->Handler<t::Events>());
  src->PutWorkspace({"6", "1", "six", {}, {{"cluster", "", "c6"}}});  // before Start: nothing is delivered
  ASSERT_EQ(sdk->Start(), nullptr);
  sdk->RegisterDeltaResourceWithoutMemberHandler(ctx, late->Handler<t::Events>());
  src->PutWorkspace({"6", "1", "six", {}, {{"cluster", "", "c6"}}});  // a resync-like update: dropped
  src->PutWorkspace({"6", "2", "six", {}, {{"cluster", "", "c7"}}});
  src->DeleteWorkspace("5");
  const Strings want{"+{5:c5} -{}", "+{6:c6} -{}", "+{6:c7} -{6:c6}", "+{} -{5:c5}"};
  EXPECT_EQ(early->WaitFor(4), want);
  EXPECT_EQ(late->WaitFor(4), want);
  sdk->Stop();
}

}  // namespace

namespace {

// A burst of workspaces whose names are not ids (a first list of many) costs
// a subscription a few lines; the ones left out are counted on the next.
TEST(SubscriptionLog, NamesThatAreNotIdsAreLoggedWithinABudget) {
  w::testing::LogCapture log;
  w::subscriptionScope scope{nullptr, {"cluster"}, "lumarch"};
  int delivered = 0;
  auto h = w::deltaResourceWithoutMemberHandlers(scope, [&](oskel::rpc::CallContext&, const t::Events&) { ++delivered; });
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) h.on_add({"ws-" + std::to_string(i), "1", "", {}, {}});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  auto count = [&](const std::string& part) {
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const size_t written = count("format workspace id err: ");
  EXPECT_GE(written, 10u);
  EXPECT_LE(written, 10u + static_cast<size_t>(seconds) + 1) << log.Text();
  EXPECT_EQ(delivered, 0);
  // Once the budget has room again, the next such name is logged, after a
  // line with the count of those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  h.on_add({"late", "1", "", {}, {}});
  EXPECT_EQ(count("format workspace id err: strconv.ParseInt: parsing \"late\": invalid syntax"), 1u);
  // Every name left out is counted once, on the line before the next one written.
  const std::string tail = " more workspaces whose names are not workspace ids were skipped without a line of their own";
  const std::string text = log.Text();
  size_t counted = 0, lines = 0;
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1), ++lines) {
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    counted += std::stoul(text.substr(begin, at - begin));
  }
  EXPECT_GE(lines, 1u) << text;
  EXPECT_EQ(counted + written, 200u) << text;
}

}  // namespace
