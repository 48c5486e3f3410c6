/*
 * Turns the HttpRule annotations of a gRPC service into gateway routes. For each annotated method,
 * FromService takes the verb and path from the rule and lets MakeRoute compile the pattern. It
 * then uses the pattern's variables and the body field to decide whether the route reads the
 * query, and which fields the query may not set.
 */
#include "pravix-api/protogen/v1alpha1/service_routes.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <set>

#include "google/api/annotations.pb.h"

namespace pravix::routes {
namespace {

namespace pb = google::protobuf;
namespace gw = oskel::gateway;

// The JSON form of a dotted field path of `m`: each segment's json_name, as
// far as the path leads through message fields; unknown segments stay.
std::string JsonPath(const pb::Descriptor* m, const std::string& dotted) {
  std::string out;
  for (const auto& seg : gw::SplitFieldPath(dotted)) {
    const pb::FieldDescriptor* f = m ? m->FindFieldByName(seg) : nullptr;
    if (!out.empty()) out += '.';
    out += f ? f->json_name() : seg;
    // After a scalar or unknown segment m is null, so the remaining segments are copied unchanged.
    m = (f && f->message_type()) ? f->message_type() : nullptr;
  }
  return out;
}

void AddOnce(std::vector<std::string>& paths, const std::string& p) {
  if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
}

}  // namespace

std::vector<gw::Route> FromService(const pb::ServiceDescriptor* service) {
  std::vector<gw::Route> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    // Methods without an HTTP rule get no route, so route indexes can differ from method indexes.
    if (!m->options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
    std::string verb, path;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET"; path = rule.get(); break;
      case google::api::HttpRule::kPut: verb = "PUT"; path = rule.put(); break;
      case google::api::HttpRule::kPost: verb = "POST"; path = rule.post(); break;
      case google::api::HttpRule::kDelete: verb = "DELETE"; path = rule.delete_(); break;
      case google::api::HttpRule::kPatch: verb = "PATCH"; path = rule.patch(); break;
      case google::api::HttpRule::kCustom: verb = rule.custom().kind(); path = rule.custom().path(); break;
      // This continues the method loop: a rule with no pattern set is skipped.
      default: continue;
    }
    std::string grpc_method = "/" + service->full_name() + "/" + m->name();
    gw::Route r = gw::MakeRoute(verb, path, grpc_method, rule.body(), std::nullopt, m->input_type()->full_name(),
                                m->output_type()->full_name());
    // A "*" body claims every field the path doesn't, which leaves none for the query.
    if (rule.body() != "*") {
      const pb::Descriptor* req = m->input_type();
      std::vector<std::string> bound = r.pattern.vars();
      if (!rule.body().empty()) bound.push_back(rule.body());
      std::set<std::string> bound_top;
      // Only the first segment counts: a variable "user.id" marks the whole field user as bound
      // for this check.
      for (const auto& b : bound) bound_top.insert(gw::SplitFieldPath(b).front());
      bool query_has_fields = false;
      for (int f = 0; f < req->field_count(); ++f)
        if (!bound_top.count(req->field(f)->name())) query_has_fields = true;
      // With no field left over, the route gets no filter at all. With no field bound, it gets an
      // empty one.
      if (query_has_fields) {
        std::vector<std::string> paths;
        // A bound "user_id" is listed as user_id and userId, so neither spelling in the query can
        // set it; "id" is listed once.
        for (const auto& b : bound) {
          AddOnce(paths, b);
          AddOnce(paths, JsonPath(req, b));
        }
        r.query_filter = gw::QueryFilter::FromPaths(paths);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// "/v1alpha1.group.Group/GetGroup" gives "GetGroup"; a name without a slash is returned whole.
std::string MethodName(const gw::Route& route) {
  auto slash = route.grpc_method.rfind('/');
  return slash == std::string::npos ? route.grpc_method : route.grpc_method.substr(slash + 1);
}

}  // namespace pravix::routes
