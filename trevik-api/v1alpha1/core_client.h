#pragma once

// Client of the container-management Core service: one operation a method
// of the service, in its order, each one unary call that returns the
// response or the call's error.

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "trevik-api/v1alpha1/aliases.h"
#include "trevik-api/v1alpha1/call_result.h"

// X(Method, Request, Response) for each method of Core, in the service's
// order (29 methods). A method added to the service is added here, in place.
#define TREVIK_CORE_METHODS(X) \
  X(ListNodes, ::trevik::api::core::ListNodesRequest, ::trevik::api::core::ListNodesResponse) \
  X(ListClusterNodeSummary, ::trevik::api::core::ListClusterNodeSummaryRequest, ::trevik::api::core::ListClusterNodeSummaryResponse) \
  X(GetNode, ::trevik::api::core::GetNodeRequest, ::trevik::api::core::Node) \
  X(GetNodeJSON, ::trevik::api::core::GetNodeJSONRequest, ::trevik::api::core::GetNodeJSONResponse) \
  X(UpdateNode, ::trevik::api::core::UpdateNodeRequest, ::trevik::api::core::UpdateNodeResponse) \
  X(PutNodeLabels, ::trevik::api::core::PutNodeLabelsRequest, ::trevik::api::core::PutNodeLabelsResponse) \
  X(PutNodeTaints, ::trevik::api::core::PutNodeTaintsRequest, ::trevik::api::core::PutNodeTaintsResponse) \
  X(UpdateNodeAnnotations, ::trevik::api::core::UpdateNodeAnnotationsRequest, ::trevik::api::core::UpdateNodeAnnotationsResponse) \
  X(CordonNode, ::trevik::api::core::CordonNodeRequest, ::trevik::api::core::Node) \
  X(UnCordonNode, ::trevik::api::core::CordonNodeRequest, ::trevik::api::core::Node) \
  X(BatchBindNodeToNamespace, ::trevik::api::core::BatchBindNodeToNamespaceRequest, ::trevik::api::core::BatchBindNodeToNamespaceResponse) \
  X(UnbindNodeToNamespace, ::trevik::api::core::UnbindNodeToNamespaceRequest, ::trevik::api::core::UnbindNodeToNamespaceResponse) \
  X(ListAllPods, ::trevik::api::core::ListAllPodsRequest, ::trevik::api::core::ListPodsResponse) \
  X(ListPods, ::trevik::api::core::ListPodsRequest, ::trevik::api::core::ListPodsResponse) \
  X(GetPod, ::trevik::api::core::GetPodRequest, ::trevik::api::core::Pod) \
  X(ListClusterPods, ::trevik::api::core::ListClusterPodsRequest, ::trevik::api::core::ListPodsResponse) \
  X(ListPodsByNode, ::trevik::api::core::ListPodsByNodeRequest, ::trevik::api::core::ListPodsByNodeResponse) \
  X(DeletePod, ::trevik::api::core::DeletePodRequest, ::google::protobuf::Empty) \
  X(ListNamespaces, ::trevik::api::core::ListNamespacesRequest, ::trevik::api::core::ListNamespacesResponse) \
  X(ListClusterNamespaces, ::trevik::api::core::ListClusterNamespacesRequest, ::trevik::api::core::ListClusterNamespacesResponse) \
  X(ListClusterNamespaceSummary, ::trevik::api::core::ListClusterNamespaceSummaryRequest, ::trevik::api::core::ListClusterNamespaceSummaryResponse) \
  X(GetNamespaceJSON, ::trevik::api::core::GetNamespaceJSONRequest, ::trevik::api::core::GetNamespaceJSONResponse) \
  X(GetNamespace, ::trevik::api::core::GetNamespaceRequest, ::trevik::api::core::Namespace) \
  X(DeleteNamespace, ::trevik::api::core::DeleteNamespaceRequest, ::google::protobuf::Empty) \
  X(CreateNamespace, ::trevik::api::core::CreateNamespaceRequest, ::trevik::api::core::CreateNamespaceResponse) \
  X(UpdateNamespace, ::trevik::api::core::UpdateNamespaceRequest, ::trevik::api::core::UpdateNamespaceResponse) \
  X(PatchNamespace, ::trevik::api::core::PatchNamespaceRequest, ::trevik::api::core::PatchNamespaceResponse) \
  X(EnableNamespacePodSecurity, ::trevik::api::core::EnableNamespacePodSecurityRequest, ::trevik::api::core::Namespace) \
  X(DisableNamespacePodSecurity, ::trevik::api::core::DisableNamespacePodSecurityRequest, ::trevik::api::core::Namespace)

namespace trevik::io::api::v1alpha1 {

class CoreClient {
 public:
  virtual ~CoreClient() = default;

  // `context` carries the caller's deadline, metadata and call options and
  // serves this one call; the request is only read.
#define TREVIK_CORE_CLIENT_DECLARE(Method, Request, Response) \
  virtual CallResult<Response> Method(grpc::ClientContext* context, const Request& request) = 0;
  TREVIK_CORE_METHODS(TREVIK_CORE_CLIENT_DECLARE)
#undef TREVIK_CORE_CLIENT_DECLARE
};

// A client over `channel`, which it shares and never closes. It adds nothing
// to a call: no metadata, deadline, retry or check of the request.
std::unique_ptr<CoreClient> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace trevik::io::api::v1alpha1
