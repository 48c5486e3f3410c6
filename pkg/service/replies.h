#pragma once

// The replies of the Oskel methods, built from what they answer from: a
// stored snapshot row, the build's version record, the theme service's
// answer. The serving loops and the tests build them here and nowhere else.
// None of them changes anything.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/oskel/v1alpha1/types.h"
#include "pkg/config/options.h"
#include "pkg/model/model.h"
#include "platform/rpc/context.h"
#include "platform/rpc/result.h"
#include "v1alpha1/theme.pb.h"

namespace oskel::service {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

// The products that stored product numbers stand for, with English titles
// when `english`, Chinese otherwise.
v1::ListProductsResponse FoldProducts(const std::vector<int32_t>& stored, bool english);

// The replies built from a stored row. A row whose JSON does not decode is
// logged and answered "data corrupted" (the usage row: the decoding error
// itself).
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
