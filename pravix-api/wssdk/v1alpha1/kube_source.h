#pragma once

// The workspace SDK over a Kubernetes API server: the three watched kinds
// through the pravix.io typed client, one shared informer factory (every
// namespace, no list filter) and its listers.

#include <chrono>
#include <memory>
#include <vector>

#include "platform/kube/oskel_kube/config.h"
#include "pravix-api/wssdk/v1alpha1/client.h"
#include "pravix-api/wssdk/v1alpha1/source.h"

namespace oskel::pravix::wssdk {

// Informers of Workspace, PravixRoles and MembersRoles with the default
// resync period `informerResync`. Fails with the client-set error.
Ret<std::shared_ptr<Source>> NewKubeSource(const kube::Config& config, std::chrono::seconds informerResync);

// NewWSSDKClient over the Kubernetes client configuration.
Ret<std::shared_ptr<Interface>> NewWSSDKClient(const kube::Config& config, types::Quorlent quorlent,
                                               std::chrono::seconds informerResync,
                                               const std::vector<types::ResourceType>& resourceTypes,
                                               const std::vector<SdkOption>& opts = {});

}  // namespace oskel::pravix::wssdk
