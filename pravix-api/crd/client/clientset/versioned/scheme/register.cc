/*
 * Builds the registry on the first call to Scheme() and returns the same constant object
 * afterwards. AddToScheme can also load the same kinds into another scheme, stopping at the first
 * step that fails.
 */
#include "pravix-api/crd/client/clientset/versioned/scheme/register.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "pravix-api/crd/apis/pravix/v1alpha1/register.h"

namespace oskel::pravix::versioned::scheme {

kube::Error AddToScheme(kube::Scheme& s) {
  static const std::vector<kube::SchemeBuilder::Step> localSchemeBuilder = {
      [](kube::Scheme& sc) { return v1alpha1::AddToScheme(sc); }};
  for (const auto& step : localSchemeBuilder)
    if (auto err = step(s)) return err;
  return {};
}

const kube::Scheme& Scheme() {
  static const kube::Scheme scheme = [] {
    kube::Scheme s;
    s.AddMetaTypes({"", "v1"});
    // Scheme() returns a reference and cannot report an error, so a failed registration ends the
    // process.
    if (auto err = AddToScheme(s)) {
      SPDLOG_CRITICAL("cannot register the custom resource kinds: {}", err.Message());
      std::abort();
    }
    return s;
  }();
  return scheme;
}

}  // namespace oskel::pravix::versioned::scheme
