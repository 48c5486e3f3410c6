/*
 * Builds reply messages from plain inputs: stored rows with JSON text columns, the build's version
 * record, the theme service's answer and configured thresholds. The row-based methods decode
 * columns into a fresh message and hand it over by unique_ptr; a column that does not decode ends
 * the call with an Err result, and the partly filled message is dropped. Product rows take two
 * steps: ProductsReply turns JSON into numbers, then FoldProducts turns numbers into items. The
 * only state that outlives a call is two constant tables, so the methods can be called in any
 * order.
 */
#include "pkg/service/replies.h"

#include <map>

#include <nlohmann/json.hpp>

#include "pkg/config/version.h"
#include "pkg/logger/logger.h"
#include "platform/proto/plain_json.h"
#include "platform/text/text.h"

namespace oskel::service {
namespace {

constexpr const char* kDataCorrupted = "data corrupted";

// T appears only in the return type, so it cannot be deduced and callers must spell it out.
template <typename T>
rpc::Result<T> Fail(const std::string& text) {
  return rpc::Result<T>::Err(grpc::Status(grpc::StatusCode::UNKNOWN, text));
}

template <typename T>
rpc::Result<T> Ok(std::unique_ptr<T> v) {
  return rpc::Result<T>::Ok(std::move(v));
}

struct ProductInfo {
  v1::ProductID id;
  const char* en;
  const char* cn;
  std::vector<v1::ProductFeature> features;
};

// Stored numbers 1 to 6, 13 and 14 are products of their own; 7 stands for
// the data-service product, whose features the other numbers contribute.
const std::map<int32_t, ProductInfo>& Products() {
  static const std::map<int32_t, ProductInfo> table = {
      {1, {v1::PRAVIX, "Global management", "全局管理", {}}},
      {2, {v1::TREVIK, "Container Management", "容器管理", {v1::WRENHOLTDATA, v1::FENDROSK, v1::VELERO}}},
      {3, {v1::DREVUN, "Workbench", "应用工作台", {v1::ARGOCD}}},
      {4, {v1::HARPLEN, "Service Mesh", "服务网格", {v1::TALLOWFIN, v1::ISTIO}}},
      {5, {v1::VINTUE, "Microservice Engine", "微服务引擎", {v1::CONTOUR, v1::ENVOY, v1::NACOS, v1::SENTINEL, v1::SEATA}}},
      {6,
       {v1::LUMARCH,
        "Lumarch",
        "可观测性",
        {v1::GRAFANA, v1::OPENTELEMETRY, v1::PROMETHEUS, v1::FLUENTBIT, v1::JAEGER, v1::VICTORIAMETRICS,
         v1::ELASTICSEARCH}}},
      {7, {v1::ZORBEK, "Data Service", "数据服务", {}}},
      {13, {v1::SOLVANTA, "Multi-Cloud container Orchestration", "多云编排", {v1::KARMADA}}},
      {14, {v1::TAMBERIN, "Container Registry", "镜像仓库", {v1::HARBOR}}},
  };
  return table;
}

// 7 is a key here and in Products(): as a stored number it means the RABBITMQ feature, while entry
// 7 of the other table supplies the title of the product these features are gathered under.
const std::map<int32_t, v1::ProductFeature>& DataServiceFeatures() {
  static const std::map<int32_t, v1::ProductFeature> table = {
      {7, v1::RABBITMQ}, {8, v1::ELASTICSEARCH}, {9, v1::MINIO},      {10, v1::REDIS},    {11, v1::MYSQL},
      {12, v1::KAFKA},   {15, v1::POSTGRESQL},   {16, v1::MONGODB},   {17, v1::ROCKETMQ},
  };
  return table;
}

// A number without an entry gives an empty string rather than an exception, because FoldProducts
// asks for the title before it knows which kind of number it has.
std::string Title(int32_t stored, bool english) {
  auto it = Products().find(stored);
  if (it == Products().end()) return "";
  return english ? it->second.en : it->second.cn;
}

}  // namespace

// The value is compared whole, not parsed as a preference list, so "en-US,en;q=0.9" gives false,
// as does a call without the entry.
bool getRequestLanguage(const rpc::CallContext& ctx) {
  auto v = ctx.Metadata("grpcgateway-accept-language");
  return v && *v == "en-US";
}

// Products keep their stored order, and data-service numbers are collected on the side for one
// shared item at the end. For example {9, 4, 11} gives HARPLEN first, then ZORBEK with the
// features MINIO and MYSQL. Duplicates are kept: {9, 9} lists MINIO twice.
v1::ListProductsResponse FoldProducts(const std::vector<int32_t>& stored, bool english) {
  v1::ListProductsResponse out;
  std::vector<v1::ProductFeature> data_features;
  for (int32_t n : stored) {
    std::string title = Title(n, english);
    // This condition must match the keys of Products() other than 7. A number added only to the
    // table would fall through to the branches below, and one added only here would make at()
    // throw.
    if ((n >= 1 && n <= 6) || n == 13 || n == 14) {
      const auto& info = Products().at(n);
      auto* p = out.add_items();
      p->set_id(info.id);
      p->set_title(title);
      p->set_status(true);
      for (auto f : info.features) p->add_features(f);
    } else if (auto it = DataServiceFeatures().find(n); it != DataServiceFeatures().end()) {
      data_features.push_back(it->second);
    } else {
      logger::Debugf("unrecognized product id %s title %s", std::to_string(n), title);
    }
  }
  // Without a data-service number the item is left out altogether, so {1, 2} gives two items and
  // no empty ZORBEK.
  if (!data_features.empty()) {
    auto* p = out.add_items();
    p->set_id(v1::ZORBEK);
    p->set_title(Title(7, english));
    p->set_status(true);
    for (auto f : data_features) p->add_features(f);
  }
  return out;
}

std::unique_ptr<v1::VersionInfo> VersionReply() {
  const auto v = config::GetVersion();
  auto out = std::make_unique<v1::VersionInfo>();
  out->set_git_version(v.GitVersion);
  out->set_git_commit(v.GitCommit);
  out->set_build_date(v.BuildDate);
  // The reply's go_version field carries the ToolchainVersion of the build record.
  out->set_go_version(v.ToolchainVersion);
  out->set_compiler(v.Compiler);
  out->set_platform(v.Platform);
  return out;
}

rpc::Result<v1::ListProductsResponse> ProductsReply(const model::ProductList& row, bool english) {
  std::vector<int32_t> stored;
  try {
    auto j = nlohmann::json::parse(row.Product);
    // A JSON null counts as an empty list and gives a reply without items. Empty text is not valid
    // JSON, so parse throws and the row is answered as corrupted.
    if (!j.is_null()) {
      if (!j.is_array()) throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) +
                                                  " into value of type []productID");
      for (const auto& item : j) {
        // A null element, or an object without a usable id, keeps 0 and is still stored;
        // FoldProducts finds 0 in neither table and only logs it.
        int32_t id = 0;
        if (item.is_object()) {
          // Keys match in any letter case, so several may match; the last non-null one wins. The
          // JSON object iterates in sorted key order, capitals first, so {"id":2,"ID":3} gives 2.
          for (auto it = item.begin(); it != item.end(); ++it) {
            if (!text::EqualsIgnoreCase(it.key(), "id") || it.value().is_null()) continue;
            // Numbers written with a fraction are refused even when whole, so 2.0 fails where 2
            // passes. The exception is caught below, and one bad element fails the entire list.
            if (!it.value().is_number_integer() || it.value().get<int64_t>() < INT32_MIN ||
                it.value().get<int64_t>() > INT32_MAX)
              throw std::runtime_error("json: cannot unmarshal " + std::string(it.value().type_name()) +
                                       " into field productID.id of type int32");
            id = static_cast<int32_t>(it.value().get<int64_t>());
          }
        } else if (!item.is_null()) {
          throw std::runtime_error("json: cannot unmarshal " + std::string(item.type_name()) +
                                   " into value of type productID");
        }
        stored.push_back(id);
      }
    }
  } catch (const std::exception& e) {
    logger::Errorw("failed to unmarshal product id list", "error", std::string(e.what()));
    return Fail<v1::ListProductsResponse>(kDataCorrupted);
  }
  return Ok(std::make_unique<v1::ListProductsResponse>(FoldProducts(stored, english)));
}

