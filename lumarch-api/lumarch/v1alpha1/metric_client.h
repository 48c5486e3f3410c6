#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "metric/v1alpha1/metric.pb.h"
#include "platform/rpc/unary.h"

namespace lumarch::io::api::lumarch::v1alpha1 {

// Client of the observability service's Metric service: one unary call per
// operation under "/lumarch.io.api.lumarch.v1alpha1.Metric/<operation>",
// returning the new response or the call's error unchanged.
class MetricClient {
 public:
  template <class T>
  using Result = oskel::rpc::Result<T>;
  using ClientContext = grpc::ClientContext;

  virtual ~MetricClient() = default;

  virtual Result<metric::v1alpha1::PrometheusQueryResult> QueryMetric(ClientContext* ctx, const metric::v1alpha1::PrometheusQueryRequest& in) = 0;
  virtual Result<metric::v1alpha1::PrometheusQueryRangeResult> QueryRangeMetric(ClientContext* ctx, const metric::v1alpha1::PrometheusQueryRangeRequest& in) = 0;
  virtual Result<metric::v1alpha1::BatchQueryResponse> BatchQueryMetric(ClientContext* ctx, const metric::v1alpha1::BatchQueryRequest& in) = 0;
  virtual Result<metric::v1alpha1::BatchQueryRangeResponse> BatchQueryRangeMetric(ClientContext* ctx, const metric::v1alpha1::BatchQueryRangeRequest& in) = 0;
};

// Makes a MetricClient over a connection the caller has dialled and keeps
// open.
std::unique_ptr<MetricClient> NewMetricClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace lumarch::io::api::lumarch::v1alpha1
