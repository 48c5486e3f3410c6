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
    m = (f && f->message_type()) ? f->message_type() : nullptr;
  }
  return out;
}

void AddOnce(std::vector<std::string>& paths, const std::string& p) {
  if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
}

void AddBinding(const pb::MethodDescriptor& method, const google::api::HttpRule& rule,
                const HttpRuleOptions& options, std::vector<Route>* out) {
  std::string verb, path;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: verb = "GET"; path = rule.get(); break;
    case google::api::HttpRule::kPut: verb = "PUT"; path = rule.put(); break;
    case google::api::HttpRule::kPost: verb = "POST"; path = rule.post(); break;
    case google::api::HttpRule::kDelete: verb = "DELETE"; path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: verb = "PATCH"; path = rule.patch(); break;
    case google::api::HttpRule::kCustom: verb = rule.custom().kind(); path = rule.custom().path(); break;
    default: return;
  }
  Route route = MakeRoute(verb, path,
                          "/" + method.service()->full_name() + "/" + method.name(), rule.body(),
                          std::nullopt, method.input_type()->full_name(),
                          method.output_type()->full_name());
  if (rule.body() != "*") {
    const pb::Descriptor* req = method.input_type();
    std::set<std::string> bound;  // top-level fields bound by the body or the path
    std::vector<std::string> paths;
    auto add_path = [&](const std::string& p) {
      bound.insert(p.substr(0, p.find('.')));
      if (!options.filter_json_names) {
        paths.push_back(p);
        return;
      }
      AddOnce(paths, p);
      AddOnce(paths, JsonPath(req, p));
    };
    if (!rule.body().empty()) add_path(rule.body());
    for (const auto& v : route.pattern.vars()) add_path(v);
    bool has_free = false;
    for (int i = 0; i < req->field_count(); ++i)
      if (!bound.count(req->field(i)->name())) has_free = true;
    if (has_free) route.query_filter = QueryFilter::FromPaths(paths);
  }
  out->push_back(std::move(route));
}

}  // namespace

std::vector<Route> RoutesFromService(const pb::ServiceDescriptor& service,
                                     HttpRuleOptions options) {
  std::vector<Route> out;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    if (!m.options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& rule = m.options().GetExtension(google::api::http);
    AddBinding(m, rule, options, &out);
    for (const auto& extra : rule.additional_bindings()) AddBinding(m, extra, options, &out);
  }
  return out;
}

}  // namespace oskel::gateway
