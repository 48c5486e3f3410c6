#pragma once

// The collector: every tick it asks the sibling services for the overview's
// figures and stores them as one new snapshot row per collection.
//
//   auto c = collector::NewOskelCollector(option);   // dials the six clients
//   c.value()->Run();                                // never returns
//
// The collections and their conversions are plain members so they can be
// driven one by one against fake sibling services.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "oskel/v1alpha1/oskel_type.pb.h"
#include "pkg/collector/entry.h"
#include "pkg/config/options.h"
#include "pkg/config/result.h"
#include "pkg/db/stores.h"
#include "pkg/model/encoding.h"
#include "pkg/model/model.h"
#include "platform/otel/context.h"
#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"
#include "trevik-api/v1alpha1/apiextensions_client.h"
#include "trevik-api/v1alpha1/cluster_client.h"
#include "trevik-api/v1alpha1/core_client.h"

namespace oskel::collector {

namespace oskelv1 = ::oskel::io::api::oskel::v1alpha1;

// The six sibling clients, shared by every cycle.
struct Clients {
  std::shared_ptr<::trevik::io::api::v1alpha1::ClusterClient> TrevikClusterClient;
  std::shared_ptr<::trevik::io::api::v1alpha1::CoreClient> TrevikCoreClient;
  std::shared_ptr<::trevik::io::api::v1alpha1::ApiextensionsClient> TrevikApiextensionsClient;
  std::shared_ptr<::lumarch::io::api::lumarch::v1alpha1::AlertClient> LumarchAlertClient;
  std::shared_ptr<::lumarch::io::api::lumarch::v1alpha1::MetricClient> LumarchMetricClient;
  std::shared_ptr<::v1alpha1::quorlent::QuorlentsClient> PravixProductsClient;
};

// A failed step's text ("failed to list cluster: ...").
struct Failure {
  std::string text;
};

// A step's value, or the failure that stopped it. Like every result type
// here it converts to true on success.
template <class T>
struct Result {
  T value{};
  std::optional<Failure> error;
  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// The three pod views, each at most 100 entries.
struct podSummary {
  std::vector<model::SummaryInstance> clusterData;
  std::vector<model::SummaryInstance> namespaceData;
  std::vector<model::SummaryInstance> podData;
};

// Alert counts by severity ("critical", "info", "warning") and alert lines.
struct alertSummary {
  std::map<std::string, std::int64_t> count;
  std::vector<std::string> messages;
};

struct usageResult {
  model::UsageInstantResult Usage;
  model::UsageRangeResult UsageRange;
};

// The eight usage queries, in the order they are sent.
inline constexpr const char* globalCpuUsage = "sum(cluster_cpu_usage)";
inline constexpr const char* globalMemoryUsage = "sum(cluster_memory_usage)";
inline constexpr const char* globalPodCount = "sum(cluster_pod_count)";
inline constexpr const char* globalCpuCapacity = "sum(kube_node_status_capacity{resource=\"cpu\"})";
inline constexpr const char* globalMemoryCapacity = "sum(kube_node_status_capacity{resource=\"memory\"})";
inline constexpr const char* globalPodCapacity = "sum(kube_node_status_capacity{resource=\"pods\"})";
inline constexpr const char* globalDiskSizeUsage = "sum(cluster_disk_size_usage)";
inline constexpr const char* globalDiskSizeCapacity = "sum(cluster_disk_size_capacity)";
// Points wanted in the last hour's series.
inline constexpr int pointSize = 30;

// The shortest deadline a sibling or store call gets: a peer that never
// answers must not hold a collection (and its threads) for ever.
inline constexpr std::chrono::seconds kMinCallTimeout{60};
// Deadline of each sibling call as a multiple of the tick interval.
inline constexpr int kCallTimeoutTicks = 5;

// The next due time of a periodic timer that was due at `due` and served at
// `now`: ticks that passed meanwhile are dropped, so at most one waits.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point now);

// The deadline of one call for a tick interval of `interval` seconds.
std::chrono::milliseconds CallTimeoutFor(int intervalSeconds);

// How a collector runs besides what its option says: its clock, the periods
// of its loop, the deadline of its calls and whether Run connects the
// database. The defaults are the program's.
struct Settings {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The clock of cycle stamps and clean-up cut-offs.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Time between collections; unset: the option's tick interval in seconds.
  std::optional<std::chrono::milliseconds> tick;
  // Time between clean-ups, and how long a row is kept.
  std::chrono::milliseconds cleanPeriod{std::chrono::hours(12)};
  std::chrono::milliseconds retention{std::chrono::hours(12)};
  // Deadline of each sibling and store call; unset: CallTimeoutFor the
  // option's tick interval.
  std::optional<std::chrono::milliseconds> callTimeout;
  // Run connects and migrates the option's database first; without, it uses
  // the stores it was given as they are.
  bool connectDatabase = true;
};

class OskelCollector final : public Collector {
 public:
  // A collector over clients and stores made elsewhere (tests: fakes).
  OskelCollector(config::OskelCollectorOption option, std::shared_ptr<const db::OskelDomain> domain, Clients clients,
                 Settings settings = {});

