#include "lumarch-api/lumarch/v1alpha1/metric_client.h"

#include <utility>

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"

namespace lumarch::io::api::lumarch::v1alpha1 {
namespace {

namespace mv1 = ::lumarch::io::api::metric::v1alpha1;

#define OSKEL_METRIC_CALL(Method, Req, Resp)                                                \
  Result<Resp> Method(ClientContext* ctx, const Req& in) override {                         \
    return oskel::rpc::CallUnary<Resp>([&](Resp* out) { return stub_->Method(ctx, in, out); }); \
  }

class metricClient final : public MetricClient {
 public:
  explicit metricClient(std::shared_ptr<grpc::ChannelInterface> cc) : cc_(std::move(cc)), stub_(Metric::NewStub(cc_)) {}

  OSKEL_METRIC_CALL(QueryMetric, mv1::PrometheusQueryRequest, mv1::PrometheusQueryResult)
  OSKEL_METRIC_CALL(QueryRangeMetric, mv1::PrometheusQueryRangeRequest, mv1::PrometheusQueryRangeResult)
  OSKEL_METRIC_CALL(BatchQueryMetric, mv1::BatchQueryRequest, mv1::BatchQueryResponse)
  OSKEL_METRIC_CALL(BatchQueryRangeMetric, mv1::BatchQueryRangeRequest, mv1::BatchQueryRangeResponse)

 private:
  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<Metric::Stub> stub_;
};

#undef OSKEL_METRIC_CALL

}  // namespace

std::unique_ptr<MetricClient> NewMetricClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<metricClient>(std::move(cc));
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
