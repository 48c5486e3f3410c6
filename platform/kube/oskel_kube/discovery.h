#pragma once
// Discovery client: what the API server serves.

#include <memory>

#include "platform/kube/oskel_kube/rest.h"

namespace oskel::kube {

class DiscoveryClient {
 public:
  // Applies the discovery defaults to a copy of the settings (a 32s timeout
  // when none is set; a burst of 300 when it is 0 and the QPS below 100).
  static Error ForConfigAndClient(const Config& config, std::shared_ptr<HTTPClient> http,
                                  std::shared_ptr<DiscoveryClient>* out);
  // GET /version, the server's version record.
  Error ServerVersion(const Context& ctx, Json* out) const;
  // GET /api and /apis, the served groups (an APIGroupList).
  Error ServerGroups(const Context& ctx, Json* out) const;
  // GET /apis/<group>/<version> (or /api/v1), an APIResourceList.
  Error ServerResourcesForGroupVersion(const Context& ctx, const std::string& groupVersion, Json* out) const;
  const std::shared_ptr<RESTClient>& RESTClient_() const { return rest_; }

 private:
  Error GetJson(const Context& ctx, const std::string& path, Json* out) const;
  std::shared_ptr<RESTClient> rest_;
};

}  // namespace oskel::kube
