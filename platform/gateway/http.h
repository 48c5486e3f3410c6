// The gateway's transport-neutral view of an HTTP exchange.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::gateway {

// Fires once when the client of a request goes away before its answer; work
// done for the request (a call in flight) registers what cancels it.
class CancelSignal {
 public:
  // Runs `fn` on Cancel(), or at once when already cancelled. One hook only.
  void OnCancel(std::function<void()> fn);
  void Cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> fn_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;     // "GET", "POST", ...
  std::string target;     // raw request target: path, optionally "?" and the query
  HeaderList headers;     // in arrival order, names as sent
  std::string body;
  std::string remote_ip;  // the client's address without port ("127.0.0.1", "::1")
  // Set by the serving adapter; null when the transport cannot tell.
  std::shared_ptr<CancelSignal> cancel;

  // First value of a header, matched case-insensitively; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Path() const;   // target up to '?'
  std::string_view Query() const;  // after '?', or empty
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body shared with other responses (a kept reply's JSON); sent instead
  // of `body` when set, without a copy.
  std::shared_ptr<const std::string> shared_body;
  // The request's TE holds "trailers": the body is sent chunked, with
  // `trailers` (maybe none) after it, to a client that can take that.
  bool send_trailers = false;
  HeaderList trailers;

  std::string_view Header(std::string_view name) const;
};

// Completes one request. May be called from any thread, exactly once.
using Responder = std::function<void(HttpResponse)>;

// Something that answers HTTP requests, possibly asynchronously.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHttp(HttpRequest request, Responder respond) const = 0;
};

}  // namespace oskel::gateway
