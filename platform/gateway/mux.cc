/*
 * Matches HTTP requests to routes and answers them, through plain handlers or through gRPC methods
 * whose messages are bound from the request and written back as JSON. ServeHttp splits the path
 * once, then tries the routes of the request's own method, then the GET routes for a form POST,
 * and last the other methods, which decides between 405 and 404. Both HandleRoute overloads
 * resolve the message types and then register a closure with Handle; at request time it runs
 * PrepareCall, starts the call and answers from its completion. The handler table has no lock, so
 * it must not change while requests are served.
 */
#include "platform/gateway/mux.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "platform/gateway/binder.h"
#include "platform/gateway/errors.h"
#include "platform/gateway/marshal.h"
#include "platform/text/text.h"

namespace oskel::gateway {

bool SplitRequestPath(std::string_view path, std::vector<std::string_view>* segments,
                      std::string_view* verb) {
  segments->clear();
  *verb = {};
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  // With "/a/b:c", rest is "a/b:c": the loop yields "a" and "b:c", and the code after it turns the
  // last one into segment "b" and verb "c".
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      // Runs once for every path that gets here, so segments is never empty and back() below is
      // valid. "/" gives one empty segment, and "/a/" gives "a" and an empty one.
      segments->push_back(rest.substr(start));
      break;
    }
    segments->push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  std::string_view& last = segments->back();
  size_t colon = last.rfind(':');
  if (colon != std::string_view::npos) {
    *verb = last.substr(colon + 1);
    last = last.substr(0, colon);
    // Here the segment has no text before its verb, as in "/a/:b". A lone ":" cannot come from a
    // real split, because the text after the last colon holds no colon, so ServeHttp can tell the
    // mark apart.
    if (colon == 0) *verb = std::string_view(":");  // marks "no route"
  }
  return true;
}

ServeMux::ServeMux(MuxOptions options) : options_(std::move(options)) {}

void ServeMux::Handle(std::string method, Pattern pattern, RouteHandler handler) {
  auto& list = handlers_[std::move(method)];
  list.insert(list.begin(), Entry{std::move(pattern), std::move(handler)});
}

void ServeMux::ServeHttp(HttpRequest request, Responder respond) const {
  std::vector<std::string_view> segments;
  segments.reserve(16);  // one allocation for the paths of every route
  std::string_view verb;
  // The segments are views into the request's target, which outlives them.
  const std::string_view path = request.Path();
  if (!SplitRequestPath(path, &segments, &verb)) {
    respond(RoutingErrorResponse(request, 400));
    return;
  }
  if (verb == ":" && segments.back().empty()) {
    respond(RoutingErrorResponse(request, 404));
    return;
  }

  // Walks one method's routes in order and sets *answered once a response has been given or handed
  // to a handler. After that respond may have been moved from, so the caller must return without
  // using it again.
  auto try_list = [&](const std::vector<Entry>& list, bool* answered) {
    for (const Entry& e : list) {
      PathParams params;
      MatchResult m = e.pattern.Match(segments, verb, &params);
      // A bad escape in a segment that a wildcard would take ends the search, so the client hears
      // of the escape and not of a missing route.
      if (m == MatchResult::kMalformedEscape) {
        respond(ErrorResponse(request,
                              grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           "malformed path escape " + text::QuoteUtf8(path)),
                              {}));
        *answered = true;
        return;
      }
      if (m == MatchResult::kMatch) {
        e.handler(request, params, std::move(respond));
        *answered = true;
        return;
      }
    }
  };

  bool answered = false;
  if (auto it = handlers_.find(request.method); it != handlers_.end()) {
    try_list(it->second, &answered);
    if (answered) return;
  }
  // A long query sent as a form POST is answered by the GET route.
  if (IsFormPost(request)) {
    if (auto it = handlers_.find("GET"); it != handlers_.end()) {
      try_list(it->second, &answered);
      if (answered) return;
    }
  }
  // No route tried so far matched. If another method has one for this path the answer is 405,
  // otherwise 404.
  for (const auto& [method, list] : handlers_) {
    if (method == request.method) continue;
    for (const Entry& e : list) {
      // Null params, since only the verdict is wanted. A malformed escape counts as no match here.
      if (e.pattern.Match(segments, verb, nullptr) == MatchResult::kMatch) {
        respond(RoutingErrorResponse(request, 405));
        return;
      }
    }
  }
  respond(RoutingErrorResponse(request, 404));
}

