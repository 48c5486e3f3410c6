#pragma once

// The Oskel service: the seven overview methods. Five answer from the newest
// snapshot row of their table, the version method from the build's version
// record, the footer-theme method from the global-management theme service.
// The handlers change nothing.

#include <memory>
#include <string>

#include "api/oskel/v1alpha1/service.h"
#include "pkg/config/options.h"
#include "pkg/db/stores.h"
#include "pkg/service/reply_memo.h"
#include "pravix-api/protogen/v1alpha1/theme/theme_client.h"

namespace oskel::service {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

class OskelService final : public v1::UnimplementedOskelServer {
 public:
  OskelService(std::unique_ptr<db::OskelDomain> domain, const config::ThresholdOpt& threshold,
               std::unique_ptr<::v1alpha1::theme::ThemeClient> theme);

  rpc::Result<v1::VersionInfo> GetVersion(rpc::CallContext& ctx, const v1::Empty& req) override;
  rpc::Result<v1::ListProductsResponse> ListProducts(rpc::CallContext& ctx, const v1::Empty& req) override;
  rpc::Result<v1::GetResourceSummaryResponse> GetResourceSummary(rpc::CallContext& ctx, const v1::Empty& req) override;
  rpc::Result<v1::GetPodSummaryResponse> GetPodSummary(rpc::CallContext& ctx,
                                                       const v1::GetPodSummaryRequest& req) override;
  rpc::Result<v1::GetAlertSummaryResponse> GetAlertSummary(rpc::CallContext& ctx, const v1::Empty& req) override;
  rpc::Result<v1::GetResourceUsageResponse> GetResourceUsage(rpc::CallContext& ctx,
                                                             const v1::GetResourceUsageRequest& req) override;
  rpc::Result<v1::GetFooterThemeConfigResponse> GetFooterThemeConfig(rpc::CallContext& ctx,
                                                                     const v1::Empty& req) override;

 private:
  std::unique_ptr<db::OskelDomain> domain;
  const config::ThresholdOpt& threshold;
  std::unique_ptr<::v1alpha1::theme::ThemeClient> PravixThemeClient;

  // Replies built from the newest rows (one per pod view).
  ReplyMemo<v1::GetResourceSummaryResponse, model::ResourceSummary> summaryMemo;
  ReplyMemo<v1::GetPodSummaryResponse, model::PodSummary> podMemo[3];
  ReplyMemo<v1::GetAlertSummaryResponse, model::AlertSummary> alertMemo;
  ReplyMemo<v1::GetResourceUsageResponse, model::Usage> usageMemo;
  // The product list is answered per language, so only its reads are shared.
  SharedReads<client::db::Result<model::ProductList>> productReads;
};

// Builds the theme client for `pravix_server` and the service; fails with
// "failed to create pravix record filing client: %v".
rpc::Result<OskelService> NewOskelService(std::unique_ptr<db::OskelDomain> domain,
                                          const config::ThresholdOpt& threshold, const std::string& pravix_server);

// The products that stored product numbers stand for, with English titles
// when `english`, Chinese otherwise.
v1::ListProductsResponse FoldProducts(const std::vector<int32_t>& stored, bool english);

// The replies the handlers build from a stored row. A row whose JSON does
// not decode is logged and answered "data corrupted" (the usage row: the
// decoding error itself).
std::unique_ptr<v1::VersionInfo> VersionReply();
rpc::Result<v1::ListProductsResponse> ProductsReply(const model::ProductList& row, bool english);
rpc::Result<v1::GetResourceSummaryResponse> SummaryReply(const model::ResourceSummary& row,
                                                         const config::ThresholdOpt& threshold);
// `view` is a displayType (0 to 2).
rpc::Result<v1::GetPodSummaryResponse> PodReply(const model::PodSummary& row, int view);
rpc::Result<v1::GetAlertSummaryResponse> AlertReply(const model::AlertSummary& row);
// `rememberable` is false for a row with an empty field, which is logged on every call.
rpc::Result<v1::GetResourceUsageResponse> UsageReply(const model::Usage& row, const config::ThresholdOpt& threshold,
                                                     bool* rememberable);
// The footer theme as the theme service gave it.
std::unique_ptr<v1::GetFooterThemeConfigResponse> FooterThemeReply(
    const ::v1alpha1::theme::GetFooterThemeConfigResponse& theme);
// The usage reply while no usage row exists: the two thresholds alone.
std::unique_ptr<v1::GetResourceUsageResponse> UsageThresholds(const config::ThresholdOpt& threshold);

// English when the call's first "grpcgateway-accept-language" value is
// exactly "en-US".
bool getRequestLanguage(const rpc::CallContext& ctx);

}  // namespace oskel::service
