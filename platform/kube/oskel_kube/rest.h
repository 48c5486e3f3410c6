#pragma once
// REST client for one group version: request builders for the Kubernetes
// verbs, JSON bodies, status errors, rate limiting and watch streams.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/oskel_kube/config.h"
#include "platform/kube/oskel_kube/http.h"
#include "platform/kube/oskel_kube/meta.h"
#include "platform/kube/oskel_kube/ratelimit.h"
#include "platform/kube/oskel_kube/watch.h"

namespace oskel::kube {

class RESTClient;

// The answer of one request. True when the request succeeded, the opposite
// of its Err().
class Result {
 public:
  Result() = default;
  Result(Error err, long code, std::string body) : err_(std::move(err)), code_(code), body_(std::move(body)) {}
  explicit operator bool() const { return !err_; }
  const Error& Err() const { return err_; }
  long StatusCode() const { return code_; }
  const std::string& Body() const { return body_; }
  // Decodes a successful answer into obj; returns the request's error otherwise.
  Error Into(Object& obj) const;

 private:
  Error err_;
  long code_ = 0;
  std::string body_;
};

// Checks a name for use as a path segment; returns the reasons it is not valid.
std::vector<std::string> IsValidPathSegmentName(const std::string& name);

class Request {
 public:
  Request(const RESTClient* client, std::string verb);

  Request& Namespace(const std::string& ns);
  Request& Resource(const std::string& resource);
  Request& Name(const std::string& name);
  Request& SubResource(const std::vector<std::string>& subresources);
  Request& Param(const std::string& key, const std::string& value);
  Request& Params(const QueryParams& params);
  // Server-side "timeout" parameter and, for Do, a client-side deadline.
  Request& Timeout(Duration d);
  Request& SetHeader(const std::string& key, const std::string& value);
  // Encodes an object as JSON into the body.
  Request& Body(const Object& obj);
  Request& Body(const Json& json);
  // Raw bytes, sent unchanged.
  Request& BodyBytes(std::string bytes);

  // The path and query the request is sent to (after the host).
  std::string URL() const;
  const Error& BuildError() const { return err_; }

  Result Do(const Context& ctx) const;
  // Opens a watch stream; events decode into objects made by `factory`.
  Error Watch(const Context& ctx, ObjectFactory factory, std::unique_ptr<WatchInterface>* out) const;

 private:
  HttpRequest Build() const;

  const RESTClient* client_;
  std::string verb_;
  std::string namespace_;
  bool namespaceSet_ = false;
  std::string resource_;
  std::string name_;
  std::vector<std::string> subresources_;
  QueryParams params_;
  Duration timeout_{0};
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  Error err_;
};

class RESTClient {
 public:
  RESTClient(std::string host, std::string versionedAPIPath, std::string contentType, std::string userAgent,
             std::shared_ptr<HTTPClient> http, std::shared_ptr<RateLimiter> limiter);

  // A client for config.Host + config.APIPath + config.GroupVersion_. Without
  // a limiter in the settings it makes its own: a QPS of 0 counts as 5, a
  // burst of 0 as 10; a negative QPS means no limiter.
  static Error ForConfigAndClient(const Config& config, std::shared_ptr<HTTPClient> http,
                                  std::shared_ptr<RESTClient>* out);

  Request Verb(const std::string& verb) const { return Request(this, verb); }
  Request Get() const { return Verb("GET"); }
  Request Post() const { return Verb("POST"); }
  Request Put() const { return Verb("PUT"); }
  Request Delete() const { return Verb("DELETE"); }
  Request Patch(const std::string& patchType) const;

  const std::shared_ptr<RateLimiter>& GetRateLimiter() const { return limiter_; }
  const std::string& Host() const { return host_; }
  const std::string& VersionedAPIPath() const { return path_; }
  const std::string& ContentType() const { return contentType_; }
  const std::string& UserAgent() const { return userAgent_; }
  const std::shared_ptr<HTTPClient>& Http() const { return http_; }

 private:
  std::string host_;
  std::string path_;
  std::string contentType_;
  std::string userAgent_;
  std::shared_ptr<HTTPClient> http_;
  std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace oskel::kube
