/*
 * Turns general connection settings into a client bound to one API group version. The defaults are
 * applied to a private copy, from which the REST client is built and then wrapped in the group
 * client.
 */
#include "pravix-api/crd/client/clientset/versioned/typed/pravix/v1alpha1/pravix_client.h"

#include "pravix-api/crd/client/clientset/versioned/scheme/register.h"

namespace oskel::pravix::versioned::typed::v1alpha1 {

kube::Error setConfigDefaults(kube::Config* settings) {
  settings->GroupVersion_ = api::SchemeGroupVersion;
  settings->APIPath = "/apis";
  (void)scheme::Scheme();  // the registry the answers decode against
  if (settings->UserAgent.empty()) settings->UserAgent = kube::DefaultKubernetesUserAgent();
  return {};
}

kube::Error PravixV1alpha1Client::NewForConfigAndClient(const kube::Config& settings,
                                                        std::shared_ptr<kube::HTTPClient> http,
                                                        std::shared_ptr<PravixV1alpha1Client>* out) {
  // The copy matters because setConfigDefaults overwrites the group version and API path; the
  // caller goes on to use its own settings for the discovery client.
  kube::Config config = settings;
  if (auto err = setConfigDefaults(&config)) return err;
  std::shared_ptr<kube::RESTClient> rest;
  if (auto err = kube::RESTClient::ForConfigAndClient(config, std::move(http), &rest)) return err;
  *out = std::make_shared<PravixV1alpha1Client>(std::move(rest));
  return {};
}

}  // namespace oskel::pravix::versioned::typed::v1alpha1