rpc::Result<v1::GetResourceSummaryResponse> SummaryReply(const model::ResourceSummary& row,
                                                         const config::ThresholdOpt& threshold) {
  auto out = std::make_unique<v1::GetResourceSummaryResponse>();
  // Pairs each column with the submessage it fills. The pointers refer into row and *out, which
  // both outlive the loop.
  const std::pair<const std::string*, v1::ResourceCount*> counts[] = {
      {&row.Cluster, out->mutable_cluster_count()},
      {&row.Node, out->mutable_node_count()},
      {&row.Pod, out->mutable_pod_count()},
  };
  for (const auto& [text, msg] : counts) {
    std::string err;
    if (!proto::FromPlainJson(*text, msg, &err)) {
      logger::Errorw("failed to unmarshal resource count", "data", *text, "error", err);
      return Fail<v1::GetResourceSummaryResponse>(kDataCorrupted);
    }
  }
  out->set_threshold(threshold.ResourceThreshold);
  out->set_namespace_count(row.NamespaceNum);
  std::vector<v1::ClusterInfo> clusters;
  std::string err;
  if (!proto::FromPlainJsonList(row.ClusterList, &clusters, &err)) {
    logger::Errorw("failed to unmarshal resource cluster list data", "data", row.ClusterList, "error", err);
    return Fail<v1::GetResourceSummaryResponse>(kDataCorrupted);
  }
  for (auto& c : clusters) *out->add_cluster_items() = std::move(c);
  return Ok(std::move(out));
}

