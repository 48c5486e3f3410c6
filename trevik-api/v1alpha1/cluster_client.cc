#include "trevik-api/v1alpha1/cluster_client.h"

#include <utility>

#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace trevik::io::api::v1alpha1 {
namespace {

class clusterClient final : public ClusterClient {
 public:
  explicit clusterClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Cluster::NewStub(std::move(channel))) {}

#define TREVIK_CLUSTER_CLIENT_DEFINE(Method, Request, Response)                               \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return CallUnary<Response>(                                                                 \
        [&](Response* response) { return stub_->Method(context, request, response); });        \
  }
  TREVIK_CLUSTER_METHODS(TREVIK_CLUSTER_CLIENT_DEFINE)
#undef TREVIK_CLUSTER_CLIENT_DEFINE

 private:
  std::unique_ptr<Cluster::Stub> stub_;
};

}  // namespace

std::unique_ptr<ClusterClient> NewClusterClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<clusterClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
