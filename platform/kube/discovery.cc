/*
 * Asks the API server for its version, groups and resources and hands back the parsed JSON.
 * ForConfigAndClient wraps a RESTClient that has no fixed API path, and the query methods all go
 * through GetJson, which turns an absolute path into a request on it.
 */
#include "platform/kube/oskel_kube/discovery.h"

namespace oskel::kube {

Error DiscoveryClient::ForConfigAndClient(const Config& config, std::shared_ptr<HTTPClient> http,
                                          std::shared_ptr<DiscoveryClient>* out) {
  // Works on a copy, so the caller's config keeps its path, version and limits.
  Config c = config;
  c.APIPath.clear();
  c.GroupVersion_.reset();
  // The defaults apply only where the caller left zero. The larger burst suits discovery, which
  // sends many small requests in a row; a QPS of 100 or more is left alone.
  if (c.Timeout.count() == 0) c.Timeout = std::chrono::seconds(32);
  if (c.Burst == 0 && c.QPS < 100) c.Burst = 300;
  auto d = std::make_shared<DiscoveryClient>();
  if (auto err = RESTClient::ForConfigAndClient(c, std::move(http), &d->rest_)) return err;
  *out = std::move(d);
  return {};
}

Error DiscoveryClient::GetJson(const Context& ctx, const std::string& path, Json* out) const {
  Request r = rest_->Get();
  // The discovery client has no versioned path: the path goes whole.
  std::vector<std::string> segs;
  // Starts past the leading slash and drops empty segments. "/api/v1" gives "api" and "v1", sent
  // as resource and subresource; "/" gives none and is refused below.
  size_t start = 1;
  while (start <= path.size()) {
    size_t e = path.find('/', start);
    if (e == std::string::npos) e = path.size();
    if (e > start) segs.push_back(path.substr(start, e - start));
    start = e + 1;
  }
  if (segs.empty()) return Error::New("empty discovery path");
  r.Resource(segs[0]);
  segs.erase(segs.begin());
  if (!segs.empty()) r.SubResource(segs);
  Result res = r.Do(ctx);
  if (res.Err()) return res.Err();
  try {
    *out = Json::parse(res.Body());
  } catch (const std::exception& e) {
    return Error::New(std::string("unable to decode discovery answer: ") + e.what());
  }
  return {};
}

Error DiscoveryClient::ServerVersion(const Context& ctx, Json* out) const { return GetJson(ctx, "/version", out); }

Error DiscoveryClient::ServerGroups(const Context& ctx, Json* out) const {
  Json core, groups;
  // A failure of the core endpoint ends the call before the named groups are requested.
  if (auto err = GetJson(ctx, "/api", &core)) return err;
  if (auto err = GetJson(ctx, "/apis", &groups)) return err;
  *out = groups;
  return {};
}

Error DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx, const std::string& groupVersion,
                                                      Json* out) const {
  // The core group lives under a different root from the named ones: "v1" maps to /api/v1, while
  // "apps/v1" maps to /apis/apps/v1.
  return GetJson(ctx, groupVersion == "v1" ? "/api/v1" : "/apis/" + groupVersion, out);
}

}  // namespace oskel::kube
