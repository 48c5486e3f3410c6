#pragma once

// Builders of the sibling-service clients. Each dials its address without
// waiting for the connection (plaintext, the client tracing hook) on a
// connection of its own, and returns the client or the dial's error. The
// container-management clients accept replies of up to 12 MiB.

#include <memory>
#include <string>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "platform/rpc/result.h"
#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"
#include "trevik-api/v1alpha1/apiextensions_client.h"
#include "trevik-api/v1alpha1/cluster_client.h"
#include "trevik-api/v1alpha1/core_client.h"
#include "v1alpha1/theme.grpc.pb.h"

namespace oskel::external {

// Receive limit of the container-management clients.
inline constexpr int maxMsgSize = 12 * 1024 * 1024;

rpc::Result<::trevik::io::api::v1alpha1::ClusterClient> NewClusterClient(const std::string& address);
rpc::Result<::trevik::io::api::v1alpha1::CoreClient> NewCoreClient(const std::string& address);
rpc::Result<::trevik::io::api::v1alpha1::ApiextensionsClient> NewApiextensionsClient(const std::string& address);
rpc::Result<::lumarch::io::api::lumarch::v1alpha1::AlertClient> NewAlertClient(const std::string& address);
rpc::Result<::lumarch::io::api::lumarch::v1alpha1::MetricClient> NewMetricClient(const std::string& address);
rpc::Result<::v1alpha1::quorlent::QuorlentsClient> NewPravixProductsClient(const std::string& address);
// The theme service's generated stub, for calls on gRPC's callback API.
rpc::Result<::v1alpha1::theme::Theme::Stub> NewPravixThemeStub(const std::string& address);

}  // namespace oskel::external
