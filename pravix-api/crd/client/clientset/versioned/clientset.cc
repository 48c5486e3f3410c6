/*
 * Assembles a clientset from connection settings in two stages: the first makes the HTTP client,
 * the second settles the rate limit and builds the group and discovery clients over that same HTTP
 * client. The caller's pointer is set only after both are ready, so it keeps its old value on any
 * error.
 */
#include "pravix-api/crd/client/clientset/versioned/clientset.h"

namespace oskel::pravix::versioned {

kube::Error Clientset::NewForConfig(const kube::Config& settings, std::shared_ptr<Clientset>* out) {
  kube::Config config = settings;
  if (config.UserAgent.empty()) config.UserAgent = kube::DefaultKubernetesUserAgent();
  std::shared_ptr<kube::HTTPClient> http;
  if (auto err = kube::HTTPClient::New(config, &http)) return err;
  return NewForConfigAndClient(config, std::move(http), out);
}

kube::Error Clientset::NewForConfigAndClient(const kube::Config& settings, std::shared_ptr<kube::HTTPClient> http,
                                             std::shared_ptr<Clientset>* out) {
  kube::Config config = settings;
  // A limiter already supplied wins, whatever QPS and Burst say. Otherwise QPS 5 with Burst 10
  // creates a bucket, QPS 5 with Burst 0 is an error, and QPS 0 adds no limiter here.
  if (!config.RateLimiter_ && config.QPS > 0) {
    if (config.Burst <= 0)
      return kube::Error::New(
          "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
    config.RateLimiter_ = std::make_shared<kube::TokenBucketRateLimiter>(config.QPS, config.Burst);
  }
  auto cs = std::make_shared<Clientset>();
  if (auto err = typed::v1alpha1::PravixV1alpha1Client::NewForConfigAndClient(config, http, &cs->pravix_)) return err;
  if (auto err = kube::DiscoveryClient::ForConfigAndClient(config, http, &cs->discovery_)) return err;
  *out = std::move(cs);
  return {};
}

}  // namespace oskel::pravix::versioned
