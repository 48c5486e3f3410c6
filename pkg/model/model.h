#pragma once
// Snapshot records: one row of a snapshot table each. The collector writes
// them, the server reads the newest one. Text members hold compact JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskel::model {

// Row time stamps keep microseconds (the precision both databases store).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Table resource_summaries.
struct ResourceSummary {
  std::int64_t ID = 0;
  std::string Cluster;       // JSON ResourceCount of the clusters
  std::int32_t NamespaceNum = 0;
  std::string Node;          // JSON ResourceCount of the nodes
  std::string Pod;           // JSON ResourceCount of the pods
  std::string ClusterList;   // JSON list of cluster records
  Time UpdateAt{};
  bool operator==(const ResourceSummary&) const = default;
};

// Table pod_summaries. The three views are nullable columns; NULL reads as "".
struct PodSummary {
  std::int64_t ID = 0;
  std::string ClusterView;
  std::string NamespaceView;
  std::string PodView;
  Time UpdateAt{};
  bool operator==(const PodSummary&) const = default;
};

// Table alert_summaries.
struct AlertSummary {
  std::int64_t ID = 0;
  std::string Count;      // JSON map severity -> number of alerts
  std::string Messages;   // JSON list of alert lines
  Time UpdateAt{};
  bool operator==(const AlertSummary&) const = default;
};

// Table product_lists.
struct ProductList {
  std::int64_t ID = 0;
  std::string Product;    // JSON list of {"id": stored product number}
  Time UpdateAt{};
  bool operator==(const ProductList&) const = default;
};

// Table usages.
struct Usage {
  std::int64_t ID = 0;
  std::string Usage;       // JSON current usage of cpu, memory, pod and disk
  std::string UsageRange;  // JSON cpu and memory series of the last hour
  Time UpdateAt{};
  bool operator==(const model::Usage&) const = default;
};

// Stored product number of a registered platform module id (1..17), or none
// for a module that is not stored. Ids are compared as whole strings.
std::optional<std::int32_t> StoredProductNumber(std::string_view moduleId);

// True for the modules that are left out of the product list without a log line.
bool IsSilentlySkippedModule(std::string_view moduleId);

}  // namespace oskel::model