namespace {

// The JSON of a route's last reply, by the reply's bytes: the same bytes
// always give the same JSON, and a route that answers the same reply call
// after call (a snapshot read) is written once. Large replies are not kept.
class JsonMemo {
 public:
  static constexpr size_t kMaxKept = 1 << 20;

  bool Find(const std::string& bytes, std::string* json) const {
    // The lock covers only the copy of the pointer. The compare and the string copy run outside
    // it, on a const object that the local shared_ptr keeps alive even if Remember replaces it
    // meanwhile.
    std::shared_ptr<const Kept> kept;
    {
      std::lock_guard lock(mu_);
      kept = kept_;
    }
    if (!kept || kept->bytes != bytes) return false;
    *json = kept->json;
    return true;
  }

  void Remember(std::string bytes, const std::string& json) {
    // The limit holds for each string by itself, and exactly 1 << 20 bytes are still kept. A reply
    // over it leaves the earlier entry in place.
    if (bytes.size() > kMaxKept || json.size() > kMaxKept) return;
    auto kept = std::make_shared<const Kept>(Kept{std::move(bytes), json});
    std::lock_guard lock(mu_);
    // Bytes and JSON are replaced as one object, so calls that finish at the same time can
    // overwrite each other's entry but never mix the two.
    kept_ = std::move(kept);
  }

 private:
  struct Kept {
    std::string bytes;
    std::string json;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const Kept> kept_;
};

// The prototypes of a route's request and response types, which must be
// linked message types. They are found once, when the route is added: the
// lookups take the descriptor pool's and the message factory's locks.
struct RouteTypes {
  // Both are owned by the message factory and must not be deleted. FindRouteTypes returns OK only
  // when both are set.
  const google::protobuf::Message* request = nullptr;
  const google::protobuf::Message* response = nullptr;
};

const google::protobuf::Message* Prototype(const std::string& full_name) {
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  return d ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
}

grpc::Status FindRouteTypes(const Route& route, RouteTypes* types) {
  types->request = Prototype(route.request_type);
  if (!types->request)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "unknown request type " + route.request_type);
  types->response = Prototype(route.response_type);
  if (!types->response)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "unknown response type " + route.response_type);
  return grpc::Status::OK;
}

// The call's metadata and its bound request message.
grpc::Status PrepareCall(const Route& r, const google::protobuf::Message& requestPrototype,
                         const HttpRequest& request, const PathParams& params,
                         const std::vector<MetadataAnnotator>& annotators, CallAnnotationResult* annotation,
                         std::unique_ptr<google::protobuf::Message>* message) {
  grpc::Status st =
      AnnotateCall(request, CallAnnotation{r.grpc_method, r.path_template}, annotators, annotation);
  if (!st.ok()) return st;
  message->reset(requestPrototype.New());
  return BindRequest(r, params, request, message->get());
}

}  // namespace

