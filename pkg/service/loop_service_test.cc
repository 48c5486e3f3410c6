/*
 * Exercises LoopOskel against a snapshot source that the test operates by hand. Start issues a
 * call and returns an Outcome that stays unanswered until the test answers or fails the waiting
 * read of that table through rows_, so the moment at which a read ends is always explicit. From
 * and Failing do both steps in one go. The fixture's call context, deadline and kept replies carry
 * over from call to call within a test, so the order of calls and the row IDs matter.
 */
#include "pkg/service/loop_service.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pkg/config/version.h"
#include "test/support/snapshot_rows.h"

namespace oskel::service {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using client::db::Error;
using client::db::ErrorKind;

// Methods are matched by their full name, service part included, so the short names used in the
// tests get this in front.
constexpr char kPrefix[] = "/oskel.io.api.oskel.v1alpha1.Oskel/";

using Rows = oskel::testing::SnapshotRows;

// What the completion delivered. Copies share the reply object, so comparing the reply pointers of
// two outcomes tells whether they got the very same reply, not just an equal one.
struct Outcome {
  bool answered = false;
  grpc::Status status;
  std::shared_ptr<const rpc::Reply> reply;

  // The cast is unchecked: M has to be the reply type of the method that was called, and the reply
  // must be there, so the status is asserted first wherever a failure could leave it null.
  template <class M>
  const M& as() const {
    return static_cast<const M&>(reply->message());
  }
};

// Holds one loop's service with its inputs. GoogleTest builds a new fixture for every test, so
// kept replies never cross from one test to another and row IDs can start again at 1.
class LoopOskelTest : public ::testing::Test {
 protected:
  // Starts `method` (its short name); the outcome fills in when it ends.
  std::shared_ptr<Outcome> Start(const std::string& method, const google::protobuf::Message& request = v1::Empty(),
                                 LoopOskel* on = nullptr) {
    // The completion shares ownership of the outcome, so it can still write there when the caller
    // has dropped the returned pointer or the read ends much later.
    auto out = std::make_shared<Outcome>();
    // Every call overwrites cancel_, so it belongs to the latest call only and becomes null when
    // that call has nothing to cancel. The default request is a temporary that dies with the
    // statement calling Start, so nothing may refer to it once the read is answered.
    cancel_ = (on ? on : &oskel_)->Invoke(kPrefix + method, call_, request, deadline_,
                                          [out](grpc::Status st, std::shared_ptr<const rpc::Reply> reply) {
                                            // A second completion would otherwise just overwrite
                                            // the first outcome and go unnoticed.
                                            EXPECT_FALSE(out->answered) << "answered twice";
                                            *out = {true, std::move(st), std::move(reply)};
                                          });
    return out;
  }
  // The method answered from `row` of its table.
  template <class R>
  Outcome From(const std::string& method, R row, const google::protobuf::Message& request = v1::Empty()) {
    // The call has to be waiting before the row is supplied. Answer returns how many calls it
    // ended: 0 would mean that the method did not read R's table. The completion is expected to
    // have run by the time Answer returns.
    auto out = Start(method, request);
    EXPECT_EQ(rows_.Answer<R>(std::move(row)), 1) << method;
    EXPECT_TRUE(out->answered) << method;
    return *out;
  }
  // The counterpart of From for a read that ends in a store error instead of a row.
  template <class R>
  Outcome Failing(const std::string& method, Error error, const google::protobuf::Message& request = v1::Empty()) {
    auto out = Start(method, request);
    EXPECT_EQ(rows_.Fail<R>(std::move(error)), 1) << method;
    EXPECT_TRUE(out->answered) << method;
    return *out;
  }
  // Takes an int rather than the enum so that values outside the known views can be sent too.
  static v1::GetPodSummaryRequest View(int type) {
    v1::GetPodSummaryRequest r;
    r.set_type(static_cast<v1::displayType>(type));
    return r;
  }

