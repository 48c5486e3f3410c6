#include "trevik-api/v1alpha1/cluster_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

// Calls each method by its full name on the shared channel, the only thing
// the client holds.
class clusterClient final : public ClusterClient {
 public:
  explicit clusterClient(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

#define TREVIK_CLUSTER_CLIENT_DEFINE(Method, Request, Response)                                    \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return ::oskel::rpc::CallUnaryByName<Response>(                                            \
        *channel_, "/trevik.io.api.v1alpha1.Cluster/" #Method, context, request);                  \
  }
  TREVIK_CLUSTER_METHODS(TREVIK_CLUSTER_CLIENT_DEFINE)
#undef TREVIK_CLUSTER_CLIENT_DEFINE

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace

std::unique_ptr<ClusterClient> NewClusterClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<clusterClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
