// The REST route table of the multicloud services: compiled patterns (op
// codes, pool, variables, stack size, verb) and the query filters, checked
// against tables written from the services' HTTP rules.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/gateway/pattern.h"
#include "platform/gateway/query_filter.h"
#include "solvanta-api/v1alpha1/routes.h"

namespace {

namespace gw = oskel::gateway;

// Package part of the method names; FullMethod puts it back where QualifiedMethod cuts it off.
constexpr char kPackage[] = "solvanta.io.api.v1alpha1";

// "Service.Method" of a route ("/solvanta.io.api.v1alpha1.Apps/GetDeployment"
// gives "Apps.GetDeployment"); method names repeat across services.
std::string QualifiedMethod(const gw::Route& route) {
  const std::string& m = route.grpc_method;
  const size_t slash = m.rfind('/');
  // The backward search starts at the slash, so it finds the dot between package and service and
  // ignores a dot in the method part.
  const size_t dot = m.rfind('.', slash);
  // A name of another shape comes back whole, so the comparison that follows fails and prints it.
  if (slash == std::string::npos || dot == std::string::npos) return m;
  return m.substr(dot + 1, slash - dot - 1) + "." + m.substr(slash + 1);
}

// The full gRPC method name of "Service.Method".
std::string FullMethod(const std::string& qualified) {
  // Cuts at the first dot: "Apps.GetDeployment" becomes
  // "/solvanta.io.api.v1alpha1.Apps/GetDeployment", the key used for Find.
  const size_t dot = qualified.find('.');
  return "/" + std::string(kPackage) + "." + qualified.substr(0, dot) + "/" + qualified.substr(dot + 1);
}

// Ops of a built pattern as flat (code, operand) pairs.
std::vector<int> Flat(const gw::Pattern& p) {
  // The codes seen in the expected lists are 2 for a literal with its pool index, 1 for pushing a
  // path segment, 4 for concatenating and 5 for capturing.
  std::vector<int> out;
  for (const auto& op : p.ops()) {
    out.push_back(static_cast<int>(op.code));
    out.push_back(op.operand);
  }
  return out;
}

// Looks a route up for the tests. A miss is recorded with ADD_FAILURE, which does not stop the
// test, and the first route stands in so that callers still get a reference.
const gw::Route& Route(const std::string& method) {
  const gw::Route* r = solvanta::api::Routes().Find(FullMethod(method));
  if (r == nullptr) {
    ADD_FAILURE() << "no route for " << method;
    r = &solvanta::api::Routes().routes().front();
  }
  return *r;
}

TEST(Routes, OneRouteAMethodInDeclarationOrder) {
  const auto& routes = solvanta::api::Routes().routes();
  ASSERT_EQ(routes.size(), 90u);
  EXPECT_EQ(QualifiedMethod(routes.front()), "Policy.ListInstancePropagationPolicies");
  // The Policy service has fourteen methods, at 0 to 13, so index 14 is the first Cluster method.
  EXPECT_EQ(QualifiedMethod(routes[14]), "Cluster.ListClusters");
  EXPECT_EQ(QualifiedMethod(routes.back()), "Workspace.ListWorkspaces");
  EXPECT_EQ(routes[14].grpc_method, "/solvanta.io.api.v1alpha1.Cluster/ListClusters");
  std::set<std::string> names;
  for (const auto& r : routes) names.insert(QualifiedMethod(r));
  EXPECT_EQ(names.size(), 90u);
  // Compares addresses: Find must return the table's own element, not an equal route elsewhere.
  for (const auto& r : routes) EXPECT_EQ(solvanta::api::Routes().Find(r.grpc_method), &r);
  std::set<std::string> services;
  for (const auto& r : routes) services.insert(r.grpc_method.substr(0, r.grpc_method.rfind('/')));
  EXPECT_EQ(services.size(), 9u);

  int with_body = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path_template);
    EXPECT_EQ(r.pattern.tail_len(), 0);
    // rfind from position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(r.path_template.rfind("/apis/solvanta.io/v1alpha1/", 0), 0u);
    // Each variable is one segment: push, concatenate one, capture.
    for (size_t i = 0; i < r.pattern.ops().size(); ++i)
      if (r.pattern.ops()[i].code == gw::OpCode::kCapture) {
        // i is unsigned, so i - 2 would wrap for a capture in the first two places.
        ASSERT_GE(i, 2u);
        EXPECT_EQ(r.pattern.ops()[i - 1], (gw::Pattern::Op{gw::OpCode::kConcatN, 1}));
        EXPECT_EQ(r.pattern.ops()[i - 2].code, gw::OpCode::kPush);
      }
    // No template repeats a text, so the pool is one entry a literal and a variable.
    std::set<std::string> distinct(r.pattern.pool().begin(), r.pattern.pool().end());
    EXPECT_EQ(distinct.size(), r.pattern.pool().size());
    if (r.body_field == "*") {
      ++with_body;
      // A "*" body takes the whole request, which leaves no field for the query string to set.
      EXPECT_FALSE(r.query_filter.has_value());
    }
  }
  // Together with the 28 filtered and 34 bare routes counted in the Filters tests this makes the
  // 90.
  EXPECT_EQ(with_body, 28);
}

