/*
 * Describes each record type to the generic store code at compile time, through one Table
 * specialisation per record. The stores walk Texts once for column names and again for field
 * values, so each pair ties a column to its member and the list order fixes the parameter order.
 * kHasInt tells them whether an integer column follows the texts. Nothing here holds state or
 * touches a database.
 */
#pragma once
// Column layout of each snapshot table: the text columns in order, and the
// one integer column of the resource summary. Every SQL text of the stores
// is built from these constants only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/client/db/database.h"
#include "pkg/model/model.h"

namespace oskel::db {

// The snapshot tables, for what is kept per table.
enum class TableId { kResourceSummary, kPodSummary, kAlertSummary, kProductList, kUsage };
// Must grow with TableId: the last enumerator, kUsage, has value 4, hence 5.
inline constexpr size_t kTableCount = 5;

// Declared but not defined, so using a record type without a specialisation fails to compile.
template <class R>
struct Table;

template <>
struct Table<model::ResourceSummary> {
  static constexpr TableId kId = TableId::kResourceSummary;
  static constexpr const char* kName = "resource_summaries";
  // Goes into the messages of Delete, as in "Usage 7 not found", and not into SQL.
  static constexpr const char* kKind = "ResourceSummary";
  static std::vector<std::pair<const char*, std::string model::ResourceSummary::*>> Texts() {
    return {{"cluster", &model::ResourceSummary::Cluster},
            {"node", &model::ResourceSummary::Node},
            {"pod", &model::ResourceSummary::Pod},
            {"cluster_list", &model::ResourceSummary::ClusterList}};
  }
  // The one table where this is true; the column's name, namespace_num, is spelled out in the
  // store's Create.
  static constexpr bool kHasInt = true;
  // Points into r, so it is valid only as long as r is.
  static std::int32_t* Int(model::ResourceSummary& r) { return &r.NamespaceNum; }
};

template <>
struct Table<model::PodSummary> {
  static constexpr TableId kId = TableId::kPodSummary;
  static constexpr const char* kName = "pod_summaries";
  static constexpr const char* kKind = "PodSummary";
  static std::vector<std::pair<const char*, std::string model::PodSummary::*>> Texts() {
    return {{"cluster_view", &model::PodSummary::ClusterView},
            {"namespace_view", &model::PodSummary::NamespaceView},
            {"pod_view", &model::PodSummary::PodView}};
  }
  static constexpr bool kHasInt = false;
  // Create dereferences Int only under if constexpr (kHasInt), so this null is not followed there.
  static std::int32_t* Int(model::PodSummary&) { return nullptr; }
};

template <>
struct Table<model::AlertSummary> {
  static constexpr TableId kId = TableId::kAlertSummary;
  static constexpr const char* kName = "alert_summaries";
  static constexpr const char* kKind = "AlertSummary";
  static std::vector<std::pair<const char*, std::string model::AlertSummary::*>> Texts() {
    return {{"count", &model::AlertSummary::Count}, {"messages", &model::AlertSummary::Messages}};
  }
  static constexpr bool kHasInt = false;
  static std::int32_t* Int(model::AlertSummary&) { return nullptr; }
};

template <>
struct Table<model::ProductList> {
  static constexpr TableId kId = TableId::kProductList;
  static constexpr const char* kName = "product_lists";
  static constexpr const char* kKind = "ProductList";
  static std::vector<std::pair<const char*, std::string model::ProductList::*>> Texts() {
    return {{"product", &model::ProductList::Product}};
  }
  static constexpr bool kHasInt = false;
  static std::int32_t* Int(model::ProductList&) { return nullptr; }
};

template <>
struct Table<model::Usage> {
  static constexpr TableId kId = TableId::kUsage;
  static constexpr const char* kName = "usages";
  static constexpr const char* kKind = "Usage";
  static std::vector<std::pair<const char*, std::string model::Usage::*>> Texts() {
    // USAGE is a reserved word in MySQL, so this column works there only when quoted.
    return {{"usage", &model::Usage::Usage}, {"usage_range", &model::Usage::UsageRange}};
  }
  static constexpr bool kHasInt = false;
  static std::int32_t* Int(model::Usage&) { return nullptr; }
};

// A table or column name as the dialect quotes it.
inline std::string QuoteIdentifier(client::db::Kind kind, const std::string& name) {
  // Backticks for MySQL, double quotes for any other kind. The name is inserted as it stands,
  // without escaping, so pass only constant names that contain no quote character.
  return kind == client::db::Kind::kMySQL ? "`" + name + "`" : "\"" + name + "\"";
}

}  // namespace oskel::db
