// Fills the five snapshot tables with rows shaped like a large installation:
// 100 clusters in the cluster list, pod views of a few hundred entries,
// every product, alert counts and lines, usage with an hour of history.
// Applies the migrations first (needs the folder holding db/).
//
//   oskel_bench_seed <fixturePath> <rows per table> [postgres|mysql]
// OSKEL_BENCH_SEED_PODS=N makes the pod view N entries long (default 400).
// Connection from OSKEL_TEST_PG_{HOST,PORT,USER,PASSWORD,DATABASE}, or
// OSKEL_TEST_MYSQL_... for mysql.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "pkg/model/encoding.h"

namespace {

namespace model = oskel::model;

// Unset and empty variables look the same to callers, and no null pointer reaches std::string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<model::ClusterInfo> Clusters() {
  std::vector<model::ClusterInfo> out;
  for (int i = 0; i < 100; ++i) {
    model::ClusterInfo c;
    c.name = "cluster-" + std::to_string(i);
    // Providers cycle through 0 to 11 and the runtime below alternates between 1 and 2, so the
    // list is not one row repeated; the remaining lists are equal for all clusters.
    c.provider = i % 12;
    c.node_arch = {1, 2};
    c.node_container_runtime = {1 + i % 2};
    c.cluster_features = {1, 2, 3};
    c.node_os = {5, 6};
    out.push_back(std::move(c));
  }
  return out;
}

// View 0: one entry per cluster; 1: per namespace; 2: per pod (400, or
// OSKEL_BENCH_SEED_PODS for a large answer: some 70 bytes of protobuf each).
std::vector<model::SummaryInstance> View(int kind) {
  std::vector<model::SummaryInstance> out;
  const std::string pods_env = Env("OSKEL_BENCH_SEED_PODS");
  // A value that is not a number becomes 0 here, which makes the pod view empty.
  const int pods = pods_env.empty() ? 400 : std::atoi(pods_env.c_str());
  const int n = kind == 0 ? 100 : kind == 1 ? 300 : pods;
  for (int i = 0; i < n; ++i) {
    model::SummaryInstance s;
    // The names wrap at different lengths. For kind 2 and i = 137 the entry is cluster-37,
    // namespace-26, workload-137, with counts 57 and 55. As 100 and 37 share no factor, a cluster
    // and namespace pair repeats only after 3700 entries, so the 300 entries of view 1 are
    // distinct.
    s.cluster = "cluster-" + std::to_string(i % 100);
    if (kind >= 1) s.namespace_ = "namespace-" + std::to_string(i % 37);
    if (kind == 2) s.pod = "workload-" + std::to_string(i) + "-7d9f8c6b5-x2kqp";
    s.pod_count = model::ResourceCount{40 + i % 20, 38 + i % 20};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // With a wrong argument count this falls back to "postgres", and the count check below still
  // refuses the command line.
  const std::string type = argc == 4 ? argv[3] : "postgres";
  if ((argc != 3 && argc != 4) || (type != "postgres" && type != "mysql")) {
    std::cerr << "usage: oskel_bench_seed <fixturePath> <rows per table> [postgres|mysql]\n";
    return 2;
  }
  // Text that is not a number gives 0: the database is still connected, but no row is written.
  const int rows = std::atoi(argv[2]);
  const std::string env = type == "mysql" ? "OSKEL_TEST_MYSQL_" : "OSKEL_TEST_PG_";
  oskel::client::db::Options opt;
  opt.Type = type;
  opt.Host = Env((env + "HOST").c_str());
  // An unset port variable is passed on as port 0.
  opt.Port = std::atoi(Env((env + "PORT").c_str()).c_str());
  opt.User = Env((env + "USER").c_str());
  opt.Password = Env((env + "PASSWORD").c_str());
  opt.Database = Env((env + "DATABASE").c_str());
  // Connecting comes first because the domain and context used below need an open database; the
  // error converts to true on failure.
  if (auto err = oskel::client::db::ConnectDB(opt, argv[1], true)) {
    std::cerr << "seed: " << err.Text() << "\n";
    return 1;
  }
  auto domain = oskel::db::NewOskelDomain();
  auto ctx = oskel::client::db::Context::Background();
  // Cut to microseconds, the finest step that PostgreSQL and MySQL timestamps hold.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

  // All texts are encoded once, before the insert loop, so the rows of a table differ only in
  // their time and the loop spends its time on inserts.
  const std::string clusters = model::EncodeClusterList(Clusters());
  const std::string byCluster = model::EncodeSummaryInstances(View(0));
  const std::string byNamespace = model::EncodeSummaryInstances(View(1));
  const std::string byPod = model::EncodeSummaryInstances(View(2));
  std::vector<model::ProductID> products;
  for (int i = 1; i <= 17; ++i) products.push_back({i});
  const std::string productText = model::EncodeProducts(products);
  const std::string alertCount = model::EncodeAlertCount({{"critical", 3}, {"warning", 12}, {"info", 41}});
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i)
    lines.push_back("cluster-" + std::to_string(i % 100) + ": pod workload-" + std::to_string(i) +
                    " restarted 5 times in the last 10 minutes");
  const std::string alertLines = model::EncodeAlertMessages(lines);
  model::UsageInstantResult usage{{0.42f, 3200}, {0.61f, 12800}, {0.35f, 11000}, {0.55f, 512000}};
  model::UsageRangeResult range;
  // Sixty points, one a minute, starting 3600 seconds ago: the last is at t0 + 3540, a minute
  // before now. The cpu values climb from "0.400000" to "0.459000" and memory from "0.600000" to
  // "0.659000".
  const long long t0 = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3600;
  for (int i = 0; i < 60; ++i) {
    range.cpu.push_back({t0 + 60 * i, std::to_string(0.40 + 0.001 * i)});
    range.memory.push_back({t0 + 60 * i, std::to_string(0.60 + 0.001 * i)});
  }
  const std::string usageText = model::EncodeUsage(usage);
  const std::string rangeText = model::EncodeUsageRange(range);

  for (int r = 0; r < rows; ++r) {
    // Rows go in oldest first, a minute apart: with 3 rows they lie 3, 2 and 1 minutes back, so
    // none carries a time in the future.
    const model::Time at = now - std::chrono::minutes(rows - r);
    model::ResourceSummary rs{0, model::EncodeResourceCount({100, 97}), 1200, model::EncodeResourceCount({2400, 2391}),
                              model::EncodeResourceCount({52000, 51870}), clusters, at};
    model::PodSummary ps{0, byCluster, byNamespace, byPod, at};
    model::AlertSummary as{0, alertCount, alertLines, at};
    model::ProductList pl{0, productText, at};
    model::Usage us{0, usageText, rangeText, at};
    // The initializers run in order and all five inserts are tried before an error is looked at,
    // so one failing table does not keep the other four from getting this round's row.
    oskel::client::db::Error errs[] = {
        domain->ResourceSummary(ctx)->Create(rs).error, domain->PodSummary(ctx)->Create(ps).error,
        domain->AlertSummary(ctx)->Create(as).error, domain->Products(ctx)->Create(pl).error,
        domain->Usage(ctx)->Create(us).error};
    for (const auto& e : errs) {
      if (e) {
        std::cerr << "seed: " << e.Text() << "\n";
        // Stops at the first error found; nothing here takes back the rows of earlier rounds.
        return 1;
      }
    }
  }
  std::cout << "seeded " << rows << " rows per table (cluster list " << clusters.size() << " bytes, pod view "
            << byPod.size() << " bytes)\n";
  return 0;
}
