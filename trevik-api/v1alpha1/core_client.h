/*
 * Lists the Core operations once, as a macro, and lets each place that expands the list choose
 * what an entry turns into. The class below expands it to declare the operations, and
 * core_client.cc expands it again with its own call macro to give them bodies, so the two sides
 * cannot drift apart. The factory joins them: it takes a channel and returns the implementation as
 * the declared class. A new service method therefore needs one new entry here. The list macro has
 * to stay defined after this header, because core_client.cc depends on it.
 */
#pragma once

// Client of the container-management Core service: one operation a method
// of the service, in its order, each one unary call that returns the
// response or the call's error (the shape of platform/rpc/client.h).

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "trevik-api/v1alpha1/aliases.h"

// X(Method, Request, Response) for each method of Core, in the service's
// order (91 methods).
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
  X(ListContainersByPod, ::trevik::api::apps::ListPodContainerRequest, ::trevik::api::apps::ListPodContainerResponse) \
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
  X(DisableNamespacePodSecurity, ::trevik::api::core::DisableNamespacePodSecurityRequest, ::trevik::api::core::Namespace) \
  X(ListServiceAccounts, ::trevik::api::core::ListServiceAccountsRequest, ::trevik::api::core::ListServiceAccountsResponse) \
  X(GetServiceAccount, ::trevik::api::core::GetServiceAccountRequest, ::trevik::api::core::ServiceAccount) \
  X(DeleteServiceAccount, ::trevik::api::core::DeleteServiceAccountRequest, ::google::protobuf::Empty) \
  X(CreateServiceAccount, ::trevik::api::core::CreateServiceAccountRequest, ::trevik::api::core::CreateServiceAccountResponse) \
  X(UpdateServiceAccount, ::trevik::api::core::UpdateServiceAccountRequest, ::trevik::api::core::UpdateServiceAccountResponse) \
  X(ListResourceQuotas, ::trevik::api::core::ListResourceQuotasRequest, ::trevik::api::core::ListResourceQuotasResponse) \
  X(GetResourceQuota, ::trevik::api::core::GetResourceQuotaRequest, ::trevik::api::core::ResourceQuota) \
  X(GetResourceQuotaJSON, ::trevik::api::core::GetResourceQuotaJSONRequest, ::trevik::api::core::GetResourceQuotaJSONResponse) \
  X(ComputeResourceQuota, ::trevik::api::core::ComputeResourceQuotaRequest, ::trevik::api::core::ResourceQuota) \
  X(CreateResourceQuota, ::trevik::api::core::CreateResourceQuotaRequest, ::trevik::api::core::CreateResourceQuotaResponse) \
  X(UpdateResourceQuota, ::trevik::api::core::UpdateResourceQuotaRequest, ::trevik::api::core::UpdateResourceQuotaResponse) \
  X(ListClusterLimitRanges, ::trevik::api::core::ListClusterLimitRangesRequest, ::trevik::api::core::ListClusterLimitRangesResponse) \
  X(ListLimitRanges, ::trevik::api::core::ListLimitRangesRequest, ::trevik::api::core::ListLimitRangesResponse) \
  X(GetLimitRange, ::trevik::api::core::GetLimitRangeRequest, ::trevik::api::core::LimitRange) \
  X(GetLimitRangeJSON, ::trevik::api::core::GetLimitRangeJSONRequest, ::trevik::api::core::GetLimitRangeJSONResponse) \
  X(CreateLimitRange, ::trevik::api::core::CreateLimitRangeRequest, ::trevik::api::core::CreateLimitRangeResponse) \
  X(UpdateLimitRange, ::trevik::api::core::UpdateLimitRangeRequest, ::trevik::api::core::UpdateLimitRangeResponse) \
  X(DeleteLimitRange, ::trevik::api::core::DeleteLimitRangeRequest, ::google::protobuf::Empty) \
  X(ListPersistentVolumeClaims, ::trevik::api::core::ListPersistentVolumeClaimsRequest, ::trevik::api::core::ListPersistentVolumeClaimsResponse) \
  X(ListClusterPersistentVolumeClaims, ::trevik::api::core::ListClusterPersistentVolumeClaimsRequest, ::trevik::api::core::ListClusterPersistentVolumeClaimsResponse) \
  X(GetPersistentVolumeClaim, ::trevik::api::core::GetPersistentVolumeClaimRequest, ::trevik::api::core::PersistentVolumeClaim) \
  X(DeletePersistentVolumeClaim, ::trevik::api::core::DeletePersistentVolumeClaimRequest, ::google::protobuf::Empty) \
  X(GetPersistentVolumeClaimJSON, ::trevik::api::core::GetPersistentVolumeClaimJSONRequest, ::trevik::api::core::GetPersistentVolumeClaimJSONResponse) \
  X(UpdatePersistentVolumeClaimLabels, ::trevik::api::core::UpdatePersistentVolumeClaimLabelsRequest, ::trevik::api::core::UpdatePersistentVolumeClaimLabelsResponse) \
  X(UpdatePersistentVolumeClaimAnnotations, ::trevik::api::core::UpdatePersistentVolumeClaimAnnotationsRequest, ::trevik::api::core::UpdatePersistentVolumeClaimAnnotationsResponse) \
  X(UpdatePersistentVolumeClaim, ::trevik::api::core::UpdatePersistentVolumeClaimRequest, ::trevik::api::core::UpdatePersistentVolumeClaimResponse) \
  X(ScalePersistentVolumeClaim, ::trevik::api::core::ScalePersistentVolumeClaimRequest, ::trevik::api::core::ScalePersistentVolumeClaimResponse) \
  X(CreatePersistentVolumeClaim, ::trevik::api::core::CreatePersistentVolumeClaimRequest, ::trevik::api::core::CreatePersistentVolumeClaimResponse) \
  X(ListPersistentVolumes, ::trevik::api::core::ListPersistentVolumesRequest, ::trevik::api::core::ListPersistentVolumesResponse) \
  X(GetPersistentVolume, ::trevik::api::core::GetPersistentVolumeRequest, ::trevik::api::core::PersistentVolume) \
  X(GetPersistentVolumeJSON, ::trevik::api::core::GetPersistentVolumeJSONRequest, ::trevik::api::core::GetPersistentVolumeJSONResponse) \
  X(CreatePersistentVolume, ::trevik::api::core::CreatePersistentVolumeRequest, ::trevik::api::core::CreatePersistentVolumeResponse) \
  X(UpdatePersistentVolume, ::trevik::api::core::UpdatePersistentVolumeRequest, ::trevik::api::core::UpdatePersistentVolumeResponse) \
  X(DeletePersistentVolume, ::trevik::api::core::DeletePersistentVolumeRequest, ::google::protobuf::Empty) \
  X(GetSecretJSON, ::trevik::api::core::GetSecretJSONRequest, ::trevik::api::core::GetSecretJSONResponse) \
  X(UpdateSecret, ::trevik::api::core::UpdateSecretRequest, ::trevik::api::core::UpdateSecretResponse) \
  X(DeleteSecret, ::trevik::api::core::DeleteSecretRequest, ::google::protobuf::Empty) \
  X(GetSecret, ::trevik::api::core::GetSecretRequest, ::trevik::api::core::Secret) \
  X(ListClusterSecrets, ::trevik::api::core::ListClusterSecretsRequest, ::trevik::api::core::ListClusterSecretsResponse) \
  X(ListSecrets, ::trevik::api::core::ListSecretsRequest, ::trevik::api::core::ListSecretsResponse) \
  X(CreateSecret, ::trevik::api::core::CreateSecretRequest, ::trevik::api::core::CreateSecretResponse) \
  X(PatchSecret, ::trevik::api::core::PatchSecretRequest, ::trevik::api::core::PatchSecretResponse) \
  X(ListClusterEvents, ::trevik::api::core::ListClusterEventsRequest, ::trevik::api::core::ListClusterEventsResponse) \
  X(ListClusterEventKinds, ::trevik::api::core::ListClusterEventKindsRequest, ::trevik::api::core::ListClusterEventKindsResponse) \
  X(ListEvents, ::trevik::api::core::ListEventsRequest, ::trevik::api::core::ListEventsResponse) \
  X(ListClusterConfigMaps, ::trevik::api::core::ListClusterConfigMapsRequest, ::trevik::api::core::ListClusterConfigMapsResponse) \
  X(ListConfigMaps, ::trevik::api::core::ListConfigMapsRequest, ::trevik::api::core::ListConfigMapsResponse) \
  X(GetConfigMap, ::trevik::api::core::GetConfigMapRequest, ::trevik::api::core::ConfigMap) \
  X(GetConfigMapJSON, ::trevik::api::core::GetConfigMapJSONRequest, ::trevik::api::core::GetConfigMapJSONResponse) \
  X(CreateConfigMap, ::trevik::api::core::CreateConfigMapRequest, ::trevik::api::core::CreateConfigMapResponse) \
  X(UpdateConfigMap, ::trevik::api::core::UpdateConfigMapRequest, ::trevik::api::core::UpdateConfigMapResponse) \
  X(PatchConfigMap, ::trevik::api::core::PatchConfigMapRequest, ::trevik::api::core::PatchConfigMapResponse) \
  X(DeleteConfigMap, ::trevik::api::core::DeleteConfigMapRequest, ::google::protobuf::Empty) \
  X(ListClusterServices, ::trevik::api::core::ListClusterServicesRequest, ::trevik::api::core::ListClusterServicesResponse) \
  X(ListServices, ::trevik::api::core::ListServicesRequest, ::trevik::api::core::ListServicesResponse) \
  X(GetService, ::trevik::api::core::GetServiceRequest, ::trevik::api::core::Service) \
  X(GetServiceJSON, ::trevik::api::core::GetServiceJSONRequest, ::trevik::api::core::GetServiceJSONResponse) \
  X(CreateService, ::trevik::api::core::CreateServiceRequest, ::trevik::api::core::CreateServiceResponse) \
  X(UpdateService, ::trevik::api::core::UpdateServiceRequest, ::trevik::api::core::UpdateServiceResponse) \
  X(PatchService, ::trevik::api::core::PatchServiceRequest, ::trevik::api::core::PatchServiceResponse) \
  X(DeleteService, ::trevik::api::core::DeleteServiceRequest, ::google::protobuf::Empty)

