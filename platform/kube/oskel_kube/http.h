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
  // For a streamed request: the server's own time limit of the stream (a
  // watch's timeoutSeconds). A stream that brings no byte for this long
  // plus the connection's watch margin is ended. Zero: no such limit.
  Duration StreamTimeout{0};
};

struct HttpResponse {
  long Code = 0;
  std::string ContentType;
  std::string Body;
  // The transfer was ended by one of the connection's time bounds (connect,
  // the settings' timeout, a stalled request, a silent stream, keepalive or
  // user timeout); the error says which.
  bool TimedOut = false;
};

class HTTPClient {
 public:
  // Checks and loads the settings' TLS material and credentials. Errors name
  // files, never their contents.
  static Error New(const Config& config, std::shared_ptr<HTTPClient>* out);

  // One request; the whole answer is read into resp. It is ended after the
  // settings' Timeout, when they have one, or once nothing has moved for
  // their Bounds.Stall; an answer that keeps arriving has no other limit.
  Error Do(const Context& ctx, const HttpRequest& req, HttpResponse* resp) const;

  // A streamed request: onData receives the body as it arrives when the answer
  // is a success (returning false stops the stream); an error answer's body is
  // gathered into resp->Body instead. Returns when the stream ends, fails, or
  // the context ends (the context's error is then returned).
  // onHeaders, when set, is called once the answer's headers are in, with its code.
  // A stream has no overall time limit; req.StreamTimeout bounds its silence.
  Error Stream(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
               const std::function<bool(std::string_view)>& onData,
               const std::function<void(long)>& onHeaders = nullptr) const;

 private:
  HTTPClient() = default;
  Error Perform(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
                const std::function<bool(std::string_view)>* onData,
                const std::function<void(long)>* onHeaders) const;
  std::string CurrentToken() const;
  std::string CutBy(void* easy, int code, Duration limit, HttpResponse* resp) const;

  TLSClientConfig tls_;
  std::string caPEM_, certPEM_, keyPEM_;
  std::string token_, tokenFile_;
  std::string username_, password_;
  std::string proxy_;
  Duration timeout_{0};
  ConnectionBounds bounds_;
};

// Escapes text for a URL path segment or query value.
std::string URLEscape(const std::string& s);

}  // namespace oskel::kube