TEST(Routes, WorkedPatterns) {
  {
    const gw::Route& r = Route("Instance.ListInstances");
    EXPECT_EQ(Flat(r.pattern), (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3}));
    EXPECT_EQ(r.pattern.ops().size(), 4u);
    EXPECT_EQ(r.pattern.pool(), (std::vector<std::string>{"apis", "solvanta.io", "v1alpha1", "instances"}));
    EXPECT_EQ(r.pattern.verb(), "");
    EXPECT_TRUE(r.pattern.vars().empty());
    // Nothing pops a literal, so four literals need a depth of four.
    EXPECT_EQ(r.pattern.stack_size(), 4);
    EXPECT_EQ(r.http_method, "GET");
  }
  {
    const gw::Route& r = Route("Apps.PauseDeployment");
    // The compiled template names its captures by pool index ...
    const auto compiled = gw::CompileTemplate(r.path_template);
    // The checks below dereference the result, so a template that fails to compile ends the test
    // here.
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->ops, (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5, 1, 0,
                                               4, 1, 5, 6, 2, 7, 1, 0, 4, 1, 5, 8}));
    EXPECT_EQ(compiled->verb, "pause");
    // ... the built pattern by variable index.
    EXPECT_EQ(Flat(r.pattern), (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3, 1, 0, 4, 1, 5, 0, 2, 5, 1, 0,
                                                 4, 1, 5, 1, 2, 7, 1, 0, 4, 1, 5, 2}));
    EXPECT_EQ(r.pattern.pool(),
              (std::vector<std::string>{"apis", "solvanta.io", "v1alpha1", "instances", "instance",
                                        "namespaces", "namespace", "deployments", "name"}));
    EXPECT_EQ(r.pattern.vars(), (std::vector<std::string>{"instance", "namespace", "name"}));
    EXPECT_EQ(r.pattern.verb(), "pause");
    // A capture takes its value off the stack again, so variables do not add up: the six literals
    // stay, and the last variable sits on top of them for a moment, which gives 7 for a path of
    // nine segments.
    EXPECT_EQ(r.pattern.stack_size(), 7);
    EXPECT_EQ(r.http_method, "POST");
    EXPECT_EQ(r.body_field, "");
    EXPECT_FALSE(r.query_filter.has_value());

    // Get, resume and restart differ from pause by the verb alone.
    const std::map<std::string, std::string> siblings = {
        {"Apps.GetDeployment", ""}, {"Apps.ResumeDeployment", "resume"}, {"Apps.RestartDeployment", "restart"}};
    // GetDeployment writes its last variable as {name} and the others as {name=*}; equal ops and
    // pools show that both spellings compile to one single-segment capture.
    for (const auto& [method, verb] : siblings) {
      const gw::Route& s = Route(method);
      EXPECT_EQ(s.pattern.ops(), r.pattern.ops()) << method;
      EXPECT_EQ(s.pattern.pool(), r.pattern.pool()) << method;
      EXPECT_EQ(s.pattern.verb(), verb) << method;
    }
  }
  {
    const gw::Route& r = Route("Workspace.BindInstances");
    EXPECT_EQ(Flat(r.pattern), (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3, 2, 4, 2, 5, 2, 6}));
    EXPECT_EQ(r.pattern.pool(), (std::vector<std::string>{"apis", "solvanta.io", "v1alpha1",
                                                          "workspace-management", "instances", "-",
                                                          "actions"}));
    EXPECT_TRUE(r.pattern.vars().empty());
    EXPECT_EQ(r.pattern.stack_size(), 7);
    // "-" is a literal: another segment in its place does not match.
    gw::PathParams params;
    EXPECT_EQ(r.pattern.Match({"apis", "solvanta.io", "v1alpha1", "workspace-management", "instances",
                               "x", "actions"}, "", &params),
              gw::MatchResult::kNoMatch);
    EXPECT_EQ(r.pattern.Match({"apis", "solvanta.io", "v1alpha1", "workspace-management", "instances",
                               "-", "actions"}, "", &params),
              gw::MatchResult::kMatch);
  }
  {
    const gw::Route& r = Route("Apps.PromoteMemberClusterDeployment");
    // Seven literals at one op each and four variables at three ops each give 19 ops; the pool
    // holds 7 + 4 = 11 texts; the depth is the seven literals plus the one variable in flight.
    EXPECT_EQ(r.pattern.ops().size(), 19u);
    EXPECT_EQ(r.pattern.pool().size(), 11u);
    EXPECT_EQ(r.pattern.stack_size(), 8);
    EXPECT_EQ(r.pattern.verb(), "promote");
    EXPECT_EQ(r.pattern.vars(), (std::vector<std::string>{"instance", "cluster", "namespace", "name"}));
    // The longest pattern of the table.
    for (const auto& other : solvanta::api::Routes()) {
      EXPECT_LE(other.pattern.ops().size(), 19u);
      EXPECT_LE(other.pattern.stack_size(), 8);
    }
  }
  // Member clusters under both words.
  EXPECT_EQ(Route("Core.ListPodsForMemberCluster").pattern.pool()[5], "clusters");
  // Index 5 is the sixth pool entry, after the three prefix texts, "instances" and the variable
  // name "instance".
  EXPECT_EQ(Route("Apps.ListMemberClusterAllDeployments").pattern.pool()[5], "member-clusters");
  // An instance is {name} on its own routes and {instance} below it.
  EXPECT_EQ(Route("Instance.GetInstance").pattern.vars(), std::vector<std::string>{"name"});
  EXPECT_EQ(Route("Instance.CreateInstanceAdminKubeConfig").pattern.vars(),
            std::vector<std::string>{"instance"});
  // PATCH of a config map answers on its JSON route.
  EXPECT_EQ(Route("Core.PatchConfigMap").path_template, Route("Core.GetConfigMapJSON").path_template);
}

