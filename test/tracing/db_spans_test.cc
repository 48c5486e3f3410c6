// The statement spans of both programs as a trace collector receives them:
// the collector's migrations, inserts and clean-up, and the server's reads (on its
// event loops)
// under the spans of the calls that made them; and nothing at all leaves the
// process while export is off.

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>

#include "api/oskel/v1alpha1/service.h"
#include "pkg/client/db/connect.h"
#include "pkg/collector/collector.h"
#include "test/support/collector_fixture.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/http_get.h"
#include "pkg/server/server.h"
#include "platform/otel/tracer.h"
#include "pkg/util/tracer.h"
#include "test/fakes/otlp/fake_otlp_receiver.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace oskel {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
namespace tv1 = ::trevik::api;
namespace qv1 = ::v1alpha1::quorlent;
using OtlpSpan = fakes::FakeOtlpReceiver::Span;
using boost::asio::ip::tcp;

// Gives a readable marker for a missing key, so an equality check fails with "<absent>" in its
// message. An attribute that isn't a string yields an empty string instead.
std::string Attr(const OtlpSpan& s, const std::string& key) {
  for (const auto& kv : s.attributes())
    if (kv.key() == key) return kv.value().string_value();
  return "<absent>";
}

// The first match in received order, or null. The pointer aims into the caller's vector, so it
// lasts only as long as that vector is left unchanged.
const OtlpSpan* Named(const std::vector<OtlpSpan>& spans, const std::string& name) {
  for (const auto& s : spans)
    if (s.name() == name) return &s;
  return nullptr;
}

// rfind with start position 0 can match only at the beginning, so "INSERT " finds "INSERT
// pod_summaries" but not a name with INSERT further in. The results point into the caller's
// vector, as with Named.
std::vector<const OtlpSpan*> Prefixed(const std::vector<OtlpSpan>& spans, const std::string& prefix) {
  std::vector<const OtlpSpan*> out;
  for (const auto& s : spans)
    if (s.name().rfind(prefix, 0) == 0) out.push_back(&s);
  return out;
}

// The values are matched by position, so a reordering of the target's fields must be repeated
// here; several neighbours are strings and could swap without a compile error.
config::Options ConfigOptions(const client::db::Options& db) {
  return {db.Type, db.Host, db.Port, db.User, db.DSN, db.Password, db.Database, std::nullopt};
}