  // One time stamp serves all rows of a test, so rows of a table differ by ID unless a test shifts
  // the time on purpose.
  const model::Time now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The last value differs from the other two, which makes the order of the usage thresholds
  // visible: 0.5 comes first, then 0.7.
  config::ThresholdOpt threshold_{0.7f, 0.7f, 0.5f};
  Rows rows_;
  SharedReplies shared_;
  // Keeps references to the three members above, so it is declared after them: they are built
  // before it and destroyed after it.
  LoopOskel oskel_{rows_, threshold_, shared_};
  rpc::CallContext call_;
  // Empty means no deadline. A test that sets it sets it for all its later calls.
  std::optional<LoopOskel::Clock::time_point> deadline_;
  std::function<void()> cancel_;
};

TEST_F(LoopOskelTest, ServesTheSnapshotAndVersionMethodsOnly) {
  for (const char* m : {"GetVersion", "ListProducts", "GetResourceSummary", "GetPodSummary", "GetAlertSummary",
                        "GetResourceUsage"})
    EXPECT_TRUE(LoopOskel::Serves(std::string(kPrefix) + m)) << m;
  // Near misses: a method of the same service that is not answered here, a different letter case,
  // the same method under another service, a short name without its service, and an empty name.
  for (const std::string& m : {std::string(kPrefix) + "GetFooterThemeConfig", std::string(kPrefix) + "getVersion",
                              std::string("/oskel.io.api.oskel.v1alpha1.Other/GetVersion"), std::string("GetVersion"),
                              std::string()})
    EXPECT_FALSE(LoopOskel::Serves(m)) << m;
  EXPECT_TRUE(LoopOskel::IsVersion(std::string(kPrefix) + "GetVersion"));
  EXPECT_FALSE(LoopOskel::IsVersion(std::string(kPrefix) + "ListProducts"));

  // The version reply is one object for the process, made from the build's record.
  auto version = Start("GetVersion");
  // No row is supplied, so the answer must have come inside Invoke itself.
  ASSERT_TRUE(version->answered);
  ASSERT_TRUE(version->status.ok());
  // Compares pointers: the call hands out the process-wide object, not a copy of it.
  EXPECT_EQ(version->reply, LoopOskel::Version());
  EXPECT_EQ(version->as<v1::VersionInfo>().git_version(), config::GetVersion().GitVersion);

  // A method that is not served still ends through the completion, with the full name in the
  // message, so a caller never waits for an answer that will not come.
  auto other = Start("GetFooterThemeConfig");
  ASSERT_TRUE(other->answered);
  EXPECT_EQ(other->status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(other->status.error_message(), std::string("unknown method ") + kPrefix + "GetFooterThemeConfig");
}

// Every table empty: the usage method answers the two thresholds alone
// (sub-healthy first), the others the store's error; an unknown pod view is
// refused without a read.
TEST_F(LoopOskelTest, EmptyTables) {
  // The only method here for which a missing row is a success.
  auto usage = Failing<model::Usage>("GetResourceUsage", client::db::NotFoundError());
  ASSERT_TRUE(usage.status.ok()) << usage.status.error_message();
  const auto& u = usage.as<v1::GetResourceUsageResponse>();
  ASSERT_EQ(u.thresholds_size(), 2);
  EXPECT_FLOAT_EQ(u.thresholds(0), 0.5f);
  EXPECT_FLOAT_EQ(u.thresholds(1), 0.7f);
  // Presence is checked rather than a zero value, since a present but empty cpu message would also
  // read as 0.
  EXPECT_FALSE(u.has_cpu());

  // The calls are wrapped in functions because the row type is a template argument that differs by
  // case, and so that each call runs only when its turn comes in the loop.
  struct Case {
    std::string method;
    std::function<Outcome()> run;
    std::string message;
  };
  // Pod summary errors get a prefix naming the view asked for, and a request without a type asks
  // for the namespace view. The other methods pass the store's text on unchanged.
  const std::vector<Case> cases = {
      {"summary", [&] { return Failing<model::ResourceSummary>("GetResourceSummary", client::db::NotFoundError()); },
       "record not found"},
      {"alerts", [&] { return Failing<model::AlertSummary>("GetAlertSummary", client::db::NotFoundError()); },
       "record not found"},
      {"products", [&] { return Failing<model::ProductList>("ListProducts", client::db::NotFoundError()); },
       "record not found"},
      {"pod view",
       [&] { return Failing<model::PodSummary>("GetPodSummary", client::db::NotFoundError(), View(v1::BY_POD)); },
       "failed to get pod summary through pod view: record not found"},
      {"namespace view",
       [&] { return Failing<model::PodSummary>("GetPodSummary", Error("too many calls waiting for pod_summaries")); },
       "failed to get pod summary through namespace view: too many calls waiting for pod_summaries"},
      // Only a missing row stands for "no usage yet".
      {"usage timeout",
       [&] { return Failing<model::Usage>("GetResourceUsage", Error("context deadline exceeded", ErrorKind::kContext)); },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    Outcome o = c.run();
    EXPECT_EQ(o.status.error_code(), grpc::StatusCode::UNKNOWN) << c.method;
    EXPECT_EQ(o.status.error_message(), c.message) << c.method;
    // A failed call carries a null reply, not an empty message.
    EXPECT_FALSE(o.reply) << c.method;
  }

  // The views are 0 to 2, so these are the values just outside either end. They must be refused
  // before the view is used to pick one of the three kept replies.
  for (int view : {3, -1}) {
    auto refused = Start("GetPodSummary", View(view));
    ASSERT_TRUE(refused->answered);
    EXPECT_EQ(refused->status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(refused->status.error_message(), "unsupported view");
    // Reads that have ended leave this list, so the pod reads of the cases above do not count. An
    // entry here would mean that the refused call had queued a read.
    EXPECT_TRUE(rows_.calls<model::PodSummary>().empty());
  }
}

TEST_F(LoopOskelTest, AnswersFromTheNewestRows) {
  // Far enough ahead not to pass during the test. It is compared below as an exact time point, so
  // it is taken once and kept.
  deadline_ = LoopOskel::Clock::now() + std::chrono::seconds(5);
  auto pending = Start("GetResourceSummary");
  ASSERT_EQ(rows_.calls<model::ResourceSummary>().size(), 1u);
  EXPECT_EQ(rows_.calls<model::ResourceSummary>()[0]->deadline, deadline_);  // the read keeps the call's deadline
  rows_.Answer<model::ResourceSummary>(
      {7, R"({"total":2,"healthy":1})", 5, R"({"total":3})", R"({"total":40,"healthy":39})",
       R"([{"name":"c1","provider":7,"node_arch":[1,2],"node_os":[5]}])", now_});
  ASSERT_TRUE(pending->answered);
  ASSERT_TRUE(pending->status.ok()) << pending->status.error_message();
  const auto& s = pending->as<v1::GetResourceSummaryResponse>();
  EXPECT_EQ(s.cluster_count().total(), 2);
  // The node text is {"total":3}, and a key missing from the stored JSON reads as 0. The 39
  // healthy belong to the next text and must not show up here.
  EXPECT_EQ(s.node_count().healthy(), 0);
  EXPECT_EQ(s.namespace_count(), 5);
  // Comes from the configured thresholds, not from the row.
  EXPECT_FLOAT_EQ(s.threshold(), 0.7f);
  ASSERT_EQ(s.cluster_items_size(), 1);
  EXPECT_EQ(s.cluster_items(0).provider(), v1::AWS_EKS);
  EXPECT_EQ(s.cluster_items(0).node_arch_size(), 2);

  // One row holds a text for each view: cluster, namespace, pod. Their contents differ (one item,
  // a stored null, one item with a pod name), so a reply given to the wrong view would be noticed.
  const model::PodSummary pods{8, R"([{"cluster":"c1","pod_count":{"total":3}}])", "null",
                               R"([{"cluster":"c1","namespace":"n","pod":"p","pod_count":{"total":1,"healthy":1}}])",
                               now_};
  auto ns = From("GetPodSummary", pods);  // the namespace view by default
  ASSERT_TRUE(ns.status.ok()) << ns.status.error_message();
  // The stored null decodes to no items and is still a success.
  EXPECT_EQ(ns.as<v1::GetPodSummaryResponse>().items_size(), 0);
  auto cl = From("GetPodSummary", pods, View(v1::BY_CLUSTER));
  ASSERT_TRUE(cl.status.ok());
  ASSERT_EQ(cl.as<v1::GetPodSummaryResponse>().items_size(), 1);
  EXPECT_EQ(cl.as<v1::GetPodSummaryResponse>().items(0).pod_count().total(), 3);
  auto pod = From("GetPodSummary", pods, View(v1::BY_POD));
  ASSERT_TRUE(pod.status.ok());
  ASSERT_EQ(pod.as<v1::GetPodSummaryResponse>().items_size(), 1);
  EXPECT_EQ(pod.as<v1::GetPodSummaryResponse>().items(0).pod(), "p");

  auto alerts = From<model::AlertSummary>("GetAlertSummary", {9, R"({"critical":1,"info":0,"warning":2})", R"(["a line"])", now_});
  ASSERT_TRUE(alerts.status.ok());
  EXPECT_EQ(alerts.as<v1::GetAlertSummaryResponse>().alert_count().at("warning"), 2);
  EXPECT_EQ(alerts.as<v1::GetAlertSummaryResponse>().alert_messages(0), "a line");

  // Four stored numbers give three products, and the same row is asked for in both languages
  // below.
  const model::ProductList products{10, R"([{"id":1},{"id":7},{"id":2},{"id":8}])", now_};
  auto titles = [](const Outcome& o) {
    std::vector<std::string> out;
    for (const auto& p : o.as<v1::ListProductsResponse>().items()) out.push_back(p.title());
    return out;
  };
  auto chinese = From("ListProducts", products);
  ASSERT_TRUE(chinese.status.ok());
  EXPECT_EQ(titles(chinese), (std::vector<std::string>{"全局管理", "容器管理", "数据服务"}));
  // Metadata stays on the shared call context, so the Chinese request has to come before this
  // line.
  call_.AddMetadata("grpcgateway-accept-language", "en-US");
  auto english = From("ListProducts", products);
  ASSERT_TRUE(english.status.ok());
  EXPECT_EQ(titles(english), (std::vector<std::string>{"Global management", "Container Management", "Data Service"}));

  // The first text holds the current figures and the second the histories by resource name. The
  // reply joins them, so the one cpu point ends up inside the cpu message.
  auto usage = From<model::Usage>(
      "GetResourceUsage",
      {11,
       R"({"cpu":{"usage":1.5,"total":4},"memory":{"usage":2,"total":8},"pod":{"usage":3,"total":110},"disk":{"usage":0,"total":0}})",
       R"({"cpu":[{"timestamp":1700000000,"value":"0.4"}],"memory":null})", now_});
  ASSERT_TRUE(usage.status.ok()) << usage.status.error_message();
  const auto& u = usage.as<v1::GetResourceUsageResponse>();
  EXPECT_EQ(u.thresholds_size(), 2);
  EXPECT_FLOAT_EQ(u.cpu().usage(), 1.5f);
  EXPECT_FLOAT_EQ(u.pod().total(), 110);
  ASSERT_EQ(u.cpu().history_size(), 1);
  EXPECT_EQ(u.cpu().history(0).value(), "0.4");
  // A null history leaves the memory figures without points instead of failing the row.
  EXPECT_EQ(u.memory().history_size(), 0);
}

TEST_F(LoopOskelTest, CorruptRowsAreReportedAsDataCorrupted) {
  struct Case {
    const char* what;
    std::function<Outcome()> run;
  };
  // Covers text that is not JSON, JSON of another type (a string where a number belongs), and a
  // number that does not fit: 4294967296 is 2^32 and would become 0 if cut to 32 bits. In the pod
  // case the broken "[1" sits in the namespace text, the view read by default.
  const Case cases[] = {
      {"products not json", [&] { return From<model::ProductList>("ListProducts", {1, "not json", now_}); }},
      {"products of another shape", [&] { return From<model::ProductList>("ListProducts", {2, R"([{"id":"1"}])", now_}); }},
      {"summary count", [&] { return From<model::ResourceSummary>("GetResourceSummary", {3, R"({"total":"x"})", 0, "{}", "{}", "null", now_}); }},
      {"summary cluster list", [&] { return From<model::ResourceSummary>("GetResourceSummary", {4, "{}", 0, "{}", "{}", "not json", now_}); }},
      {"alert count past int32", [&] { return From<model::AlertSummary>("GetAlertSummary", {5, R"({"critical":4294967296})", "[]", now_}); }},
      {"pod view", [&] { return From<model::PodSummary>("GetPodSummary", {6, "", "[1", "", now_}); }},
  };
  for (const auto& c : cases) {
    Outcome o = c.run();
    EXPECT_EQ(o.status.error_code(), grpc::StatusCode::UNKNOWN) << c.what;
    // The caller sees only this fixed text, not the decoder's message.
    EXPECT_EQ(o.status.error_message(), "data corrupted") << c.what;
  }
  // A stored null is an empty list, no fault.
  auto none = From<model::ProductList>("ListProducts", {7, "null", now_});
  // This success follows two corrupt product rows, so an earlier failure must not stick to the
  // method.
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.as<v1::ListProductsResponse>().items_size(), 0);
  // The usage row answers its decoder's own error.
  auto usage = From<model::Usage>("GetResourceUsage", {8, "[", "{}", now_});
  // Only the kind of answer is pinned, not the decoder's wording: some text, and not the common
  // one.
  EXPECT_EQ(usage.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(usage.status.error_message(), "data corrupted");
  EXPECT_FALSE(usage.status.error_message().empty());
}

// A reply is kept by its row: the same row answers with the same reply, every
// newer row is decoded afresh, a row that does not decode is reported on
// every call even after a good one, and each pod view and each language keeps
// its own reply.
TEST_F(LoopOskelTest, RepliesAreKeptPerRow) {
  // Built once as a shared row so that two reads can return the same object. From would make a new
  // row object for each call.
  Rows::Row<model::ResourceSummary> row{
      std::make_shared<const model::ResourceSummary>(model::ResourceSummary{1, R"({"total":2})", 5, "{}", "{}", "null", now_}),
      {}};
  // The second call starts only after the first is answered. Started together, both would join one
  // read and the kept reply would not be put to use.
  auto first = Start("GetResourceSummary");
  rows_.Answer<model::ResourceSummary>(row);
  auto again = Start("GetResourceSummary");
  rows_.Answer<model::ResourceSummary>(row);
  ASSERT_TRUE(first->status.ok() && again->status.ok());
  EXPECT_EQ(first->reply, again->reply);
  EXPECT_EQ(first->as<v1::GetResourceSummaryResponse>().cluster_count().total(), 2);

  // Only the namespace number differs.
  auto newer = From<model::ResourceSummary>("GetResourceSummary", {2, R"({"total":2})", 6, "{}", "{}", "null", now_});
  // Row 2 repeats the cluster text of row 1, so a reply looked up by that text would still say 5.
  EXPECT_EQ(newer.as<v1::GetResourceSummaryResponse>().namespace_count(), 6);
  Rows::Row<model::ResourceSummary> bad{
      std::make_shared<const model::ResourceSummary>(model::ResourceSummary{3, R"({"total":"x"})", 6, "{}", "{}", "null", now_}),
      {}};
  // The second round shows that the failure was not kept, and both rounds that the good reply of
  // row 2 is not served in its place.
  for (int i = 0; i < 2; ++i) {
    auto o = Start("GetResourceSummary");
    rows_.Answer<model::ResourceSummary>(bad);
    EXPECT_EQ(o->status.error_message(), "data corrupted") << i;
  }
  // The texts of an earlier row in a newer one.
  auto earlier = From<model::ResourceSummary>("GetResourceSummary", {4, R"({"total":2})", 6, "{}", "{}", "null", now_});
  ASSERT_TRUE(earlier.status.ok());
  EXPECT_EQ(earlier.as<v1::GetResourceSummaryResponse>().cluster_count().total(), 2);
  // Rows 4 and 2 differ in their ID alone, and that is enough for a new reply. The earlier reply
  // is still held by newer, so its address cannot have been reused.
  EXPECT_NE(earlier.reply, newer.reply);

  // Each pod view its own reply of the same row.
  Rows::Row<model::PodSummary> pods{
      std::make_shared<const model::PodSummary>(model::PodSummary{5, R"([{"cluster":"a"}])", "null", "null", now_}), {}};
  auto byCluster = Start("GetPodSummary", View(v1::BY_CLUSTER));
  auto byNamespace = Start("GetPodSummary", View(v1::BY_NAMESPACE));
  // Both views wait on the same table, so one row ends two calls, each with the reply of its own
  // view.
  EXPECT_EQ(rows_.Answer<model::PodSummary>(pods), 2);
  EXPECT_EQ(byCluster->as<v1::GetPodSummaryResponse>().items_size(), 1);
  EXPECT_EQ(byNamespace->as<v1::GetPodSummaryResponse>().items_size(), 0);
  auto more = From<model::PodSummary>("GetPodSummary", {6, R"([{"cluster":"a"},{"cluster":"b"}])", "null", "null", now_},
                                      View(v1::BY_CLUSTER));
  // Row 6 has two clusters. A single item would be the kept reply of row 5.
  EXPECT_EQ(more.as<v1::GetPodSummaryResponse>().items_size(), 2);

  // Each language its own reply of the same row.
  Rows::Row<model::ProductList> products{std::make_shared<const model::ProductList>(model::ProductList{7, R"([{"id":1}])", now_}), {}};
  auto cn = Start("ListProducts");
  rows_.Answer<model::ProductList>(products);
  // The first call is already answered in Chinese. From here on the shared context asks for
  // English.
  call_.AddMetadata("grpcgateway-accept-language", "en-US");
  auto en = Start("ListProducts");
  rows_.Answer<model::ProductList>(products);
  EXPECT_EQ(cn->as<v1::ListProductsResponse>().items(0).title(), "全局管理");
  EXPECT_EQ(en->as<v1::ListProductsResponse>().items(0).title(), "Global management");

  // A usage row with an empty field is logged on every call: never kept.
  Rows::Row<model::Usage> partial{std::make_shared<const model::Usage>(model::Usage{8, "", "{}", now_}), {}};
  auto u1 = Start("GetResourceUsage");
  rows_.Answer<model::Usage>(partial);
  auto u2 = Start("GetResourceUsage");
  rows_.Answer<model::Usage>(partial);
  ASSERT_TRUE(u1->status.ok() && u2->status.ok());
  // Both outcomes still own their replies, so different pointers mean that two replies were built.
  EXPECT_NE(u1->reply, u2->reply);
  EXPECT_EQ(u2->as<v1::GetResourceUsageResponse>().thresholds_size(), 2);
}

// The loops share the reply of a row: another loop, reading the same row
// (same ID and time stamp) on a connection of its own, answers with the
// reply the first one built.
TEST_F(LoopOskelTest, LoopsShareTheReplyOfARow) {
  // A second source stands for the other loop's own reads. Only shared_ is common to both
  // services.
  Rows otherRows;
  LoopOskel other(otherRows, threshold_, shared_);
  // Each source gets its own copy of this row, so the match cannot rest on the row's address, only
  // on ID and time stamp.
  const model::AlertSummary row{3, R"({"info":1})", "[]", now_};
  auto here = From("GetAlertSummary", row);
  auto there = Start("GetAlertSummary", v1::Empty(), &other);
  otherRows.Answer(row);
  ASSERT_TRUE(there->answered && there->status.ok());
  EXPECT_EQ(there->reply, here.reply);
  // A row with the same ID and another time stamp is another row.
  auto later = Start("GetAlertSummary", v1::Empty(), &other);
  // ID and texts stay the same and only the time stamp moves by one second.
  otherRows.Answer<model::AlertSummary>({3, R"({"info":1})", "[]", now_ + std::chrono::seconds(1)});
  ASSERT_TRUE(later->status.ok());
  EXPECT_NE(later->reply, here.reply);
}

// A call that is cancelled ends at once with the store's "context canceled",
// exactly once; the method's read answers nobody else.
TEST_F(LoopOskelTest, ACancelledCallEndsOnce) {
  auto out = Start("GetAlertSummary");
  // While the read is pending there must be something to cancel.
  ASSERT_TRUE(cancel_);
  EXPECT_FALSE(out->answered);
  // Runs the completion before returning, so the outcome can be checked on the next line.
  cancel_();
  ASSERT_TRUE(out->answered);
  EXPECT_EQ(out->status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(out->status.error_message(), "context canceled");
  // Zero calls are ended by the late row: the cancelled one no longer waits. If it did, the
  // completion in Start would report a second answer.
  EXPECT_EQ(rows_.Answer<model::AlertSummary>({1, "{}", "[]", now_}), 0);
  // The version method reads nothing: nothing to cancel.
  Start("GetVersion");
  // Start replaced the cancel function of the earlier call with a null one.
  EXPECT_FALSE(cancel_);
}

}  // namespace
}  // namespace oskel::service
