/*
 * Turns the google.api.http annotations of a service into routes in two steps. BindingsOfService
 * reads the descriptors into plain RouteBinding records, one for each usable rule, and BuildRoutes
 * compiles those records into patterns and query filters. RoutesFromService chains the two. The
 * order of methods and rules is kept throughout, so the routes come out in the order of
 * declaration.
 */
#include "platform/gateway/http_rule.h"

#include <algorithm>
#include <set>

#include "google/api/annotations.pb.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;

// The JSON form of a dotted field path of `m`: each segment's json_name, as
// far as the path leads through message fields; unknown segments stay.
std::string JsonPath(const pb::Descriptor* m, const std::string& dotted) {
  std::string out;
  for (const auto& seg : SplitFieldPath(dotted)) {
    const pb::FieldDescriptor* f = m ? m->FindFieldByName(seg) : nullptr;
    if (!out.empty()) out += '.';
    out += f ? f->json_name() : seg;
    // Once a segment is unknown or is not a message field, m becomes null and the remaining
    // segments are copied unchanged.
    m = (f && f->message_type()) ? f->message_type() : nullptr;
  }
  return out;
}

void AddOnce(std::vector<std::string>& paths, const std::string& p) {
  if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
}

void AddBinding(const pb::MethodDescriptor& method, const google::api::HttpRule& rule,
                const HttpRuleOptions& options, std::vector<RouteBinding>* out) {
  std::string verb, path;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: verb = "GET"; path = rule.get(); break;
    case google::api::HttpRule::kPut: verb = "PUT"; path = rule.put(); break;
    case google::api::HttpRule::kPost: verb = "POST"; path = rule.post(); break;
    case google::api::HttpRule::kDelete: verb = "DELETE"; path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: verb = "PATCH"; path = rule.patch(); break;
    case google::api::HttpRule::kCustom: verb = rule.custom().kind(); path = rule.custom().path(); break;
    // A rule with no pattern set yields no binding at all.
    default: return;
  }
  RouteBinding binding;
  binding.http_method = verb;
  binding.compiled = MustCompileTemplate(path);
  binding.path_template = path;
  binding.grpc_method = "/" + method.service()->full_name() + "/" + method.name();
  binding.body_field = rule.body();
  binding.request_type = method.input_type()->full_name();
  binding.response_type = method.output_type()->full_name();
  // With body "*" filter_paths stays unset, which BuildRoutes turns into a route without a query
  // filter.
  if (rule.body() != "*") {
    const pb::Descriptor* req = method.input_type();
    std::set<std::string> bound;  // top-level fields bound by the body or the path
    std::vector<std::string> paths;
    auto add_path = [&](const std::string& p) {
      // Only the part before the first dot counts as bound: "inner.name" marks "inner", although
      // the path pushed below stays whole.
      bound.insert(p.substr(0, p.find('.')));
      if (!options.filter_json_names) {
        paths.push_back(p);
        return;
      }
      // A one-word field such as "name" usually has the same JSON name, so duplicates are dropped
      // here to list it once.
      AddOnce(paths, p);
      AddOnce(paths, JsonPath(req, p));
    };
    if (!rule.body().empty()) add_path(rule.body());
    for (const auto& v : binding.compiled.fields) add_path(v);
    // A filter is stored only if some top-level field is bound by neither body nor path. For a
    // request with just "cluster" and "name", both in the path, has_free stays false and
    // filter_paths stays unset. When fields are free, the list may still be empty, which is a set
    // value and differs from unset.
    bool has_free = false;
    for (int i = 0; i < req->field_count(); ++i)
      if (!bound.count(req->field(i)->name())) has_free = true;
    if (has_free) binding.filter_paths = std::move(paths);
  }
  out->push_back(std::move(binding));
}

}  // namespace

std::vector<RouteBinding> BindingsOfService(const pb::ServiceDescriptor& service, HttpRuleOptions options) {
  std::vector<RouteBinding> out;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    // Methods without the annotation are not reachable over HTTP and are passed over.
    if (!m.options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& rule = m.options().GetExtension(google::api::http);
    AddBinding(m, rule, options, &out);
    // Only one level is followed: additional bindings nested inside an extra rule are not read.
    for (const auto& extra : rule.additional_bindings()) AddBinding(m, extra, options, &out);
  }
  return out;
}

std::vector<Route> BuildRoutes(std::vector<RouteBinding> bindings) {
  // Runs parallel to bindings: filters[i] belongs to bindings[i], and the second loop relies on
  // that, so neither may skip or reorder an entry.
  std::vector<std::optional<QueryFilter>> filters;
  filters.reserve(bindings.size());
  for (const RouteBinding& s : bindings)
    filters.push_back(s.filter_paths ? std::optional<QueryFilter>(QueryFilter::FromPaths(*s.filter_paths))
                                     : std::nullopt);
  std::vector<Route> out;
  out.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    // The bindings were taken by value, so their parts can be moved into the route; after this
    // pass the records are hollow and must not be read again. The compiled field list is not
    // carried over, having served only to compute the filter paths.
    RouteBinding& s = bindings[i];
    Pattern pattern = Pattern::MustNew(s.compiled.version, std::move(s.compiled.ops), std::move(s.compiled.pool),
                                       std::move(s.compiled.verb));
    out.push_back(Route{std::move(s.http_method), std::move(s.path_template), std::move(pattern),
                        std::move(s.grpc_method), std::move(s.body_field), std::move(filters[i]),
                        std::move(s.request_type), std::move(s.response_type)});
  }
  return out;
}

std::vector<Route> RoutesFromService(const pb::ServiceDescriptor& service, HttpRuleOptions options) {
  return BuildRoutes(BindingsOfService(service, options));
}

}  // namespace oskel::gateway