// Filters in the order start-up builds them, with their path variables.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ExpectedFilters() {
  // The order is that of the route table, with body routes and fully bound routes left out. The
  // variables stand in path order, because their position becomes their code in the filter.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"Policy.ListInstancePropagationPolicies", {"instance"}},
      {"Policy.ListPropagationPolicies", {"instance", "namespace"}},
      {"Policy.ListInstanceOverridePolicies", {"instance"}},
      {"Policy.ListOverridePolicies", {"instance", "namespace"}},
      {"Cluster.ListClusters", {}},
      {"Cluster.ListJoinedClusters", {"instance"}},
      {"Cluster.RemoveJoinedCluster", {"instance", "name"}},
      {"Core.ListNamespaces", {"instance"}},
      {"Core.ListInstanceServices", {"instance"}},
      {"Core.ListServices", {"instance", "namespace"}},
      {"Core.ListPodsForMemberCluster", {"instance", "cluster", "namespace"}},
      {"Core.ListServicesForMemberCluster", {"instance", "cluster", "namespace"}},
      {"Core.ListInstanceConfigMaps", {"instance"}},
      {"Core.ListConfigMaps", {"instance", "namespace"}},
      {"Core.ListSecrets", {"instance", "namespace"}},
      {"Core.ListInstanceSecrets", {"instance"}},
      {"Core.ListSecretsForMemberCluster", {"instance", "cluster", "namespace"}},
      {"Core.ListInstanceEvents", {"instance"}},
      {"Apps.ListInstanceDeployments", {"instance"}},
      {"Apps.ListDeployments", {"instance", "namespace"}},
      {"Apps.ListMemberClusterDeployments", {"instance", "cluster", "namespace"}},
      {"Apps.ListMemberClusterAllDeployments", {"instance", "cluster"}},
      {"Instance.ListInstances", {}},
      {"Lumarch.QueryMetric", {"instance"}},
      {"Lumarch.QueryRangeMetric", {"instance"}},
      {"Workspace.ListInstances", {}},
      {"Workspace.ListNamespaceInstances", {}},
      {"Workspace.ListWorkspaces", {}},
  };
  return rows;
}

