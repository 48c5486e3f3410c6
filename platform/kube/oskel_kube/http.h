#pragma once
// HTTP transport of the Kubernetes client over libcurl: TLS settings and
// credentials from the connection settings, cancellation from the call context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/oskel_kube/config.h"

namespace oskel::kube {

struct HttpRequest {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool HasBody = false;
};

struct HttpResponse {
  long Code = 0;
  std::string ContentType;
  std::string Body;
};

class HTTPClient {
 public:
  // Checks and loads the settings' TLS material and credentials. Errors name
  // files, never their contents.
  static Error New(const Config& config, std::shared_ptr<HTTPClient>* out);

  // One request; the whole answer is read into resp.
  Error Do(const Context& ctx, const HttpRequest& req, HttpResponse* resp) const;

  // A streamed request: onData receives the body as it arrives when the answer
  // is a success (returning false stops the stream); an error answer's body is
  // gathered into resp->Body instead. Returns when the stream ends, fails, or
  // the context ends (the context's error is then returned).
  // onHeaders, when set, is called once the answer's headers are in, with its code.
  Error Stream(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
               const std::function<bool(std::string_view)>& onData,
               const std::function<void(long)>& onHeaders = nullptr) const;

 private:
  HTTPClient() = default;
  Error Perform(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
                const std::function<bool(std::string_view)>* onData,
                const std::function<void(long)>* onHeaders) const;
  std::string CurrentToken() const;

  TLSClientConfig tls_;
  std::string caPEM_, certPEM_, keyPEM_;
  std::string token_, tokenFile_;
  Duration timeout_{0};
};

// Escapes text for a URL path segment or query value.
std::string URLEscape(const std::string& s);

}  // namespace oskel::kube
