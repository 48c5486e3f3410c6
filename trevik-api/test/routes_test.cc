// The REST route table of the services file: one named pattern per binding
// in the compiler's form, the query filters, the census of templates and
// variables, and how overlapping and verb routes match.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gateway/binder.h"
#include "platform/gateway/http.h"
#include "platform/gateway/pattern.h"
#include "trevik-api/test/services_table.h"
#include "trevik-api/v1alpha1/aliases.h"
#include "trevik-api/v1alpha1/routes.h"

namespace {

namespace gw = oskel::gateway;
namespace svc = trevik::api::services;
using trevik::testing::ServicesTable;

constexpr std::string_view kPrefix = "/apis/trevik.io/v1alpha1";

// "/a/b/c:verb" -> segments {"a", "b", "c"} and the verb.
std::vector<std::string_view> Split(std::string_view path, std::string* verb) {
  const size_t slash = path.rfind('/');
  const size_t colon = path.find(':', slash);
  if (colon != std::string_view::npos) {
    *verb = std::string(path.substr(colon + 1));
    path = path.substr(0, colon);
  }
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (size_t start = 0;;) {
    const size_t next = path.find('/', start);
    out.push_back(path.substr(start, next == std::string_view::npos ? next : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return out;
}

bool Complete() {
  const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "trevik.io/api/v1alpha1/trevik.proto");
  int methods = 0;
  for (int s = 0; s < f->service_count(); ++s) methods += f->service(s)->method_count();
  return trevik::testing::ServicesFileComplete(f->service_count(), methods);
}

#define REQUIRE_COMPLETE_TABLE() \
  if (!Complete()) GTEST_SKIP() << "the services file is not complete yet"

// The rule binding of `service`.`method`, or nullptr.
const gw::Route* Find(std::string_view service, std::string_view method) {
  return svc::Routes().Find("/trevik.io.api.v1alpha1." + std::string(service) + "/" + std::string(method));
}

// The matched variables, or nullopt when the route does not match.
std::optional<gw::PathParams> Match(std::string_view service, std::string_view method, std::string_view path) {
  const gw::Route* route = Find(service, method);
  if (route == nullptr) return std::nullopt;
  std::string verb;
  const auto segments = Split(path, &verb);
  gw::PathParams params;
  if (route->pattern.Match(segments, verb, &params) != gw::MatchResult::kMatch) return std::nullopt;
  return params;
}

TEST(TrevikRoutes, OneNamedRoutePerBindingInFileOrder) {
  const auto& rows = ServicesTable();
  int previous = -1;
  std::set<std::string> names;
  for (const auto& route : svc::Routes()) {
    const std::string name = svc::PatternName(route);
    SCOPED_TRACE(name);
    const std::string method = route.grpc_method.substr(route.grpc_method.rfind('/') + 1);
    const std::string service = route.grpc_method.substr(24, route.grpc_method.rfind('/') - 24);
    EXPECT_EQ(route.grpc_method, "/trevik.io.api.v1alpha1." + service + "/" + method);
    const int at = trevik::testing::RowOf(service, method);
    ASSERT_GE(at, 0);
    EXPECT_GT(at, previous);  // services in file order, methods in service order
    previous = at;
    const auto& row = rows[static_cast<size_t>(at)];
    EXPECT_EQ(name, svc::PatternName(row.service, row.method, 0));
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_EQ(svc::Routes().Find(route.grpc_method), &route);
    EXPECT_EQ(svc::Routes().BindingOf(route), 0);  // no method has additional bindings
    EXPECT_EQ(route.http_method, row.verb);
    EXPECT_EQ(route.path_template, row.path);
    EXPECT_EQ(route.body_field, row.body);
    EXPECT_EQ(route.request_type, row.request);
    EXPECT_EQ(route.response_type, row.response);
  }
  EXPECT_EQ(Find("Cluster", "GetClusterAdminKubeConfig"), nullptr);
  ASSERT_NE(Find("Cluster", "ListClusters"), nullptr);
  EXPECT_EQ(svc::PatternName("Cluster", "ListClusters", 1), "pattern_Cluster_ListClusters_1");
  EXPECT_EQ(svc::PatternName(*Find("Cluster", "ListClusters")), "pattern_Cluster_ListClusters_0");

  REQUIRE_COMPLETE_TABLE();
  EXPECT_EQ(svc::Routes().size(), 312u);
  // The service's first letter goes upper case in the name; nothing else changes.
  ASSERT_NE(Find("lumarch", "GetPodContainerLog"), nullptr);
  EXPECT_EQ(Find("Lumarch", "GetPodContainerLog"), nullptr);
  EXPECT_EQ(svc::PatternName(*Find("lumarch", "GetPodContainerLog")), "pattern_Lumarch_GetPodContainerLog_0");
  ASSERT_NE(Find("RBAC", "ListUsers"), nullptr);
  EXPECT_EQ(svc::PatternName(*Find("RBAC", "ListUsers")), "pattern_RBAC_ListUsers_0");
  ASSERT_NE(Find("Apps", "PauseDeployment"), nullptr);
  EXPECT_EQ(svc::PatternName(*Find("Apps", "PauseDeployment")), "pattern_Apps_PauseDeployment_0");
  EXPECT_EQ(Find("StreamService", "ClusterUpdateStream"), nullptr);
}

// Each pattern is what the compiler makes of its template: op codes, pool
// in order of first appearance, verb.
TEST(TrevikRoutes, PatternsAreTheCompiledTemplates) {
  for (const auto& route : svc::Routes()) {
    const std::string name = svc::PatternName(route);
    SCOPED_TRACE(name);
    std::string error;
    auto compiled = gw::CompileTemplate(route.path_template, &error);
    ASSERT_TRUE(compiled) << error;
    auto pattern = gw::Pattern::New(*compiled, &error);
    ASSERT_TRUE(pattern) << error;
    EXPECT_EQ(route.pattern, *pattern);
  }
  // One pool entry for each distinct text, in order of first appearance.
  const gw::Route* node = Find("Core", "PutNodeLabels");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->pattern.pool(), (std::vector<std::string>{"apis", "trevik.io", "v1alpha1", "clusters",
                                                            "cluster", "nodes", "node", "labels"}));
  EXPECT_EQ(node->pattern.vars(), (std::vector<std::string>{"cluster", "node"}));
  EXPECT_EQ(node->pattern.verb(), "");
  const gw::Route* bind = Find("Core", "BatchBindNodeToNamespace");
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->pattern.verb(), "batchBindNamespace");
}

TEST(TrevikRoutes, Census) {
  REQUIRE_COMPLETE_TABLE();
  std::map<std::string, int> verbs, by_var, by_first;
  std::map<size_t, int> by_var_count;
  std::map<std::string, std::set<std::string>> verb_methods;  // custom verb -> HTTP methods
  std::set<std::string> templates, literals;
  int variables = 0, with_verb = 0, cluster_scoped = 0, namespaced = 0;
  for (const auto& route : svc::Routes()) {
    ++verbs[route.http_method];
    templates.insert(route.path_template);
    const auto& vars = route.pattern.vars();
    variables += static_cast<int>(vars.size());
    ++by_var_count[vars.size()];
    for (const auto& v : vars) ++by_var[v];
    if (!route.pattern.verb().empty()) {
      ++with_verb;
      verb_methods[route.pattern.verb()].insert(route.http_method);
    }
    ASSERT_EQ(route.path_template.substr(0, kPrefix.size()), kPrefix);
    std::string verb;
    const auto segments = Split(route.path_template, &verb);
    EXPECT_GE(segments.size(), 4u);
    EXPECT_LE(segments.size(), 13u);
    ++by_first[std::string(segments[3])];
    for (auto s : segments) {
      if (s.front() != '{') literals.insert(std::string(s));
    }
    if (segments[3] == "clusters" && segments.size() > 4 && segments[4] == "{cluster}") {
      ++cluster_scoped;
      if (segments.size() > 5 && segments[5] == "namespaces") ++namespaced;
    }
  }
  EXPECT_EQ(verbs, (std::map<std::string, int>{
                       {"GET", 156}, {"POST", 77}, {"PUT", 33}, {"DELETE", 37}, {"PATCH", 9}}));
  EXPECT_EQ(templates.size(), 228u);
  EXPECT_EQ(literals.size(), 98u);
  EXPECT_EQ(variables, 651);
  EXPECT_EQ(by_var_count, (std::map<size_t, int>{
                              {0, 26}, {1, 72}, {2, 94}, {3, 105}, {4, 4}, {5, 6}, {6, 5}}));
  EXPECT_EQ(by_var, (std::map<std::string, int>{
                        {"cluster", 271}, {"name", 168}, {"namespace", 151}, {"group", 13},
                        {"version", 13}, {"resource", 13}, {"node", 6}, {"kind", 3},
                        {"registry", 3}, {"repo", 3}, {"helmrelease", 2}, {"strategy", 2},
                        {"cronjob", 1}, {"kubeSystemID", 1}, {"repository", 1}}));
  EXPECT_EQ(by_first, (std::map<std::string, int>{
                          {"clusters", 269}, {"cluster-lcm", 15}, {"asl", 11}, {"registries", 5},
                          {"registry", 3}, {"cloudshells", 3}, {"clustersummary", 1},
                          {"kubesystemid", 1}, {"rolesummary", 1}, {"admincluster", 1},
                          {"workspaces", 1}, {"etcdbackuprestore", 1}}));
  EXPECT_EQ(cluster_scoped, 262);
  EXPECT_EQ(namespaced, 154);
  EXPECT_EQ(with_verb, 38);
  EXPECT_EQ(verb_methods.size(), 22u);
  // Every verb route is a POST, except compute (GET) and unbind (DELETE).
  for (const auto& [verb, methods] : verb_methods) {
    const std::string want = verb == "compute" ? "GET" : verb == "unbind" ? "DELETE" : "POST";
    EXPECT_EQ(methods, std::set<std::string>{want}) << verb;
  }
}

// A binding without a body has a filter exactly when its request has a field
// the path leaves free; the filter holds the path variables in template order.
TEST(TrevikRoutes, QueryFilters) {
  std::map<std::string, bool> want;
  for (const auto& row : ServicesTable()) want[svc::PatternName(row.service, row.method, 0)] = row.filter;
  std::map<size_t, int> by_size;
  int filters = 0, bodiless_without = 0;
  for (const auto& route : svc::Routes()) {
    const std::string name = svc::PatternName(route);
    SCOPED_TRACE(name);
    EXPECT_EQ(route.query_filter.has_value(), want.at(name));
    if (!route.query_filter) {
      if (route.body_field.empty()) ++bodiless_without;
      continue;
    }
    ++filters;
    EXPECT_EQ(route.http_method, "GET");
    EXPECT_EQ(*route.query_filter, gw::QueryFilter::FromPaths(route.pattern.vars()));
    ++by_size[route.pattern.vars().size()];
  }
  REQUIRE_COMPLETE_TABLE();
  EXPECT_EQ(filters, 95);
  EXPECT_EQ(bodiless_without, 113);
  EXPECT_EQ(by_size, (std::map<size_t, int>{{0, 19}, {1, 35}, {2, 27}, {3, 11}, {4, 2}, {5, 1}}));
  // Its request has a field beyond the path: GetNode has a filter, GetNodeJSON none.
  EXPECT_TRUE(Find("Core", "GetNode")->query_filter);
  EXPECT_FALSE(Find("Core", "GetNodeJSON")->query_filter);
  // Every field of a bodiless POST comes from the path: no filter.
  EXPECT_FALSE(Find("Apps", "PauseDeployment")->query_filter);
}

// The query fills the free fields and never overrides the path.
TEST(TrevikRoutes, QueryBindsOnlyFreeFields) {
  const gw::Route* route = Find("Core", "GetNode");
  ASSERT_NE(route, nullptr);
  const std::string path = std::string(kPrefix) + "/clusters/c1/nodes/n1";
  auto params = Match("Core", "GetNode", path);
  ASSERT_TRUE(params);
  gw::HttpRequest request;
  request.method = "GET";
  request.target = path + "?cluster=other&name=other&show_pods=true";
  trevik::api::core::GetNodeRequest bound;
  ASSERT_TRUE(gw::BindRequest(*route, *params, request, &bound).ok());
  EXPECT_EQ(bound.cluster(), "c1");
  EXPECT_EQ(bound.name(), "n1");
  EXPECT_TRUE(bound.show_pods());
}

TEST(TrevikRoutes, VerbsAndOverlaps) {
  REQUIRE_COMPLETE_TABLE();
  const std::string c = std::string(kPrefix) + "/clusters/c1";
  // The log route: singular literals, and one pool entry for the literal
  // "namespace" and the variable {namespace}.
  const gw::Route* log = Find("lumarch", "GetPodContainerLog");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->pattern.pool(),
            (std::vector<std::string>{"apis", "trevik.io", "v1alpha1", "clusters", "cluster",
                                      "namespace", "pod", "name", "log"}));
  EXPECT_TRUE(Match("lumarch", "GetPodContainerLog", c + "/namespace/ns/pod/p/log"));
  EXPECT_FALSE(Match("lumarch", "GetPodContainerLog", c + "/namespaces/ns/pods/p/log"));