TEST(Filters, TheTwentyEightInOrderWithTheirEncodingsAndArrays) {
  // The double array of one, two and three single-token paths.
  const std::map<size_t, std::pair<std::vector<int>, std::vector<int>>> shapes = {
      {0, {{}, {}}},
      {1, {{1, 1, 0}, {0, 1, 2}}},
      {2, {{1, 1, 2, 0, 0}, {0, 1, 1, 2, 3}}},
      {3, {{1, 1, 2, 3, 0, 0, 0}, {0, 1, 1, 1, 2, 3, 4}}},
  };
  std::vector<const gw::Route*> filtered;
  for (const auto& r : solvanta::api::Routes())
    if (r.query_filter) filtered.push_back(&r);
  ASSERT_EQ(filtered.size(), ExpectedFilters().size());
  for (size_t i = 0; i < filtered.size(); ++i) {
    const auto& [method, vars] = ExpectedFilters()[i];
    SCOPED_TRACE(method);
    EXPECT_EQ(QualifiedMethod(*filtered[i]), method);
    EXPECT_EQ(filtered[i], &Route(method));
    const gw::QueryFilter& filter = *filtered[i]->query_filter;
    std::map<std::string, int> encoding;
    // Codes are positions in the path: instance, cluster and namespace become 0, 1 and 2.
    for (size_t c = 0; c < vars.size(); ++c) encoding[vars[c]] = static_cast<int>(c);
    EXPECT_EQ(filter.encoding(), encoding);
    // Reading the one-variable arrays: base[0] is 1, so code 0 leads to slot 1, whose check value
    // 1 is the parent slot 0 plus one; from there base[1] is 1 and the end code 1 leads to slot 2,
    // whose check value is 2. Each variable thus needs two slots beside the root, which gives 3, 5
    // and 7 entries. at() throws for a count of variables without a shape.
    EXPECT_EQ(filter.base(), shapes.at(vars.size()).first);
    EXPECT_EQ(filter.check(), shapes.at(vars.size()).second);
  }
}

TEST(Filters, ExactlyTheRoutesWithoutBodyAndWithUnboundFields) {
  std::set<std::string> filtered;
  for (const auto& [method, vars] : ExpectedFilters()) filtered.insert(method);
  int bare = 0;
  for (const auto& r : solvanta::api::Routes()) {
    const std::string m = QualifiedMethod(r);
    // Checked in both directions: a listed route must have a filter and an unlisted one must have
    // none.
    EXPECT_EQ(r.query_filter.has_value(), filtered.count(m) > 0) << m;
    // Routes whose request is bound by the path alone, such as GetDeployment.
    if (r.body_field.empty() && !r.query_filter) ++bare;
  }
  EXPECT_EQ(bare, 34);
  // Same request, different rules.
  EXPECT_FALSE(Route("Cluster.JoinCluster").query_filter.has_value());
  // This route and JoinCluster take ClusterRequest with a "*" body. RemoveJoinedCluster takes the
  // same request without a body, so it does have a filter.
  EXPECT_FALSE(Route("Cluster.UpdateJoinedCluster").query_filter.has_value());
  EXPECT_FALSE(Route("Cluster.ListClustersLabels").query_filter.has_value());
  EXPECT_FALSE(Route("Core.ListInstanceEventKinds").query_filter.has_value());
}

TEST(Filters, ExcludeParametersUnderAPathVariable) {
  struct Case {
    const char* method;
    const char* param;
    bool excluded;
  };
  // A parameter is matched from the front by whole dot-separated tokens: "instance.x" falls under
  // instance, while "x.instance" starts with another token and "instances" is a different one. The
  // same word can be bound on one route and free on another, as namespace is for the two
  // member-cluster deployment lists.
  const std::vector<Case> cases = {
      {"Core.ListNamespaces", "instance", true},
      {"Core.ListNamespaces", "instance.x", true},
      {"Core.ListNamespaces", "instance.x.y", true},
      {"Core.ListNamespaces", "name", false},
      {"Core.ListNamespaces", "x.instance", false},
      {"Core.ListNamespaces", "", false},
      {"Core.ListNamespaces", "instances", false},
      {"Apps.ListMemberClusterAllDeployments", "cluster", true},
      {"Apps.ListMemberClusterAllDeployments", "namespace", false},
      {"Apps.ListMemberClusterDeployments", "namespace", true},
      {"Core.ListSecretsForMemberCluster", "namespace.a", true},
      {"Cluster.RemoveJoinedCluster", "name", true},
      {"Cluster.RemoveJoinedCluster", "cluster", false},
      // Empty filters exclude nothing, and never read past their (empty) arrays.
      {"Cluster.ListClusters", "instance", false},
      {"Cluster.ListClusters", "instance.x", false},
      {"Cluster.ListClusters", "", false},
      {"Instance.ListInstances", "name", false},
      {"Workspace.ListWorkspaces", "workspace", false},
  };
  for (const auto& c : cases) {
    const gw::Route& r = Route(c.method);
    // Excludes is called on the optional's value, so a route without a filter has to stop the test
    // first.
    ASSERT_TRUE(r.query_filter.has_value()) << c.method;
    EXPECT_EQ(r.query_filter->Excludes(c.param), c.excluded) << c.method << " " << c.param;
  }
  // Having an empty filter is not the same as having none: this route does read query parameters,
  // and none of them is bound by the path.
  EXPECT_TRUE(Route("Cluster.ListClusters").query_filter->base().empty());
  EXPECT_TRUE(Route("Cluster.ListClusters").query_filter->check().empty());
}

}  // namespace
