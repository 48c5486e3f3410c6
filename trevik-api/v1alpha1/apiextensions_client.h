#pragma once

// Client of the container-management Apiextensions service: one operation a method
// of the service, in its order, each one unary call that returns the
// response or the call's error (the shape of platform/rpc/client.h).

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "trevik-api/v1alpha1/aliases.h"

// X(Method, Request, Response) for each method of Apiextensions, in the service's
// order (21 methods). A method added to the service is added here, in place.
#define TREVIK_APIEXTENSIONS_METHODS(X) \
  X(ListCustomResourceDefinitions, ::trevik::api::apiextensions::ListCustomResourceDefinitionsRequest, ::trevik::api::apiextensions::ListCustomResourceDefinitionsResponse) \
  X(ListCustomResourceDefinitionGroups, ::trevik::api::apiextensions::ListCustomResourceDefinitionGroupsRequest, ::trevik::api::apiextensions::ListCustomResourceDefinitionGroupsResponse) \
  X(GetCustomResourceDefinition, ::trevik::api::apiextensions::GetCustomResourceDefinitionRequest, ::trevik::api::apiextensions::CustomResourceDefinition) \
  X(GetCustomResourceDefinitionJSON, ::trevik::api::apiextensions::GetCustomResourceDefinitionJSONRequest, ::trevik::api::apiextensions::GetCustomResourceDefinitionJSONResponse) \
  X(CreateCustomResourceDefinition, ::trevik::api::apiextensions::CreateCustomResourceDefinitionRequest, ::trevik::api::apiextensions::CreateCustomResourceDefinitionResponse) \
  X(UpdateCustomResourceDefinition, ::trevik::api::apiextensions::UpdateCustomResourceDefinitionRequest, ::trevik::api::apiextensions::UpdateCustomResourceDefinitionResponse) \
  X(DeleteCustomResourceDefinition, ::trevik::api::apiextensions::DeleteCustomResourceDefinitionRequest, ::google::protobuf::Empty) \
  X(ListClusterCustomResources, ::trevik::api::apiextensions::ListClusterCustomResourcesRequest, ::trevik::api::apiextensions::ListClusterCustomResourcesResponse) \
  X(GetClusterCustomResource, ::trevik::api::apiextensions::GetClusterCustomResourceRequest, ::trevik::api::apiextensions::CustomResource) \
  X(GetClusterCustomResourceJSON, ::trevik::api::apiextensions::GetClusterCustomResourceJSONRequest, ::trevik::api::apiextensions::GetClusterCustomResourceJSONResponse) \
  X(CreateClusterCustomResource, ::trevik::api::apiextensions::CreateClusterCustomResourceRequest, ::trevik::api::apiextensions::CreateClusterCustomResourceResponse) \
  X(UpdateClusterCustomResource, ::trevik::api::apiextensions::UpdateClusterCustomResourceRequest, ::trevik::api::apiextensions::UpdateClusterCustomResourceResponse) \
  X(DeleteClusterCustomResource, ::trevik::api::apiextensions::DeleteClusterCustomResourceRequest, ::google::protobuf::Empty) \
  X(ListCustomResources, ::trevik::api::apiextensions::ListCustomResourcesRequest, ::trevik::api::apiextensions::ListCustomResourcesResponse) \
  X(GetCustomResource, ::trevik::api::apiextensions::GetCustomResourceRequest, ::trevik::api::apiextensions::CustomResource) \
  X(GetCustomResourceJSON, ::trevik::api::apiextensions::GetCustomResourceJSONRequest, ::trevik::api::apiextensions::GetCustomResourceJSONResponse) \
  X(CreateCustomResource, ::trevik::api::apiextensions::CreateCustomResourceRequest, ::trevik::api::apiextensions::CreateCustomResourceResponse) \
  X(UpdateCustomResource, ::trevik::api::apiextensions::UpdateCustomResourceRequest, ::trevik::api::apiextensions::UpdateCustomResourceResponse) \
  X(PatchCustomResource, ::trevik::api::apiextensions::PatchCustomResourceRequest, ::trevik::api::apiextensions::PatchCustomResourceResponse) \
  X(DeleteCustomResource, ::trevik::api::apiextensions::DeleteCustomResourceRequest, ::google::protobuf::Empty) \
  X(CreateResource, ::trevik::api::apiextensions::CreateResourceRequest, ::trevik::api::apiextensions::CreateResourceResponse)

namespace trevik::io::api::v1alpha1 {

class ApiextensionsClient {
 public:
  virtual ~ApiextensionsClient() = default;

  TREVIK_APIEXTENSIONS_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// A client over `channel`, which it shares and never closes. It adds nothing
// to a call: no metadata, deadline, retry or check of the request.
std::unique_ptr<ApiextensionsClient> NewApiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace trevik::io::api::v1alpha1
