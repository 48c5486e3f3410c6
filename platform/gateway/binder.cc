/*
 * Fills a request message in three passes: JSON body, then query and form parameters, then path
 * variables. The order is the precedence rule, since a later pass overwrites singular fields set
 * by an earlier one. The first error ends the binding, and by then the message may hold values
 * from the passes already done.
 */
#include "platform/gateway/binder.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "platform/gateway/marshal.h"
#include "platform/gateway/query.h"
#include "platform/text/text.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

}  // namespace

bool IsFormPost(const HttpRequest& request) {
  if (request.method != "POST") return false;
  std::string_view ct = request.Header("Content-Type");
  size_t semi = ct.find(';');
  // Without a semicolon, find gives npos and substr takes the whole header. The loop below handles
  // "application/x-www-form-urlencoded ; charset=utf-8", where a space is left before the
  // semicolon.
  std::string_view media = ct.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return text::EqualsIgnoreCase(media, "application/x-www-form-urlencoded");
}

grpc::Status BindRequest(const Route& route, const PathParams& params,
                         const HttpRequest& request, pb::Message* out) {
  const auto invalid = [](std::string msg) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(msg));
  };
  // 1. The body.
  if (!route.body_field.empty()) {
    std::string_view body = request.body;
    bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // A blank body is not valid JSON, so it is skipped and counts as no body at all.
    if (!blank) {
      pb::util::JsonParseOptions opts;
      opts.ignore_unknown_fields = true;
      if (route.body_field == "*") {
        auto st = pb::util::JsonStringToMessage(std::string(body), out, opts);
        if (!st.ok()) return invalid(std::string(st.message()));
      } else {
        const FD* fd = FindField(out->GetDescriptor(), route.body_field);
        if (!fd) return invalid("no body field " + text::QuoteUtf8(route.body_field));
        // Parse {"<field>": <body>} into a scratch message and take that field.
        std::unique_ptr<pb::Message> scratch(out->New());
        // With body_field "inner", the body {"count":2} becomes {"inner":{"count":2}}. Wrapping
        // lets one parser call handle a field of any type, including scalars and lists, which are
        // not JSON objects by themselves.
        std::string wrapped = "{" + JsonString(fd->json_name()) + ":" + std::string(body) + "}";
        auto st = pb::util::JsonStringToMessage(wrapped, scratch.get(), opts);
        if (!st.ok()) return invalid(std::string(st.message()));
        out->GetReflection()->ClearField(out, fd);
        // SwapFields needs both messages to be of the same type, which out->New() ensures.
        out->GetReflection()->SwapFields(out, scratch.get(), {fd});
      }
    }
  }
  // 2. Query and form parameters.
  if (route.query_filter) {
    FormValues form;
    std::string error;
    // Both ParseForm calls add to the same form, body first, so a singular field given once in
    // each counts as two values: body kind=2 and query kind=1 are rejected as "2, 1".
    if (IsFormPost(request) && !ParseForm(request.body, &form, &error)) return invalid(error);
    if (!ParseForm(request.Query(), &form, &error)) return invalid(error);
    grpc::Status st = PopulateQueryParameters(out, form, *route.query_filter);
    if (!st.ok()) return st;
  }
  // 3. Path variables, last, so that they win.
  for (const auto& name : route.pattern.vars()) {
    auto it = params.find(name);
    if (it == params.end()) return invalid("missing parameter " + name);
    std::string e = PopulateFieldFromPath(out, name, it->second);
    if (!e.empty()) return invalid("type mismatch, parameter: " + name + ", error: " + e);
  }
  return grpc::Status::OK;
}

}  // namespace oskel::gateway
