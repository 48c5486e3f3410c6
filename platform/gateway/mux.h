// The gateway multiplexer: routes by HTTP method and pattern, answers
// "Not Found" / "Method Not Allowed", falls back from a form POST to the GET
// route of the same path, and serves gRPC-backed routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gateway/http.h"
#include "platform/gateway/invoker.h"
#include "platform/gateway/metadata.h"
#include "platform/gateway/pattern.h"
#include "platform/gateway/route.h"
#include "platform/gateway/unary_call.h"

namespace oskel::gateway {

struct MuxOptions {
  std::vector<MetadataAnnotator> metadata_annotators;
};

class ServeMux : public HttpHandler {
 public:
  using RouteHandler =
      std::function<void(const HttpRequest& request, const PathParams& params, Responder respond)>;

  explicit ServeMux(MuxOptions options = {});
  // Routes refer to the mux's options: it stays where it was made.
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a handler; a newer handler of a method is tried before older ones.
  void Handle(std::string method, Pattern pattern, RouteHandler handler);

  // Registers `route`, served by one unary call of its gRPC method through
  // `caller`. Fails (InvalidArgument) when the route's request or response
  // type is not a linked message type.
  grpc::Status HandleRoute(Route route, std::shared_ptr<UnaryInvoker> caller);
  // The same, answered inside the process through `invoker`: the body is
  // the reply's JSON, shared by every call the reply answers.
  grpc::Status HandleRoute(Route route, std::shared_ptr<MessageInvoker> invoker);

  // Finds the handler of a request. Registration must be complete first.
  void ServeHttp(HttpRequest request, Responder respond) const override;

  const MuxOptions& options() const { return options_; }

 private:
  struct Entry {
    Pattern pattern;
    RouteHandler handler;
  };
  MuxOptions options_;
  std::map<std::string, std::vector<Entry>> handlers_;
};

// Splits a request path ("/a/b:verb") into raw segments and the verb.
// Returns false for a path that does not begin with "/".
bool SplitRequestPath(std::string_view path, std::vector<std::string_view>* segments,
                      std::string_view* verb);

}  // namespace oskel::gateway