grpc::Status ServeMux::HandleRoute(Route route, std::shared_ptr<UnaryInvoker> caller) {
  RouteTypes types;
  // An unknown type is reported before anything is registered, so a failed HandleRoute leaves the
  // mux unchanged.
  if (grpc::Status st = FindRouteTypes(route, &types); !st.ok()) return st;
  // std::function copies its target, so the route and the memo are held by shared_ptr: copies of
  // the handler share one of each.
  auto shared_route = std::make_shared<const Route>(std::move(route));
  const std::vector<MetadataAnnotator>* annotators = &options_.metadata_annotators;
  auto memo = std::make_shared<JsonMemo>();
  RouteHandler handler = [shared_route, types, caller, annotators, memo](const HttpRequest& request,
                                                                   const PathParams& params,
                                                                   Responder respond) {
    const Route& r = *shared_route;
    CallAnnotationResult annotation;
    std::unique_ptr<google::protobuf::Message> message;
    if (grpc::Status st = PrepareCall(r, *types.request, request, params, *annotators, &annotation, &message);
        !st.ok()) {
      respond(ErrorResponse(request, st, {}));
      return;
    }
    std::string bytes;
    if (!message->SerializeToString(&bytes)) {
      respond(ErrorResponse(request,
                            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                         "request message cannot be serialized"),
                            {}));
      return;
    }
    // The request is copied: the completion may outlive the caller's copy.
    caller->Call(
        r.grpc_method, std::move(bytes), annotation.metadata, annotation.timeout,
        [responsePrototype = types.response, memo, request, respond = std::move(respond)](grpc::Status status,
                                                                    std::string response,
                                                                    ServerMetadata md) {
          if (!status.ok()) {
            respond(ErrorResponse(request, status, md));
            return;
          }
          HttpResponse out;
          // A hit skips both parsing and marshalling. On a miss the reply is parsed into a new
          // message, since the prototype is shared by all calls and must not be changed.
          if (!memo->Find(response, &out.body)) {
            std::unique_ptr<google::protobuf::Message> reply(responsePrototype->New());
            if (!reply->ParseFromString(response)) {
              respond(ErrorResponse(
                  request, grpc::Status(grpc::StatusCode::INTERNAL, "failed to parse response"), md));
              return;
            }
            std::string error;
            if (!MarshalJson(*reply, &out.body, &error)) {
              SPDLOG_INFO("Marshal error: {}", error);
              respond(ErrorResponse(request, grpc::Status(grpc::StatusCode::UNKNOWN, error), md));
              return;
            }
            // Reached only after a successful parse and marshal, so failures are never remembered.
            // response is moved from here and not read again.
            memo->Remember(std::move(response), out.body);
          }
          out.status = 200;
          out.headers.emplace_back("Content-Type", kJsonContentType);
          // Added after the memo step: the metadata belongs to this call and must not be stored
          // with the JSON.
          AddServerMetadata(request, md, &out);
          respond(std::move(out));
        },
        request.cancel);
  };
  // The handler holds its own share of the route, so the local pointer is still valid here after
  // the handler is moved.
  Handle(shared_route->http_method, shared_route->pattern, std::move(handler));
  return grpc::Status::OK;
}

grpc::Status ServeMux::HandleRoute(Route route, std::shared_ptr<MessageInvoker> invoker) {
  RouteTypes types;
  if (grpc::Status st = FindRouteTypes(route, &types); !st.ok()) return st;
  auto shared_route = std::make_shared<const Route>(std::move(route));
  const std::vector<MetadataAnnotator>* annotators = &options_.metadata_annotators;
  // Unlike the overload above, the bound message is handed over as an object, with no
  // serialization and no JsonMemo.
  RouteHandler handler = [shared_route, requestPrototype = types.request, invoker, annotators](
                             const HttpRequest& request, const PathParams& params, Responder respond) {
    const Route& r = *shared_route;
    CallAnnotationResult annotation;
    std::unique_ptr<google::protobuf::Message> message;
    if (grpc::Status st = PrepareCall(r, *requestPrototype, request, params, *annotators, &annotation, &message);
        !st.ok()) {
      respond(ErrorResponse(request, st, {}));
      return;
    }
    // An invoker in the process sends no server metadata, so the answer
    // needs nothing of the request, which may be gone when it comes, but
    // whether it accepts trailers (there are none to send).
    invoker->Call(
        r.grpc_method, std::move(message), std::move(annotation.metadata), annotation.timeout,
        [respond = std::move(respond), trailers = RequestAcceptsTrailers(request)](
            grpc::Status status, std::shared_ptr<const rpc::Reply> reply) {
          // An OK status with a null reply is turned into an INTERNAL error, so the code below can
          // use reply without a test.
          if (!status.ok() || !reply) {
            HttpResponse failed =
                ErrorResponse(status.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "no reply") : status);
            // This ErrorResponse is not given the request, so the trailer choice captured earlier
            // is set by hand.
            failed.send_trailers = trailers;
            respond(std::move(failed));
            return;
          }
          HttpResponse out;
          std::string error;
          out.shared_body = reply->Json(
              [](const google::protobuf::Message& m, std::string* body, std::string* err) {
                return MarshalJson(m, body, err);
              },
              &error);
          if (!out.shared_body) {
            SPDLOG_INFO("Marshal error: {}", error);
            HttpResponse failed = ErrorResponse(grpc::Status(grpc::StatusCode::UNKNOWN, error));
            failed.send_trailers = trailers;
            respond(std::move(failed));
            return;
          }
          out.status = 200;
          out.headers.emplace_back("Content-Type", kJsonContentType);
          out.send_trailers = trailers;
          respond(std::move(out));
        },
        request.cancel);
  };
  Handle(shared_route->http_method, shared_route->pattern, std::move(handler));
  return grpc::Status::OK;
}

}  // namespace oskel::gateway
