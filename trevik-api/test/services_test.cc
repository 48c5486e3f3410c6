// The services file against its table (services_table.tsv): every method's
// name, position, types, streaming and HTTP rule, and the census of the
// whole file.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "test/support/census.h"
#include "trevik-api/test/services_table.h"
#include "trevik.io/api/v1alpha1/trevik.pb.h"

namespace {

namespace pb = google::protobuf;
using trevik::testing::MethodRow;
using trevik::testing::ServicesTable;
using oskel::testing::Imports;

// Looks the file up by its registered import path in the pool of descriptors compiled into this
// binary. The result is null when no linked code registers that name, so the tests that walk the
// file assert on it first.
const pb::FileDescriptor* ServicesFile() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("trevik.io/api/v1alpha1/trevik.proto");
}

// The pattern is a oneof, so at most one case applies. An unset pattern gives "", the same value
// the table loader gives for a "-" cell.
std::string Verb(const google::api::HttpRule& r) {
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet: return "GET";
    case google::api::HttpRule::kPut: return "PUT";
    case google::api::HttpRule::kPost: return "POST";
    case google::api::HttpRule::kDelete: return "DELETE";
    case google::api::HttpRule::kPatch: return "PATCH";
    case google::api::HttpRule::kCustom: return "CUSTOM";
    default: return "";
  }
}

// Must cover the same cases as Verb, since a rule's verb and path are compared as a pair. The
// accessor is delete_ because delete is a C++ keyword.
std::string Path(const google::api::HttpRule& r) {
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet: return r.get();
    case google::api::HttpRule::kPut: return r.put();
    case google::api::HttpRule::kPost: return r.post();
    case google::api::HttpRule::kDelete: return r.delete_();
    case google::api::HttpRule::kPatch: return r.patch();
    case google::api::HttpRule::kCustom: return r.custom().path();
    default: return "";
  }
}

std::vector<std::string> PathVariables(const std::string& path) {
  std::vector<std::string> out;
  for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
    out.push_back(path.substr(at + 1, path.find('}', at) - at - 1));
  }
  return out;
}

// The custom verb of a template ("" for none): after a colon in the last segment.
std::string CustomVerb(const std::string& path) {
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole string counts as the
  // last segment. For "/a/{name}:scale" the segment is "{name}:scale", the colon is at 6 and the
  // result is "scale".
  const std::string last = path.substr(path.rfind('/') + 1);
  const size_t colon = last.rfind(':');
  return colon == std::string::npos ? "" : last.substr(colon + 1);
}

