#pragma once

// Client of the observability service's Metric service: one operation a
// method of the service, in its order, each one unary call of
// "/lumarch.io.api.lumarch.v1alpha1.Metric/<operation>" (the shape of
// platform/rpc/client.h).

#include <grpcpp/channel.h>

#include <memory>

#include "metric/v1alpha1/metric.pb.h"
#include "platform/rpc/client.h"

// X(Method, Request, Response) for each method of Metric, in the service's
// order (4 methods). Names as seen from
// ::lumarch::io::api::lumarch::v1alpha1.
#define LUMARCH_METRIC_METHODS(X) \
  X(QueryMetric, metric::v1alpha1::PrometheusQueryRequest, metric::v1alpha1::PrometheusQueryResult) \
  X(QueryRangeMetric, metric::v1alpha1::PrometheusQueryRangeRequest, metric::v1alpha1::PrometheusQueryRangeResult) \
  X(BatchQueryMetric, metric::v1alpha1::BatchQueryRequest, metric::v1alpha1::BatchQueryResponse) \
  X(BatchQueryRangeMetric, metric::v1alpha1::BatchQueryRangeRequest, metric::v1alpha1::BatchQueryRangeResponse)

namespace lumarch::io::api::lumarch::v1alpha1 {

class MetricClient {
 public:
  virtual ~MetricClient() = default;
  LUMARCH_METRIC_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// Makes a MetricClient over a connection the caller has dialled and keeps
// open.
std::unique_ptr<MetricClient> NewMetricClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace lumarch::io::api::lumarch::v1alpha1