rpc::Result<v1::GetPodSummaryResponse> PodReply(const model::PodSummary& row, int view) {
  // Any view other than BY_NAMESPACE and BY_CLUSTER selects PodView. All three branches are
  // strings of the row, so the reference binds to the chosen column without a copy.
  const std::string& column = view == v1::BY_NAMESPACE ? row.NamespaceView
                              : view == v1::BY_CLUSTER ? row.ClusterView
                                                       : row.PodView;
  std::vector<v1::SummaryInstance> items;
  std::string err;
  if (!proto::FromPlainJsonList(column, &items, &err)) {
    // The column's bytes are logged in base64, like any byte value.
    logger::Errorw("failed to unmarshal pod summary", "view", v1::displayType_Name(static_cast<v1::displayType>(view)), "data",
                   text::Base64(column), "error", err);
    return Fail<v1::GetPodSummaryResponse>(kDataCorrupted);
  }
  auto out = std::make_unique<v1::GetPodSummaryResponse>();
  for (auto& i : items) *out->add_items() = std::move(i);
  return Ok(std::move(out));
}

rpc::Result<v1::GetAlertSummaryResponse> AlertReply(const model::AlertSummary& row) {
  auto out = std::make_unique<v1::GetAlertSummaryResponse>();
  std::string err;
  // The column holds a bare JSON value, so it is wrapped in an object under the field's name
  // before decoding: a Count of 5 becomes {"alert_count":5}. Messages is wrapped the same way
  // below.
  if (!proto::FromPlainJson("{\"alert_count\":" + row.Count + "}", out.get(), &err)) {
    logger::Errorw("failed to unmarshal alert count", "data", row.Count, "error", err);
    return Fail<v1::GetAlertSummaryResponse>(kDataCorrupted);
  }
  if (!proto::FromPlainJson("{\"alert_messages\":" + row.Messages + "}", out.get(), &err)) {
    logger::Errorw("failed to unmarshal alert message", "data", row.Messages, "error", err);
    return Fail<v1::GetAlertSummaryResponse>(kDataCorrupted);
  }
  return Ok(std::move(out));
}