  // Runs the loop; returns only when the database cannot be connected or
  // migrated (with that error) or when Stop was called.
  config::Result<void> Run() override;
  // Ends a running loop after its current step (for tests; the program ends
  // by a signal).
  void Stop();

  // One cycle: the five collections side by side; returns when all ended.
  void Collect();
  // Deletes from the five tables the rows stamped before `before`.
  void cleanOutdatedData(model::Time before);

  // The collections, each under `ctx` (the collection's span).
  Result<oskelv1::GetResourceSummaryResponse> collectResource(const otel::Context& ctx,
                                                              ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient);
  std::vector<oskelv1::NodeOS> getNodeOsInfo(const otel::Context& ctx,
                                             ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient,
                                             const std::string& cluster);
  std::vector<oskelv1::NodeArch> getExtraNodeCpuInfo(const otel::Context& ctx,
                                                     ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient,
                                                     const std::string& cluster);
  Result<podSummary> collectPods(const otel::Context& ctx);
  Result<std::vector<oskelv1::product>> collectProduct(const otel::Context& ctx);
  Result<alertSummary> collectAlertSummary(const otel::Context& ctx);
  Result<usageResult> collectUsage(const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient);

  // Waits until no cycle started by the loop is running (tests).
  void WaitForCycles();

  const Clients& clients() const { return clients_; }

 private:
  Result<usageResult> collectInstantUsage(const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                          usageResult result);
  Result<usageResult> collectRangeUsage(const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                        usageResult result);
  std::vector<std::string> probe(const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                 const std::string& cluster, const char* metric, const char* label);
  // A client context carrying the call deadline.
  std::unique_ptr<grpc::ClientContext> callContext() const;
  db::Context storeContext() const;
  model::Time now() const;

  config::OskelCollectorOption opt;
  std::shared_ptr<const db::OskelDomain> domain;
  Clients clients_;

  Settings settings_;
  std::chrono::milliseconds callTimeout_;
  std::atomic<bool> stop_{false};
  std::mutex cyclesMu_;
  std::condition_variable cyclesDone_;
  int cyclesInFlight_ = 0;
};

// Dials the six sibling clients (the database is connected by Run).
config::Result<std::unique_ptr<OskelCollector>> NewOskelCollector(const config::OskelCollectorOption& option);

// Conversions of collection results into snapshot records; a failure is the
// encoder's text.
Result<model::ResourceSummary> convertResourceToModel(const oskelv1::GetResourceSummaryResponse& response);
Result<model::PodSummary> convertPodSummaryToModel(const podSummary& summary);
Result<model::AlertSummary> convertAlertSummaryToModel(const alertSummary& summary);
Result<model::ProductList> convertProductToModelProduct(const std::vector<oskelv1::product>& products);
Result<model::Usage> convertUsageToModel(const usageResult& usage);

// (query, value) pairs of the instant usage answer into the usage record.
model::UsageInstantResult makeUsageInstantResult(const std::vector<std::pair<std::string, std::string>>& pairs);
// A decimal text rounded to 32 bits; 0 for a text that is no number or lies
// beyond the 32-bit range. "NaN" and "Inf" are numbers.
float parseStringToFloat32(const std::string& text);
// One alert line: "<local date>T<time> <rule>:<description>".
std::string alertLine(std::int64_t updateAt, const std::string& rule, const std::string& description);

}  // namespace oskel::collector
