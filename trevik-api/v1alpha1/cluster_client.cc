/*
 * Gives the Cluster operations their bodies by expanding the header's list inside a class that
 * callers can reach only through the factory.
 */
#include "trevik-api/v1alpha1/cluster_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

#define TREVIK_CLUSTER_CALL(Method, Request, Response) \
  OSKEL_RPC_NAMED_CALL("/trevik.io.api.v1alpha1.Cluster/", Method, Request, Response)

class clusterClient final : public ::oskel::rpc::NamedClient<ClusterClient> {
 public:
  using NamedClient::NamedClient;
  TREVIK_CLUSTER_METHODS(TREVIK_CLUSTER_CALL)
};

#undef TREVIK_CLUSTER_CALL

}  // namespace

// The returned pointer converts to the interface type because NamedClient<ClusterClient> derives
// from ClusterClient; the caller owns the client.
std::unique_ptr<ClusterClient> NewClusterClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<clusterClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