rpc::Result<v1::GetResourceUsageResponse> UsageReply(const model::Usage& row, const config::ThresholdOpt& threshold,
                                                     bool* rememberable) {
  auto out = UsageThresholds(threshold);
  // A row with an empty field is logged on every call, so it is not remembered.
  *rememberable = !row.Usage.empty() && !row.UsageRange.empty();
  std::string err;
  if (!row.Usage.empty()) {
    // Decoded into a separate message because *out still holds the configured thresholds, which
    // are copied over before usage replaces it.
    v1::GetResourceUsageResponse usage;
    // The decoder's own text becomes the status message here, where the other row replies answer
    // kDataCorrupted.
    if (!proto::FromPlainJson(row.Usage, &usage, &err)) return Fail<v1::GetResourceUsageResponse>(err);
    // The stored object carries cpu, memory, pod and disk; the thresholds stay.
    usage.clear_thresholds();
    usage.mutable_thresholds()->CopyFrom(out->thresholds());
    *out = std::move(usage);
  } else {
    logger::Errorw("latest usage's usage field is empty");
  }
  if (!row.UsageRange.empty()) {
    v1::ResourceUsage cpu, memory;
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(row.UsageRange);
    } catch (const std::exception& e) {
      return Fail<v1::GetResourceUsageResponse>(e.what());
    }
    // The range object's "cpu" and "memory" lists become the histories.
    v1::ResourceUsage range;
    if (!j.is_null()) {
      if (!j.is_object()) return Fail<v1::GetResourceUsageResponse>("json: cannot unmarshal " + std::string(j.type_name()) + " into value of type UsageRange");
      for (auto it = j.begin(); it != j.end(); ++it) {
        v1::ResourceUsage* target = nullptr;
        if (text::EqualsIgnoreCase(it.key(), "cpu")) target = &cpu;
        if (text::EqualsIgnoreCase(it.key(), "memory")) target = &memory;
        if (target == nullptr || it.value().is_null()) continue;
        // Wrapping the list as {"history": [...]} lets it decode as a ResourceUsage, the type that
        // has the history field.
        if (!proto::FromPlainJsonValue(nlohmann::json{{"history", it.value()}}, target, &err))
          return Fail<v1::GetResourceUsageResponse>(err);
      }
    }
    // A history from the range replaces the one decoded from Usage, and only when it has entries:
    // {"cpu":[]} leaves the cpu part as it was. This has to come after the Usage step, whose move
    // would overwrite it.
    if (cpu.history_size() > 0) *out->mutable_cpu()->mutable_history() = cpu.history();
    if (memory.history_size() > 0) *out->mutable_memory()->mutable_history() = memory.history();
  } else {
    logger::Errorw("latest usage's usage_range field is empty");
  }
  return Ok(std::move(out));
}

std::unique_ptr<v1::GetResourceUsageResponse> UsageThresholds(const config::ThresholdOpt& threshold) {
  auto out = std::make_unique<v1::GetResourceUsageResponse>();
  // Thresholds are told apart by position alone: sub-healthy first, healthy second.
  out->add_thresholds(threshold.UsageSubHealthyThreshold);
  out->add_thresholds(threshold.UsageHealthyThreshold);
  return out;
}

std::unique_ptr<v1::GetFooterThemeConfigResponse> FooterThemeReply(
    const ::v1alpha1::theme::GetFooterThemeConfigResponse& theme) {
  auto out = std::make_unique<v1::GetFooterThemeConfigResponse>();
  out->set_id(theme.id());
  out->set_name(theme.name());
  out->set_css(theme.css());
  out->set_created_at(theme.created_at());
  out->set_updated_at(theme.updated_at());
  return out;
}

}  // namespace oskel::service