// Runs once per database backend. The environment is prepared first, then a test starts a real
// collector or server on its own thread, waits for an observable effect, stops it and inspects
// what receiver_ holds. The tracer provider and environment variables are process-wide, which is
// why each test has to undo them.
class DbSpans : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    // Both variables must be in place before a tracer provider is built, since the exporter and
    // batch processor take their settings from the environment at that point.
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", receiver_.endpoint().c_str(), 1);
    // In milliseconds: finished spans are sent in batches after about a tenth of a second, which
    // keeps the polling in WaitFor short.
    setenv("OTEL_BSP_SCHEDULE_DELAY", "100", 1);
    db_ = scratch_->Options();
    dbName_ = db_.Database;
    // The expected server.address differs by backend: host "h" with port 3306 gives "h:3306" for
    // mysql, and just "h" otherwise.
    address_ = GetParam().name == "mysql" ? db_.Host + ":" + std::to_string(db_.Port) : db_.Host;
  }
  void TearDown() override {
    // Drops the provider a traced run installed, so the next test doesn't inherit it.
    otel::SetTracerProvider(nullptr);
    unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    unsetenv("OTEL_BSP_SCHEDULE_DELAY");
    DatabaseTest::TearDown();
  }

  // Waits (bounded by a guard, not a timing check) until the received spans
  // satisfy done.
  bool WaitFor(const std::function<bool(const std::vector<OtlpSpan>&)>& done) {
    // The received spans are read again on each poll. Pointers found inside done must not be kept;
    // callers take their own copy afterwards.
    return oskel::testing::Eventually([&] { return done(receiver_.spans()); });
  }

  // The fixed attributes of a statement span, and no bound value in it.
  void ExpectStatement(const OtlpSpan& s) {
    SCOPED_TRACE(s.name());
    EXPECT_EQ(s.kind(), OtlpSpan::SPAN_KIND_CLIENT);
    EXPECT_EQ(Attr(s, "db.name"), dbName_);
    EXPECT_EQ(Attr(s, "server.address"), address_);
    EXPECT_EQ(Attr(s, "db.system"), GetParam().name == "mysql" ? "mysql" : "postgresql");
    // "alpha" is the cluster name StartCollector scripts, so finding it here would mean a bound
    // value was written into the statement text.
    EXPECT_EQ(Attr(s, "db.statement").find("alpha"), std::string::npos) << Attr(s, "db.statement");
  }

  // A collector whose first cycle runs against the fakes and the scratch
  // database; returns once that cycle's five collections have ended.
  struct RunningCollector {
    std::unique_ptr<collector::OskelCollector> collector;
    // A future from std::async waits for its task when destroyed. Declared after the collector, it
    // is destroyed first, so Run has returned before the object it works on goes away.
    std::future<config::Result<void>> done;
  };
  RunningCollector StartCollector(bool traced) {
    // The replies are scripted before Run starts, so the first cycle already finds one running
    // cluster and one module to store.
    tv1::clusters::ListClustersResponse list;
    auto* c = list.add_items();
    c->mutable_metadata()->set_name("alpha");
    c->mutable_status()->set_phase(tv1::clusters::Running);
    fakes_.trevik.cluster.script.ListClusters.Reply(list);
    qv1::ListQuorlentsResponse modules;
    modules.add_data()->set_id("lumarch");
    fakes_.pravix.quorlents.script.ListQuorlents.Reply(modules);

    config::OskelCollectorOption opt;
    opt.TickerInterval = 3600;
    opt.FixturePath = oskel::testing::FixturePath();
    opt.DB = ConfigOptions(db_);
    opt.OpenTelemetry.Trace.Enabled = traced;
    RunningCollector r;
    r.collector = std::make_unique<collector::OskelCollector>(
        opt, std::shared_ptr<const db::OskelDomain>(db::NewOskelDomain()), fakes_.Dial());
    // The lambda takes the plain pointer because r is handed to the caller; the collector itself
    // stays at the same heap address.
    auto* raw = r.collector.get();
    r.done = std::async(std::launch::async, [raw] { return raw->Run(); });
    return r;
  }
  void StopCollector(RunningCollector& r) {
    // Stop has to come before get, which blocks until Run returns. The collector object survives
    // this, so a test can still call cleanOutdatedData on it.
    r.collector->Stop();
    auto result = r.done.get();
    EXPECT_TRUE(result.ok()) << result.error();
  }

  std::unique_ptr<server::oskelServer> StartServer(bool traced, std::future<config::Result<void>>& done) {
    pravix_.Start();
    config::OskelServerOption opt;
    // Also remembered in port_, which the polling below and CallServer use to reach the server.
    opt.InsecurePort = port_ = reserved_.Port();
    opt.DB = ConfigOptions(db_);
    opt.FixturePath = ".";
    opt.SkipAuth = true;
    opt.Threshold = {0.7f, 0.7f, 0.5f};
    opt.ExternalSource.PravixServer = pravix_.Address();
    opt.OpenTelemetry.Trace.Enabled = traced;
    auto server = std::make_unique<server::oskelServer>(opt);
    auto* raw = server.get();
    done = std::async(std::launch::async, [raw] { return raw->Server(); });
    const bool serving = oskel::testing::Eventually([&] {
      try {
        // A refused connection throws, and that counts as "not yet" rather than as an error, so
        // polling goes on.
        return oskel::testing::HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    });
    // ASSERT macros need a function returning void, so the failure is only recorded here and the
    // caller still gets the server.
    if (!serving) ADD_FAILURE() << "server did not start";
    return server;
  }

  // A product row, a gRPC call and a REST call that read it.
  void CallServer() {
    auto ctx = client::db::Context::Background();
    model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Gives ListProducts something to return. No usages row is written, which the check of the
    // failed lookup span relies on. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(db::NewOskelDomain()->Products(ctx)->Create({0, R"([{"id":1}])", now}).error.Ok());
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext cc;
    // Bounds the call, so a server that accepts but never answers fails the test instead of
    // hanging it.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto products = client->ListProducts(&cc, v1::Empty());
    EXPECT_TRUE(products.ok()) << products.status().error_message();
    EXPECT_EQ(oskel::testing::HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/usage").status, 200);
  }

  fakes::FakeOtlpReceiver receiver_;
  collector::testing::SiblingFakes fakes_;
  fakes::PravixServerFake pravix_;
  client::db::Options db_;
  std::string dbName_;
  std::string address_;
  oskel::testing::FreePort reserved_;  // held until the server has bound it
  // Stays 0 until StartServer has run, so CallServer must come after it.
  int port_ = 0;
};

const char* const kCollections[] = {"collectResource", "collectPods", "collectAlertSummary", "collectProduct",
                                    "collectUsage"};

TEST_P(DbSpans, CollectorMigrationsInsertsAndCleanUp) {
  auto running = StartCollector(true);
  // A span is exported only once it has ended, so seeing all five names means these collections
  // have finished.
  ASSERT_TRUE(WaitFor([](const auto& spans) {
    for (const char* name : kCollections)
      if (!Named(spans, name)) return false;
    return true;
  }));
  StopCollector(running);

  // The migrations run before any cycle, outside any span: their statements
  // start traces of their own.
  auto spans = receiver_.spans();
  const auto scripts = Prefixed(spans, "migration script");
  ASSERT_FALSE(scripts.empty());
  for (const auto* s : scripts) {
    ExpectStatement(*s);
    // An empty parent id marks a root span.
    EXPECT_TRUE(s->parent_span_id().empty());
    EXPECT_EQ(Attr(*s, "db.statement"), "(migration script)");
  }
  std::vector<const OtlpSpan*> bookkeeping = Prefixed(spans, "SELECT schema_migrations");
  ASSERT_FALSE(bookkeeping.empty());
  // Only the reads are required to exist; inserts are checked along with them if there are some.
  for (const auto* s : Prefixed(spans, "INSERT schema_migrations")) bookkeeping.push_back(s);
  for (const auto* s : bookkeeping) {
    ExpectStatement(*s);
    EXPECT_TRUE(s->parent_span_id().empty());
  }

  // Each insert is a child of its collection's span, in its trace.
  std::map<std::string, const OtlpSpan*> bySpanId;
  for (const auto& s : spans) bySpanId[s.span_id()] = &s;
  std::set<std::string> tables;
  for (const auto* insert : Prefixed(spans, "INSERT ")) {
    // Migration bookkeeping shares the prefix but has no collection as its parent; it was checked
    // above.
    if (insert->name() == "INSERT schema_migrations") continue;
    ExpectStatement(*insert);
    // The placeholder shows that the statement is recorded with its parameters unfilled.
    EXPECT_NE(Attr(*insert, "db.statement").find(":p0"), std::string::npos);
    // Must stop the test here: operator[] on a missing id would insert a null pointer, which the
    // next lines would dereference.
    ASSERT_TRUE(bySpanId.count(insert->parent_span_id())) << insert->name();
    const auto* parent = bySpanId[insert->parent_span_id()];
    EXPECT_EQ(parent->name().rfind("collect", 0), 0u) << parent->name();
    EXPECT_EQ(parent->trace_id(), insert->trace_id());
    // A successful statement leaves the status unset; it isn't marked OK.
    EXPECT_EQ(insert->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_UNSET);
    tables.insert(insert->name());
  }
  for (const char* t : {"INSERT resource_summaries", "INSERT pod_summaries", "INSERT product_lists"})
    EXPECT_TRUE(tables.count(t)) << t;
  // The loop accepts any parent whose name starts with "collect"; this ties one table to its own
  // collection.
  EXPECT_EQ(bySpanId[Named(spans, "INSERT product_lists")->parent_span_id()]->name(), "collectProduct");

  // The clean-up: one delete per table under its span.
  running.collector->cleanOutdatedData(model::Time(std::chrono::seconds(1)));
  ASSERT_TRUE(WaitFor([](const auto& s) { return Named(s, "cleanOutdatedData") != nullptr; }));
  // Replacing the vector invalidates the pointers collected so far, including those in bySpanId,
  // so the spans are looked up afresh.
  spans = receiver_.spans();
  const auto* clean = Named(spans, "cleanOutdatedData");
  const auto deletes = Prefixed(spans, "DELETE ");
  ASSERT_EQ(deletes.size(), 5u);
  for (const auto* d : deletes) {
    ExpectStatement(*d);
    EXPECT_EQ(d->parent_span_id(), clean->span_id());
    EXPECT_EQ(d->trace_id(), clean->trace_id());
  }
}

TEST_P(DbSpans, ServerReadsAreChildrenOfTheirCalls) {
  {
    auto options = db_;
    ASSERT_TRUE(client::db::ConnectDB(options, oskel::testing::FixturePath(), true).Ok());
  }
  std::future<config::Result<void>> done;
  auto server = StartServer(true, done);
  CallServer();
  server->Stop();
  ASSERT_TRUE(done.get().ok());  // shuts the provider down, which exports the rest

  ASSERT_TRUE(WaitFor([](const auto& s) { return !Prefixed(s, "SELECT usages").empty(); }));
  const auto spans = receiver_.spans();
  const auto* grpcCall = Named(spans, "oskel.io.api.oskel.v1alpha1.Oskel/ListProducts");
  // The REST request is traced under the name of the RPC method it maps to, not under its URL
  // path.
  const auto* restCall = Named(spans, "oskel.io.api.oskel.v1alpha1.Oskel/GetResourceUsage");
  ASSERT_TRUE(grpcCall && restCall);
  const auto products = Prefixed(spans, "SELECT product_lists");
  const auto usages = Prefixed(spans, "SELECT usages");
  // Without these two checks the loops below would pass on empty lists.
  ASSERT_FALSE(products.empty());
  ASSERT_FALSE(usages.empty());
  for (const auto* s : products) {
    ExpectStatement(*s);
    EXPECT_EQ(s->parent_span_id(), grpcCall->span_id());
    EXPECT_EQ(s->trace_id(), grpcCall->trace_id());
  }
  for (const auto* s : usages) {
    ExpectStatement(*s);
    EXPECT_EQ(s->parent_span_id(), restCall->span_id());
    // An empty table: the lookup failed, and the span says so.
    EXPECT_EQ(s->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(s->status().message(), "record not found");
  }
}

TEST_P(DbSpans, NothingLeavesTheProcessWithExportOff) {
  auto running = StartCollector(false);
  // With export off there are no spans to wait for, so a stored product row serves as the sign
  // that the cycle has done its work; the span argument is ignored.
  ASSERT_TRUE(WaitFor([&](const auto&) { return db::NewOskelDomain()->Products(client::db::Context::Background())
                                                     ->GetLatest().error.Ok(); }));
  StopCollector(running);
  running.collector->cleanOutdatedData(model::Time(std::chrono::seconds(1)));
  std::future<config::Result<void>> done;
  auto server = StartServer(false, done);
  CallServer();
  server->Stop();
  ASSERT_TRUE(done.get().ok());
  EXPECT_FALSE(otel::TracingEnabled());
  // Export set up now sends one span, and it arrives alone: nothing of the
  // programs' was buffered to go with it or went before it.
  auto shutdown = util::InitTracer("", "test");
  ASSERT_TRUE(shutdown);
  otel::GetTracerProvider()->GetTracer("marker")->StartSpan("marker", {})->End();
  // Shutting down flushes the marker, which may still be waiting in the batch.
  shutdown();
  ASSERT_TRUE(WaitFor([](const auto& s) { return Named(s, "marker") != nullptr; }));
  const auto spans = receiver_.spans();
  ASSERT_EQ(spans.size(), 1u) << spans[spans.size() - 1].name();
  // Counting requests as well catches an export that carried no spans, which the span count would
  // miss.
  EXPECT_EQ(receiver_.requests().size(), 1u);
}

OSKEL_INSTANTIATE_FOR_BACKENDS(DbSpans);

}  // namespace
}  // namespace oskel
