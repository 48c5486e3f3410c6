// `oskel collector` and `oskel server` as processes: the collector points at
// the sibling fakes of this test and a scratch database; after its first
// cycle the five tables hold the figures the fakes imply, and the server
// answers them over REST.

#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/client/db/connect.h"
#include "test/support/collector_fixture.h"
#include "pkg/db/oskel_domain.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/http_get.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;
namespace av1 = ::lumarch::io::api::alert::v1alpha1;
namespace mv1 = ::lumarch::io::api::metric::v1alpha1;
namespace qv1 = ::v1alpha1::quorlent;
using namespace std::chrono_literals;

// A small platform: two clusters; the first has three API-server pods with
// the marker, nodes amd64, arm64, amd64, Ubuntu nodes and a namespace of 250
// pods.
void script(testing::SiblingFakes& f) {
  // Both clusters are Running, so the stored healthy count is 2. The summaries add up to 3 + 3 = 6
  // nodes, 250 + 4 = 254 pods and 240 + 4 = 244 ready pods, the figures that
  // FirstCycleStoresWhatTheFakesImply expects.
  tv1::clusters::ListClustersResponse clusters;
  for (const char* name : {"prod", "edge"}) {
    auto* c = clusters.add_items();
    c->mutable_metadata()->set_name(name);
    c->mutable_status()->set_phase(tv1::clusters::Running);
    c->mutable_status()->mutable_node_summary()->set_total_num(3);
    c->mutable_status()->mutable_node_summary()->set_ready_num(3);
    c->mutable_status()->mutable_pod_summary()->set_total_num(std::string(name) == "prod" ? 250 : 4);
    c->mutable_status()->mutable_pod_summary()->set_ready_num(std::string(name) == "prod" ? 240 : 4);
  }
  f.trevik.cluster.script.ListClusters.Reply(clusters);
  // Two entries for whichever cluster asks; over two clusters this makes the namespace count of 4.
  f.trevik.core.script.ListClusterNamespaceSummary.Handle([](const auto&, auto* resp) {
    resp->add_data();
    resp->add_data();
    return grpc::Status::OK;
  });
  // The second amd64 node checks that duplicates collapse: three nodes give node_arch [1,2], and
  // their common runtime gives node_container_runtime [1].
  f.trevik.core.script.ListNodes.Handle([](const auto& req, auto* resp) {
    for (const char* arch : {"amd64", "arm64", "amd64"}) {
      auto* n = resp->add_items();
      n->mutable_metadata()->set_name(req.cluster() + "-" + arch);
      n->mutable_status()->mutable_system_info()->set_architecture(arch);
      n->mutable_status()->mutable_system_info()->set_container_runtime_version("containerd://1.6.8");
    }
    return grpc::Status::OK;
  });
  // The cluster name is echoed from the request, so the later pod requests carry it and the
  // ListPods handler can tell prod from edge.
  f.trevik.core.script.ListClusterNamespaces.Handle([](const auto& req, auto* resp) {
    auto* ns = resp->add_items();
    ns->mutable_metadata()->set_name("apps");
    ns->mutable_metadata()->set_cluster(req.cluster());
    return grpc::Status::OK;
  });
  // One handler answers two collections. Requests for kube-system come from the API-server probe
  // of the resource collection; the others come from the pod collection, which asks per namespace
  // and phase.
  f.trevik.core.script.ListPods.Handle([](const auto& req, auto* resp) {
    if (req.namespace_() == "kube-system") {
      // Edge gets an empty reply, which is why its stored entry has no cluster_features key while
      // prod has one feature for each of its three pods.
      if (req.cluster() == "prod")
        for (int i = 0; i < 3; ++i) resp->add_items()->mutable_spec()->add_containers()->set_image("k8s:v1.25-zanr");
      return grpc::Status::OK;
    }
    const bool prod = req.cluster() == "prod";
    // The pod figures come from the pagination total, not from the number of items. A Succeeded
    // request matches neither branch and gets no total, so it adds 0 and prod's healthy count
    // stays 240.
    if (req.phase() == tv1::core::PodStatus::Running) {
      resp->mutable_pagination()->set_total(prod ? 240 : 4);
    } else if (req.phase() == 0) {
      resp->mutable_pagination()->set_total(prod ? 250 : 4);
      // At most 100 pods are listed although the total says 250, as a paged reply would be.
      for (int i = 0; i < (prod ? 100 : 4); ++i) {
        auto* p = resp->add_items();
        p->mutable_metadata()->set_name("pod-" + std::to_string(i));
        p->mutable_status()->set_phase(tv1::core::PodStatus::Running);
      }
    }
    return grpc::Status::OK;
  });
  // Any query other than node_os_info gets an empty vector, so the processor-model probe adds no
  // architecture.
  f.lumarch.metric.script.QueryMetric.Handle([](const auto& req, auto* resp) {
    if (req.query() == "node_os_info") (*resp->add_vector()->mutable_metric())["name"] = "Ubuntu 22.04.3 LTS";
    return grpc::Status::OK;
  });
  // The replies are matched to the queries by position: usage of cpu, memory and pods, then totals
  // of cpu, memory and pods, then disk usage and disk total. Hence cpu reads 12.5 of 40 and disk
  // 300 of 2000.
  mv1::BatchQueryResponse usage;
  for (const char* v : {"12.5", "64", "254", "40", "128", "1100", "300", "2000"})
    usage.add_data()->mutable_data()->add_vector()->mutable_values()->set_value(v);
  f.lumarch.metric.script.BatchQueryMetric.Reply(usage);
  // Only critical is set; info and warning must still be stored, as 0.
  av1::CountAlertResponse counts;
  (*counts.add_data()->add_items()->mutable_sum())["critical"] = 2;
  f.lumarch.alert.script.CountAlert.Reply(counts);
  // Of the four ids only pravix and zorbek-kafka are kept, stored as 1 and 12.
  qv1::ListQuorlentsResponse modules;
  for (const char* id : {"pravix", "oskel", "zorbek-kafka", "somebody-else"}) modules.add_data()->set_id(id);
  f.pravix.quorlents.script.ListQuorlents.Reply(modules);
}

