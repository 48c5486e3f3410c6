#pragma once
// The JSON held in the snapshot text columns: compact, members in the
// order listed here, map members sorted by key, members left out when zero
// or empty (except where noted), enum values as numbers, and a list that was
// never started written as null (alert lines: [] instead).
//
// Readers take members in any order, treat a missing member as zero or
// empty, ignore unknown members and read null as an empty list. They return
// an error text, empty on success.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oskel::model {

// {"total":N,"healthy":N}, each left out when zero; both zero: {}.
struct ResourceCount {
  std::int32_t total = 0;
  std::int32_t healthy = 0;
  bool operator==(const ResourceCount&) const = default;
};

// One cluster of the resource summary's cluster list.
struct ClusterInfo {
  std::string name;
  std::int32_t provider = 0;
  std::vector<std::int32_t> node_arch;
  std::vector<std::int32_t> node_container_runtime;
  std::vector<std::int32_t> cluster_features;
  std::vector<std::int32_t> node_os;
  bool operator==(const ClusterInfo&) const = default;
};

// One entry of a pod-summary view.
struct SummaryInstance {
  std::string cluster;
  std::string namespace_;
  std::string pod;
  std::optional<ResourceCount> pod_count;  // left out when absent
  bool operator==(const SummaryInstance&) const = default;
};

struct ProductID {
  std::int32_t id = 0;
  bool operator==(const ProductID&) const = default;
};

// {"usage":F,"total":F}: both always written, 32-bit floats in shortest form.
struct ResourceUsage {
  float usage = 0;
  float total = 0;
  bool operator==(const ResourceUsage&) const = default;
};

struct UsageInstantResult {
  ResourceUsage cpu, memory, pod, disk;  // always all four
  bool operator==(const UsageInstantResult&) const = default;
};

struct UsageSample {
  std::int64_t timestamp = 0;
  std::string value;
  bool operator==(const UsageSample&) const = default;
};

// {"cpu":[...]|null,"memory":[...]|null}; an empty series is written null.
struct UsageRangeResult {
  std::vector<UsageSample> cpu;
  std::vector<UsageSample> memory;
  bool operator==(const UsageRangeResult&) const = default;
};

std::string EncodeResourceCount(const ResourceCount& c);
std::string EncodeClusterList(const std::vector<ClusterInfo>& clusters);        // [] -> null
std::string EncodeSummaryInstances(const std::vector<SummaryInstance>& items);  // [] -> null
std::string EncodeAlertCount(const std::map<std::string, std::int64_t>& counts);
std::string EncodeAlertMessages(const std::vector<std::string>& lines);          // [] -> []
std::string EncodeProducts(const std::vector<ProductID>& products);              // [] -> null
std::string EncodeUsage(const UsageInstantResult& usage);
std::string EncodeUsageRange(const UsageRangeResult& range);

std::string DecodeResourceCount(const std::string& text, ResourceCount& out);
std::string DecodeClusterList(const std::string& text, std::vector<ClusterInfo>& out);
std::string DecodeSummaryInstances(const std::string& text, std::vector<SummaryInstance>& out);
// Counts are read as signed 32-bit numbers: one outside that range fails.
std::string DecodeAlertCount(const std::string& text, std::map<std::string, std::int32_t>& out);
std::string DecodeAlertMessages(const std::string& text, std::vector<std::string>& out);
std::string DecodeProducts(const std::string& text, std::vector<ProductID>& out);
std::string DecodeUsage(const std::string& text, UsageInstantResult& out);
std::string DecodeUsageRange(const std::string& text, UsageRangeResult& out);

// The shortest decimal text that reads back as the same 32-bit float, in
// plain notation unless the magnitude is below 1e-6 or at least 1e21.
std::string FormatFloat32(float f);

}  // namespace oskel::model
