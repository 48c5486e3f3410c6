#pragma once
// The typed clientset of the pravix.io custom resources.

#include <memory>

#include "pravix-api/crd/client/clientset/versioned/typed/pravix/v1alpha1/pravix_client.h"
#include "platform/kube/oskel_kube/discovery.h"

namespace oskel::pravix::versioned {

class Clientset {
 public:
  // Builds the HTTP client from a copy of the settings (the caller's record is
  // never changed) and continues with NewForConfigAndClient.
  static kube::Error NewForConfig(const kube::Config& settings, std::shared_ptr<Clientset>* out);
  // Without a limiter and with a QPS above 0, the burst must be above 0; one
  // token bucket is then shared by the group client and the discovery client.
  static kube::Error NewForConfigAndClient(const kube::Config& settings, std::shared_ptr<kube::HTTPClient> http,
                                           std::shared_ptr<Clientset>* out);

  const kube::DiscoveryClient* Discovery() const { return discovery_.get(); }
  const typed::v1alpha1::PravixV1alpha1Interface& PravixV1alpha1() const { return *pravix_; }

 private:
  std::shared_ptr<kube::DiscoveryClient> discovery_;
  std::shared_ptr<typed::v1alpha1::PravixV1alpha1Client> pravix_;
};

using Interface = Clientset;

// Discovery of a possibly absent clientset: none for none.
inline const kube::DiscoveryClient* Discovery(const Clientset* cs) { return cs ? cs->Discovery() : nullptr; }

}  // namespace oskel::pravix::versioned
