#pragma once

// Client of the container-management Cluster service: one operation a method
// of the service, in its order, each one unary call that returns the
// response or the call's error (the shape of platform/rpc/client.h).

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "trevik-api/v1alpha1/aliases.h"

// X(Method, Request, Response) for each method of Cluster, in the service's
// order (12 methods). A method added to the service is added here, in place.
#define TREVIK_CLUSTER_METHODS(X) \
  X(ListClusters, ::trevik::api::clusters::ListClustersRequest, ::trevik::api::clusters::ListClustersResponse) \
  X(ListClusterSummary, ::trevik::api::clusters::ListClusterSummaryRequest, ::trevik::api::clusters::ListClusterSummaryResponse) \
  X(GetCluster, ::trevik::api::clusters::GetClusterRequest, ::trevik::api::clusters::Cluster) \
  X(GetClusterKubeConfig, ::trevik::api::clusters::GetClusterKubeConfigRequest, ::trevik::api::clusters::GetClusterKubeConfigResponse) \
  X(ValidateKubeConfig, ::trevik::api::clusters::ValidateKubeConfigRequest, ::trevik::api::clusters::ValidateKubeConfigResponse) \
  X(CreateCluster, ::trevik::api::clusters::CreateOrUpdateClusterRequest, ::trevik::api::clusters::CreateOrUpdateClusterResponse) \
  X(UpdateClusters, ::trevik::api::clusters::CreateOrUpdateClusterRequest, ::trevik::api::clusters::CreateOrUpdateClusterResponse) \
  X(EditClusterLabels, ::trevik::api::clusters::EditClusterLabelsRequest, ::trevik::api::clusters::EditClusterLabelsResponse) \
  X(DeleteCluster, ::trevik::api::clusters::ClusterRequest, ::google::protobuf::Empty) \
  X(CreateOpenAPIClusterCert, ::trevik::api::clusters::CreateOpenAPIClusterCertRequest, ::trevik::api::clusters::CreateOpenAPIClusterCertResponse) \
  X(GetClusterAdminKubeConfig, ::trevik::api::clusters::GetClusterAdminKubeConfigRequest, ::trevik::api::clusters::GetClusterAdminKubeConfigResponse) \
  X(CreateOpenAPIClusterCertByKubeSystemID, ::trevik::api::clusters::CreateOpenAPIClusterCertRequest, ::trevik::api::clusters::CreateOpenAPIClusterCertResponse)

namespace trevik::io::api::v1alpha1 {

class ClusterClient {
 public:
  virtual ~ClusterClient() = default;

  TREVIK_CLUSTER_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// A client over `channel`, which it shares and never closes. It adds nothing
// to a call: no metadata, deadline, retry or check of the request.
std::unique_ptr<ClusterClient> NewClusterClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace trevik::io::api::v1alpha1