  // The verb is not part of the variable it follows.
  auto pause = Match("EtcdBackupRestore", "PauseEtcdBackupStrategy",
                     c + "/etcdbackuprestore/strategies/daily:pause");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->at("name"), "daily");
  EXPECT_FALSE(Match("EtcdBackupRestore", "PauseEtcdBackupStrategy",
                     c + "/etcdbackuprestore/strategies/daily:resume"));
  // Quota computing is a GET on the collection with ":compute".
  const gw::Route* compute = Find("Core", "ComputeResourceQuota");
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->http_method, "GET");
  EXPECT_TRUE(Match("Core", "ComputeResourceQuota", c + "/namespaces/ns/resourcequotas:compute"));
  // Unbinding a namespace is a DELETE with a verb, beside the namespace's own DELETE.
  EXPECT_EQ(Find("Workspace", "UnbindResourceFromWorkspace")->http_method, "DELETE");
  EXPECT_TRUE(Match("Workspace", "UnbindResourceFromWorkspace", c + "/namespaces/ns:unbind"));
  EXPECT_FALSE(Match("Workspace", "UnbindResourceFromWorkspace", c + "/namespaces/ns"));

  // Both members of an overlapping pair match; the table ranks neither.
  const std::string rs = c + "/namespaces/ns/replicasets/r1/json";
  auto by_kind = Match("Apps", "GetWorkloadJSON", rs);
  ASSERT_TRUE(by_kind);
  EXPECT_EQ(by_kind->at("kind"), "replicasets");
  EXPECT_EQ(by_kind->at("name"), "r1");
  EXPECT_TRUE(Match("Apps", "GetReplicaSetJSON", rs));
  const std::string gvr = c + "/gvr/g/v1/namespaces/x/json";
  auto cluster_cr = Match("Apiextensions", "GetClusterCustomResourceJSON", gvr);
  ASSERT_TRUE(cluster_cr);
  EXPECT_EQ(cluster_cr->at("resource"), "namespaces");
  EXPECT_EQ(cluster_cr->at("name"), "x");
  auto namespaced_cr = Match("Apiextensions", "ListCustomResources", gvr);
  ASSERT_TRUE(namespaced_cr);
  EXPECT_EQ(namespaced_cr->at("namespace"), "x");
  EXPECT_EQ(namespaced_cr->at("resource"), "json");

  // The Batch names run against their routes: each pattern follows its binding.
  EXPECT_EQ(Find("Batch", "ListCronJobs")->path_template,
            std::string(kPrefix) + "/clusters/{cluster}/cronjobs");
  EXPECT_EQ(Find("Batch", "ListClusterCronJobs")->path_template,
            std::string(kPrefix) + "/clusters/{cluster}/namespaces/{namespace}/cronjobs");
}

}  // namespace