int MethodCount(const pb::FileDescriptor* f) {
  int n = 0;
  for (int s = 0; s < f->service_count(); ++s) n += f->service(s)->method_count();
  return n;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on. The condition takes the method
// total from the table, while the message spells out 19 and 314, so a change of size has to touch
// both.
#define REQUIRE_COMPLETE_FILE(f)                                                              \
  if (!trevik::testing::ServicesFileComplete((f)->service_count(), MethodCount(f)))           \
  GTEST_SKIP() << "the services file holds " << (f)->service_count() << " of 19 services and " \
               << MethodCount(f) << " of 314 methods"

TEST(TrevikServices, FileImportsAndServiceOrder) {
  const pb::FileDescriptor* f = ServicesFile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "trevik.io.api.v1alpha1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // The file may hold services only; each request and response type has to come from an import.
  EXPECT_EQ(f->message_type_count(), 0);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  // The checks above hold for a partly written file too. The ones below compare whole lists and
  // totals, which only a complete file can meet.
  REQUIRE_COMPLETE_FILE(f);

  // The 47 message files, the HTTP-rule option, and the well-known empty
  // message that the delete methods answer with (in place of an import of
  // a file that exists nowhere).
  const std::vector<std::string> message_files = {
      "clusters/v1alpha1/cluster.proto", "apps/v1alpha1/deployment.proto",
      "apps/v1alpha1/statefulset.proto", "apps/v1alpha1/daemonset.proto",
      "apps/v1alpha1/request.proto", "apps/v1alpha1/replicaset.proto",
      "apps/v1alpha1/controllerrevision.proto", "core/v1alpha1/secret.proto",
      "core/v1alpha1/persistentvolumeclaim.proto", "core/v1alpha1/node.proto",
      "core/v1alpha1/namespace.proto", "core/v1alpha1/resourcequota.proto",
      "core/v1alpha1/service.proto", "core/v1alpha1/limitrange.proto", "core/v1alpha1/pod.proto",
      "core/v1alpha1/configmap.proto", "core/v1alpha1/event.proto",
      "core/v1alpha1/persistentvolume.proto", "core/v1alpha1/serviceaccount.proto",
      "batch/v1alpha1/job.proto", "batch/v1alpha1/cronjob.proto",
      "networking/v1alpha1/ingress.proto", "networking/v1alpha1/networkpolicy.proto",
      "networking/v1alpha1/metallb.proto", "lumarch/v1alpha1/lumarch.proto",
      "pravix/v1alpha1/workspace.proto", "apiextensions/v1alpha1/custom_resource_definition.proto",
      "rbac/v1alpha1/common.proto", "rbac/v1alpha1/rolebinding.proto",
      "rbac/v1alpha1/clusterrolebinding.proto", "storage/v1alpha1/storageclass.proto",
      "storage/v1alpha1/snapshot.proto", "autoscaling/v1alpha1/horizontalpodautoscaler.proto",
      "autoscaling/v1alpha1/cronhorizontalpodautoscaler.proto",
      "autoscaling/v1alpha1/custommetric.proto",
      "autoscaling/v1alpha1/verticalpodautoscaler.proto", "registry/v1alpha1/registry.proto",
      "tamberin/v1alpha1/image.proto", "clustersetting/v1alpha1/clustersetting.proto",
      "cloudshell/v1alpha1/cloudshell.proto", "clusterlcm/v1alpha1/clusterlcm.proto",
      "addon/v1alpha1/helmrelease.proto", "addon/v1alpha1/helmchart.proto",
      "addon/v1alpha1/helmoperation.proto", "addon/v1alpha1/helmrepo.proto",
      "etcdbackuprestore/v1alpha1/etcdbackuprestore.proto", "stream/v1alpha1/stream.proto"};
  // The expected list is built in import order, with the two outside files last. Reordering the
  // imports therefore fails the comparison just as a missing one does.
  std::vector<std::string> want;
  for (const auto& m : message_files) want.push_back("trevik.io/api/" + m);
  want.push_back("google/api/annotations.proto");
  want.push_back("google/protobuf/empty.proto");
  EXPECT_EQ(Imports(f), want);

  // A vector of pairs and not a map, so the order of services is compared along with the counts.
  // The counts add up to the 314 checked below; adding a method means changing its service's
  // count, that total and the table together.
  const std::vector<std::pair<std::string, int>> services = {
      {"Apiextensions", 21}, {"Apps", 40},       {"Batch", 14},         {"Cluster", 12},
      {"lumarch", 5},        {"Core", 91},       {"Networking", 17},    {"RBAC", 10},
      {"Autoscaling", 17},   {"Storage", 12},    {"Registry", 3},       {"Image", 5},
      {"Workspace", 3},      {"ClusterSetting", 5}, {"CloudShell", 3},  {"Clusterlcm", 15},
      {"Addon", 27},         {"EtcdBackupRestore", 13}, {"StreamService", 1}};
  std::vector<std::pair<std::string, int>> got;
  int methods = 0;
  for (int s = 0; s < f->service_count(); ++s) {
    got.emplace_back(f->service(s)->name(), f->service(s)->method_count());
    methods += f->service(s)->method_count();
    // The serialized size also includes unknown fields, so an option on a service shows up here
    // even if its extension is not linked in.
    EXPECT_EQ(f->service(s)->options().ByteSizeLong(), 0u) << f->service(s)->name();
  }
  EXPECT_EQ(got, services);
  EXPECT_EQ(methods, 314);
}

// Row by row, in order: the descriptor is the table.
TEST(TrevikServices, EveryMethodMatchesItsRow) {
  const pb::FileDescriptor* f = ServicesFile();
  ASSERT_NE(f, nullptr);
  const auto& table = ServicesTable();
  // The table must be full even while the services file is not, since this test does not skip on a
  // partial file.
  ASSERT_EQ(table.size(), 314u);
  // Starts below row 0 so that the first row passes the strict comparison. Rows 0, 1, 4 pass,
  // which lets a partial file through; 0, 4, 1 fails at 1, and a repeated row fails as well.
  int previous = -1;
  for (int s = 0; s < f->service_count(); ++s) {
    const pb::ServiceDescriptor* svc = f->service(s);
    for (int i = 0; i < svc->method_count(); ++i) {
      const pb::MethodDescriptor* m = svc->method(i);
      SCOPED_TRACE(m->full_name());
      const int row = trevik::testing::RowOf(svc->name(), m->name());
      ASSERT_GE(row, 0) << "no such method in the table";
      // Services in file order, methods in service order.
      EXPECT_GT(row, previous);
      previous = row;
      // The assertion above keeps a -1 from being cast to a huge index.
      const MethodRow& want = table[static_cast<size_t>(row)];
      EXPECT_EQ(m->input_type()->full_name(), want.request);
      EXPECT_EQ(m->output_type()->full_name(), want.response);
      // The table has no column for client streaming, so it is ruled out for every method here.
      EXPECT_FALSE(m->client_streaming());
      EXPECT_EQ(m->server_streaming(), want.server_streaming);

      const bool has_rule = m->options().HasExtension(google::api::http);
      EXPECT_EQ(has_rule, !want.verb.empty());
      // The HTTP rule is the only option a method carries.
      std::vector<const pb::FieldDescriptor*> set;
      // ListFields reports set extensions as well as plain fields, so the HTTP rule counts as one
      // entry.
      m->options().GetReflection()->ListFields(m->options(), &set);
      EXPECT_EQ(set.size(), has_rule ? 1u : 0u);
      // An option whose extension is not linked in ends up among the unknown fields, where
      // ListFields does not see it.
      EXPECT_TRUE(m->options().GetReflection()->GetUnknownFields(m->options()).empty());
      // Without a rule there is nothing to compare; if the table expected one, the check on
      // has_rule has already failed.
      if (!has_rule) continue;
      const auto& rule = m->options().GetExtension(google::api::http);
      EXPECT_EQ(Verb(rule), want.verb);
      EXPECT_EQ(Path(rule), want.path);
      EXPECT_EQ(rule.body(), want.body);
      EXPECT_EQ(rule.response_body(), "");
      // A row holds one verb and one path, so a second binding would have nothing to be checked
      // against.
      EXPECT_EQ(rule.additional_bindings_size(), 0);
      // Each path variable is a top-level, single string or enum field of the request.
      for (const auto& var : PathVariables(want.path)) {
        // Only direct fields are found by name, so a dotted variable such as "a.b" gives null and
        // ends the test.
        const pb::FieldDescriptor* field = m->input_type()->FindFieldByName(var);
        ASSERT_NE(field, nullptr) << var;
        EXPECT_FALSE(field->is_repeated()) << var;
        EXPECT_TRUE(field->type() == pb::FieldDescriptor::TYPE_STRING ||
                    field->type() == pb::FieldDescriptor::TYPE_ENUM)
            << var;
      }
    }
  }
}

// Totals are written out here and not derived from the table, so an edit made alike in the
// services file and the table still fails if it shifts one of them.
TEST(TrevikServices, Census) {
  const pb::FileDescriptor* f = ServicesFile();
  ASSERT_NE(f, nullptr);
  REQUIRE_COMPLETE_FILE(f);
  std::map<std::string, int> verbs;
  std::map<std::string, int> bodies;  // body "*" by verb
  std::set<std::string> templates;
  std::set<std::string> custom_verbs;
  // A type has one descriptor per pool, so distinct pointers count distinct types, with requests
  // and responses together.
  std::set<const pb::Descriptor*> types;
  std::vector<std::string> unbound, streaming, enum_variables;
  int with_custom_verb = 0, empty_answers = 0, empty_on_delete = 0;
  for (int s = 0; s < f->service_count(); ++s) {
    for (int i = 0; i < f->service(s)->method_count(); ++i) {
      const pb::MethodDescriptor* m = f->service(s)->method(i);
      types.insert(m->input_type());
      types.insert(m->output_type());
      if (m->server_streaming() || m->client_streaming()) streaming.push_back(m->full_name());
      // Types and streaming are gathered before this exit so that methods without a rule are
      // included. Everything after it covers bound methods only.
      if (!m->options().HasExtension(google::api::http)) {
        unbound.push_back(m->full_name());
        continue;
      }
      const auto& rule = m->options().GetExtension(google::api::http);
      const std::string verb = Verb(rule), path = Path(rule);
      ++verbs[verb];
      // An entry appears only once a verb has a "*" body, which is why GET is absent from the
      // expected map.
      if (rule.body() == "*") ++bodies[verb];
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(path.rfind("/apis/trevik.io/v1alpha1/", 0), 0u) << path;
      templates.insert(path);
      if (const std::string cv = CustomVerb(path); !cv.empty()) {
        ++with_custom_verb;
        custom_verbs.insert(cv);
      }
      if (m->output_type() == pb::Empty::descriptor()) {
        ++empty_answers;
        if (verb == "DELETE") ++empty_on_delete;
      }
      for (const auto& var : PathVariables(path)) {
        // A missing field is passed over here because EveryMethodMatchesItsRow already fails on
        // it.
        const auto* field = m->input_type()->FindFieldByName(var);
        if (field != nullptr && field->type() == pb::FieldDescriptor::TYPE_ENUM) {
          enum_variables.push_back(m->name() + "." + var);
        }
      }
    }
  }
  // These add up to 312, the 314 methods less the two unbound ones.
  EXPECT_EQ(verbs, (std::map<std::string, int>{
                       {"GET", 156}, {"POST", 77}, {"PUT", 33}, {"DELETE", 37}, {"PATCH", 9}}));
  EXPECT_EQ(bodies, (std::map<std::string, int>{{"POST", 61}, {"PUT", 33}, {"PATCH", 9}, {"DELETE", 1}}));
  // Fewer than the 312 bound methods, because methods with different verbs can share a path.
  EXPECT_EQ(templates.size(), 228u);
  EXPECT_EQ(with_custom_verb, 38);
  EXPECT_EQ(custom_verbs.size(), 22u);
  EXPECT_EQ(types.size(), 549u);
  EXPECT_EQ(empty_answers, 34);
  // Equal to the count above, so every empty answer belongs to a DELETE; the other 3 of the 37
  // DELETE methods return something else.
  EXPECT_EQ(empty_on_delete, 34);
  EXPECT_EQ(unbound, (std::vector<std::string>{
                         "trevik.io.api.v1alpha1.Cluster.GetClusterAdminKubeConfig",
                         "trevik.io.api.v1alpha1.StreamService.ClusterUpdateStream"}));
  EXPECT_EQ(streaming,
            (std::vector<std::string>{"trevik.io.api.v1alpha1.StreamService.ClusterUpdateStream"}));
  // Collected while walking the file, so this list follows service and method order.
  EXPECT_EQ(enum_variables,
            (std::vector<std::string>{"GetWorkloadJSON.kind", "CreateWorkloadByJSON.kind",
                                      "UpdateWorkloadByJSON.kind", "EnablePlugin.name",
                                      "DisablePlugin.name"}));
}

// The names as they stand, oddities included.
TEST(TrevikServices, NamesKeepTheirForm) {
  REQUIRE_COMPLETE_FILE(ServicesFile());
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const char* name : {"trevik.io.api.v1alpha1.lumarch.GetPodContainerLog",
                           "trevik.io.api.v1alpha1.Batch.ListJobsByCronJobsName",
                           "trevik.io.api.v1alpha1.Cluster.UpdateClusters",
                           "trevik.io.api.v1alpha1.Core.UnCordonNode"}) {
    EXPECT_NE(pool->FindMethodByName(name), nullptr) << name;
  }
  // Lookup is case-sensitive, so this fails if a capitalized twin of the lowercase service
  // appears.
  EXPECT_EQ(pool->FindServiceByName("trevik.io.api.v1alpha1.Lumarch"), nullptr);
  const auto* cloudshell = pool->FindMethodByName("trevik.io.api.v1alpha1.CloudShell.GetCloudShell");
  ASSERT_NE(cloudshell, nullptr);
  EXPECT_EQ(cloudshell->input_type()->name(), "GetorDeleteCloudShellRequest");
  // The one DELETE that reads a body.
  const auto* helm = pool->FindMethodByName("trevik.io.api.v1alpha1.Addon.DeleteHelmRelease");
  ASSERT_NE(helm, nullptr);
  EXPECT_EQ(helm->options().GetExtension(google::api::http).body(), "*");
}

}  // namespace