// The body of a 200 answer, or "" (not listening yet, or another status).
std::string OkBody(int port, const std::string& target) {
  // A refused connection throws, and turning that into an empty string lets a caller poll until
  // the server listens. A 200 answer with an empty body looks the same as a failure.
  try {
    const auto answer = oskel::testing::HttpGet(port, target);
    return answer.status == 200 ? answer.body : "";
  } catch (const std::exception&) {
    return "";
  }
}

// The caller ("collector/collector.cc") of every ERROR line of a log, in order.
std::vector<std::string> errorLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t level = line.find("\tERROR\t");
    if (level == std::string::npos) continue;
    // The marker is seven characters long, two tabs and five letters, so this is where the caller
    // begins. The text up to the next colon is kept, which drops the line number after the file
    // name.
    const size_t from = level + 7;
    out.push_back(line.substr(from, line.find(':', from) - from));
  }
  return out;
}

// Runs the real binary as child processes against fakes that live in the test process, once per
// database backend. A test writes a config, starts the collector and then polls its log, its exit
// or its rows; the fixture keeps the process ids so that TearDown can end what is still running.
class CollectorBinary : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    script(fakes_);
  }
  void TearDown() override {
    // Zero means no child. The check matters because kill and waitpid take 0 to mean the whole
    // process group, so the test would signal itself. Children are stopped and reaped before the
    // base class tears down its part.
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      int st = 0;
      ::waitpid(server_pid_, &st, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    DatabaseTest::TearDown();
  }

  // The interval of 3600 seconds keeps a second cycle from starting during a test. Process id and
  // backend name in the path keep parallel runs and the backends apart. The stream closes on
  // return, so the file is complete before start() hands it to the child.
  std::string writeConfig(const std::string& fixturePath = oskel::testing::FixturePath()) {
    const auto o = scratch_->Options();
    const std::string path = "/tmp/oskel-collector-binary-" + std::to_string(::getpid()) + "-" + GetParam().name + ".yaml";
    std::ofstream f(path);
    f << "tickerInterval: 3600\nfixturePath: " << fixturePath << "\ndatabase:\n  type: " << o.Type
      << "\n  host: " << o.Host
      << "\n  port: " << o.Port << "\n  user: " << o.User << "\n  password: \"" << o.Password
      << "\"\n  database: " << o.Database << "\nexternalSource:\n  trevikApiserver: " << fakes_.trevik.Address()
      << "\n  lumarchServer: " << fakes_.lumarch.Address() << "\n  pravixServer: " << fakes_.pravix.Address()
      << "\nlog:\n  level: info\n";
    return path;
  }

  void start(const std::string& config) {
    log_ = config + ".log";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // In the child both output streams go to the one log file, which logText() reads. If exec
    // fails, _exit leaves without running the exit handlers inherited from the test, and status
    // 127 differs from the 1 that the failure tests expect.
    if (pid_ == 0) {
      FILE* out = std::freopen(log_.c_str(), "w", stdout);
      (void)out;
      ::dup2(::fileno(stdout), 2);
      ::execl(OSKEL_BINARY, OSKEL_BINARY, "collector", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The collector process has ended (it is reaped then, its status kept).
  bool ended() {
    int st = 0;
    // WNOHANG makes this a poll: waitpid returns 0 while the child runs. After the first true,
    // pid_ is 0 and later calls return false, so a caller must stop polling at the first true; the
    // zero also keeps TearDown from signalling a reaped id.
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = 0;
    status_ = st;
    return true;
  }

  // Waits (bounded) until the collector has written all five rows; false
  // when it ended first.
  bool waitForRows(db::OskelDomain& d) {
    const auto ctx = db::Context::Background();
    // Kept outside the lambda because polling stops both on success and on an early exit, and only
    // this flag tells the two apart.
    bool stored = false;
    oskel::testing::Eventually([&] {
      stored = d.ResourceSummary(ctx)->GetLatest().error.Ok() && d.PodSummary(ctx)->GetLatest().error.Ok() &&
               d.AlertSummary(ctx)->GetLatest().error.Ok() && d.Products(ctx)->GetLatest().error.Ok() &&
               d.Usage(ctx)->GetLatest().error.Ok();
      return stored || ended();
    }, 30s);
    return stored;
  }

  // Reads the whole file afresh at each call, so it can be polled while the child writes; a log
  // that does not exist yet reads as empty.
  std::string logText() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // `oskel server` with skipAuth on `port`, reading the same database.
  void startServer(int port) {
    const auto o = scratch_->Options();
    server_config_ = "/tmp/oskel-server-binary-" + std::to_string(::getpid()) + "-" + GetParam().name + ".yaml";
    {
      // The inner block closes the stream, so the config is on disk before the fork.
      std::ofstream f(server_config_);
      f << "insecurePort: " << port << "\nskipAuth: true\ndatabase:\n  type: " << o.Type << "\n  host: " << o.Host
        << "\n  port: " << o.Port << "\n  user: " << o.User << "\n  password: \"" << o.Password
        << "\"\n  database: " << o.Database << "\nexternalSource:\n  pravixServer: " << fakes_.pravix.Address()
        << "\nlog:\n  level: info\n";
    }
    const std::string log = server_config_ + ".log";
    server_pid_ = ::fork();
    ASSERT_GE(server_pid_, 0);
    // Same redirection and exec as in start(), but into the server's own log, so the two processes
    // can be checked apart.
    if (server_pid_ == 0) {
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      ::dup2(::fileno(stdout), 2);
      ::execl(OSKEL_BINARY, OSKEL_BINARY, "server", "-c", server_config_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  testing::SiblingFakes fakes_;
  pid_t server_pid_ = 0;
  std::string server_config_;
  pid_t pid_ = 0;
  // The raw status from waitpid, to be read through WIFEXITED and WEXITSTATUS; -1 until ended()
  // has returned true.
  int status_ = -1;
  std::string log_;
};

// The database answers but the migration files are not where fixturePath
// says: the collector ends, saying that it could not migrate and which
// folder it looked for.
TEST_P(CollectorBinary, MissingMigrationFolderIsNamed) {
  // Only named, not created, so the migrations folder below it cannot be opened.
  const std::string fixture = "/tmp/oskel-no-fixture-" + std::to_string(::getpid());
  const std::string config = writeConfig(fixture);
  start(config);
  ASSERT_TRUE(oskel::testing::Eventually([&] { return ended(); }, 30s))
      << "the collector did not end on the missing migrations folder: " << logText();
  // WIFEXITED comes first because the exit code has meaning only for a process that ended by
  // itself, not by a signal.
  EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 1) << status_;
  const std::string log = logText();
  const std::string folder = fixture + "/db/" + GetParam().name;
  // One line, the collector's: the runner's report as it stands, then what
  // to fix.
  EXPECT_EQ(errorLines(log), std::vector<std::string>{"collector/collector.cc"}) << log;
  EXPECT_NE(log.find("failed to migrate db\t{\"error\":\"failed to create new migrate instance: open " + folder +
                     ": No such file or directory; fixturePath must name the folder that holds db/" +
                     GetParam().name + "\"}\n"),
            std::string::npos)
      << log;
  // The database did answer, so the failure must not be reported as a connection problem.
  EXPECT_EQ(log.find("failed to connect db"), std::string::npos) << log;
  std::remove(config.c_str());
  std::remove(log_.c_str());
}

// A schema left dirty by an earlier run: the collector ends, and its line
// says how to repair the bookkeeping row.
TEST_P(CollectorBinary, DirtySchemaSaysHowToRepairIt) {
  {
    // The block lets this test's database handle go out of scope before the collector starts. The
    // bookkeeping table is made by hand with version 1 marked dirty, as a migration that broke off
    // would leave it.
    auto options = scratch_->Options();
    auto opened = client::db::OpenDB(options);
    ASSERT_TRUE(opened.error.Ok()) << opened.error.Text();
    // The flag is spliced into the SQL as a literal, 1 for mysql and true otherwise, since a
    // strict boolean column does not accept an integer.
    const std::string dirty = GetParam().name == "mysql" ? "1" : "true";
    client::db::Error err = opened.value->Run(client::db::Context::Background(), "dirty", [&](soci::session& s, long long&) {
      s << "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)";
      s << "INSERT INTO schema_migrations (version, dirty) VALUES (1, " + dirty + ")";
      return client::db::Error();
    });
    ASSERT_TRUE(err.Ok()) << err.Text();
  }
  const std::string config = writeConfig();
  start(config);
  ASSERT_TRUE(oskel::testing::Eventually([&] { return ended(); }, 30s))
      << "the collector did not end on the dirty schema: " << logText();
  EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 1) << status_;
  const std::string log = logText();
  // The message must name the very file of version 1 for this backend, so the operator knows which
  // statements to finish or undo.
  const std::string up = oskel::testing::FixturePath() + "/db/" + GetParam().name + "/1_create_snapshot_tables.up.sql";
  // One line, the collector's, with the repair in the error.
  EXPECT_EQ(errorLines(log), std::vector<std::string>{"collector/collector.cc"}) << log;
  EXPECT_NE(log.find("failed to migrate db\t{\"error\":\"failed to migrate: Dirty database version 1: an earlier "
                     "migration stopped part way; schema_migrations marks version 1 dirty: its migration stopped part "
                     "way. To repair, either finish by hand what " + up +
                     " does and run UPDATE schema_migrations SET dirty = false, or undo what it did and run DELETE "
                     "FROM schema_migrations; then start the collector again\"}\n"),
            std::string::npos)
      << log;
  // The repair is given as SQL statements, so the word must not turn up in the log.
  EXPECT_EQ(log.find("force"), std::string::npos) << log;
  std::remove(config.c_str());
  std::remove(log_.c_str());
}

// Follows the scripted figures from the fakes through the collector into the database, and from
// there through the server to its REST answers.
TEST_P(CollectorBinary, FirstCycleStoresWhatTheFakesImply) {
  const std::string config = writeConfig();
  start(config);
  // The collector migrates the scratch database; wait for its tables.
  std::unique_ptr<db::OskelDomain> domain;
  oskel::testing::Eventually([&] {
    auto options = scratch_->Options();
    auto opened = client::db::OpenDB(options);
    if (opened.error.Ok()) {
      auto d = db::NewOskelDomain(opened.value);
      auto probe = d->Products(db::Context::Background())->GetLatest();
      // Not found is good news here: the table exists but has no row yet. Any other error means
      // the migration has not got that far, so the next try opens the database again.
      if (probe.error.Ok() || probe.error.Is(client::db::ErrorKind::kNotFound)) domain = std::move(d);
    }
    return domain || ended();
  }, 30s);
  ASSERT_TRUE(domain) << logText();
  ASSERT_TRUE(waitForRows(*domain)) << logText();

  const auto ctx = db::Context::Background();
  auto r = domain->ResourceSummary(ctx)->GetLatest().value;
  EXPECT_EQ(r.Cluster, R"({"total":2,"healthy":2})");
  EXPECT_EQ(r.Node, R"({"total":6,"healthy":6})");
  EXPECT_EQ(r.Pod, R"({"total":254,"healthy":244})");
  EXPECT_EQ(r.NamespaceNum, 4);
  // The feature 5 stands once for each marked API-server pod, without collapsing duplicates, while
  // architectures, runtimes and systems are distinct values.
  EXPECT_EQ(r.ClusterList,
            R"([{"name":"prod","node_arch":[1,2],"node_container_runtime":[1],"cluster_features":[5,5,5],"node_os":[5]},)"
            R"({"name":"edge","node_arch":[1,2],"node_container_runtime":[1],"node_os":[5]}])");
  auto p = domain->PodSummary(ctx)->GetLatest().value;
  EXPECT_EQ(p.NamespaceView,
            R"([{"cluster":"prod","namespace":"apps","pod_count":{"total":250,"healthy":240}},)"
            R"({"cluster":"edge","namespace":"apps","pod_count":{"total":4,"healthy":4}}])");
  EXPECT_EQ(domain->Products(ctx)->GetLatest().value.Product, R"([{"id":1},{"id":12}])");
  auto a = domain->AlertSummary(ctx)->GetLatest().value;
  EXPECT_EQ(a.Count, R"({"critical":2,"info":0,"warning":0})");
  EXPECT_EQ(a.Messages, "[]");
  auto u = domain->Usage(ctx)->GetLatest().value;
  EXPECT_EQ(u.Usage,
            R"({"cpu":{"usage":12.5,"total":40},"memory":{"usage":64,"total":128},"pod":{"usage":254,"total":1100},"disk":{"usage":300,"total":2000}})");
  // The rows of one cycle carry the same time, though they are stored one after another.
  EXPECT_EQ(r.UpdateAt, u.UpdateAt);

  // The cycle logs its end after the last collection has stored its row, so
  // the line may follow the rows by a moment.
  std::string log;
  // The assignment inside the predicate leaves the last text read in log, for the checks and their
  // failure output.
  oskel::testing::Eventually([&] { return (log = logText()).find("finish collect") != std::string::npos; }, 10s);
  EXPECT_NE(log.find("start to collect"), std::string::npos) << log;
  EXPECT_NE(log.find("finish collect"), std::string::npos) << log;

  // End to end: the server answers the figures the collector stored.
  const oskel::testing::FreePort reserved;
  const int port = reserved.Port();
  startServer(port);
  std::string summary;
  // Only this first request has to be polled, since the server may not listen yet; the later ones
  // are sent once. Should one fail, OkBody gives an empty string and the JSON parser throws, which
  // fails the test.
  oskel::testing::Eventually([&] { return !(summary = OkBody(port, "/apis/oskel.io/v1alpha1/resource/summary")).empty(); },
                             10s);
  ASSERT_FALSE(summary.empty());
  auto j = nlohmann::json::parse(summary);
  EXPECT_EQ(j["podCount"]["total"], 254);
  EXPECT_EQ(j["namespaceCount"], 4);
  // The database holds numbers and the server answers names: 5 becomes zarn, and 1 and 2 become
  // AMD64 and ARM64.
  EXPECT_EQ(j["clusterItems"][0]["clusterFeatures"], nlohmann::json::parse(R"(["zarn","zarn","zarn"])"));
  EXPECT_EQ(j["clusterItems"][0]["nodeArch"], nlohmann::json::parse(R"(["AMD64","ARM64"])"));
  auto products = nlohmann::json::parse(OkBody(port, "/apis/oskel.io/v1alpha1/products"));
  ASSERT_EQ(products["items"].size(), 2u);
  EXPECT_EQ(products["items"][0]["id"], "PRAVIX");
  EXPECT_EQ(products["items"][1]["id"], "ZORBEK");
  auto pods = nlohmann::json::parse(OkBody(port, "/apis/oskel.io/v1alpha1/resource/pods?type=BY_NAMESPACE"));
  EXPECT_EQ(pods["items"][0]["podCount"]["total"], 250);
  auto alerts = nlohmann::json::parse(OkBody(port, "/apis/oskel.io/v1alpha1/alert/summary"));
  EXPECT_EQ(alerts["alertCount"]["critical"], 2);
  auto usage = nlohmann::json::parse(OkBody(port, "/apis/oskel.io/v1alpha1/resource/usage"));
  EXPECT_EQ(usage["cpu"]["total"], 40);

  // Every line names the code that logged it, the lines of the libraries
  // beneath too (migrations, the skip-auth line).
  std::ifstream serverLogFile(server_config_ + ".log");
  const std::string serverLog(std::istreambuf_iterator<char>(serverLogFile), {});
  const std::string collectorLog = logText();
  EXPECT_NE(serverLog.find("\tINFO\tauth/auth.cc:"), std::string::npos) << serverLog;
  EXPECT_NE(serverLog.find("skip auth mode is on!!!"), std::string::npos) << serverLog;
  EXPECT_NE(collectorLog.find("\tINFO\tdb/migrate.cc:"), std::string::npos) << collectorLog;
  // Between two tabs is the caller's place in a line, so this finds a line whose caller could not
  // be named.
  EXPECT_EQ(serverLog.find("\tundefined\t"), std::string::npos) << serverLog;
  EXPECT_EQ(collectorLog.find("\tundefined\t"), std::string::npos) << collectorLog;
  // Reached only when no ASSERT has ended the test early, so such a failure leaves its configs and
  // logs in /tmp for inspection.
  std::remove(server_config_.c_str());
  std::remove((server_config_ + ".log").c_str());
  std::remove(config.c_str());
  std::remove(log_.c_str());
}

OSKEL_INSTANTIATE_FOR_BACKENDS(CollectorBinary);

}  // namespace
}  // namespace oskel::collector