namespace trevik::io::api::v1alpha1 {

// Callers hold this class and never name the implementing one, which sits in an unnamed namespace
// in core_client.cc. The implementation inherits from NamedClient<CoreClient>, and that template
// must in turn derive publicly from this class, or the factory could not return its object as a
// CoreClient. Because the list decides the members, editing an entry changes this class for every
// includer, so all code that uses the header has to be rebuilt together.
class CoreClient {
 public:
  // The factory returns a unique_ptr<CoreClient> that really owns the derived coreClient, so the
  // object is destroyed through this base. Without a virtual destructor that delete would be
  // undefined behaviour, and the derived part, including whatever it holds of the channel, might
  // not be released.
  virtual ~CoreClient() = default;

  // Each entry passes its three arguments to the macro named here: X(GetNode, ...) becomes
  // OSKEL_RPC_CLIENT_OPERATION(GetNode, GetNodeRequest, Node), with both types fully qualified.
  // The leading :: in the list makes those types resolve the same way in whatever namespace the
  // list is expanded. Messages may be shared or come from another package: CordonNode and
  // UnCordonNode take the same request, ListAllPods, ListPods and ListClusterPods give the same
  // response type, and ListContainersByPod uses the apps package. The Delete operations answer
  // with Empty, so a successful one carries no data.
  TREVIK_CORE_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// A client over `channel`, which it shares and never closes. It adds nothing
// to a call: no metadata, deadline, retry or check of the request.
std::unique_ptr<CoreClient> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace trevik::io::api::v1alpha1
