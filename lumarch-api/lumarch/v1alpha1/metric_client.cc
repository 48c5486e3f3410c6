/*
 * Generates the Metric operations from the same header list that declares the interface, so a row
 * added there reaches this stub class without an edit here.
 */
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"

#include <utility>

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"

namespace lumarch::io::api::lumarch::v1alpha1 {
namespace {

class metricClient final : public oskel::rpc::StubClient<MetricClient, Metric> {
 public:
  using StubClient::StubClient;
  LUMARCH_METRIC_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<MetricClient> NewMetricClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<metricClient>(std::move(cc));
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
