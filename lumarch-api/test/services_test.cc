// The observability services file: its imports and the eight services with
// their 88 methods and HTTP rules, and the REST route table built from them:
// each pattern's compiled definition, each method's query filter, and the
// table's totals, compared with tables written from their definitions.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alert/v1alpha1/notify.pb.h"
#include "google/api/annotations.pb.h"
#include "lumarch-api/lumarch/v1alpha1/routes.h"
#include "lumarch/v1alpha1/lumarch.pb.h"
#include "platform/gateway/binder.h"
#include "platform/gateway/http.h"
#include "platform/gateway/pattern.h"
#include "test/support/census.h"

namespace {

namespace pb = google::protobuf;
namespace gw = oskel::gateway;
namespace lv1 = lumarch::io::api::lumarch::v1alpha1;
using oskel::testing::Imports;

// One expected RPC, written by hand and compared with two sources: the descriptor of the proto
// file in MethodsAndHttpRules, and the gateway's route table in the LumarchRoutes tests. All
// fields are const char* to string literals, so a row owns nothing, and an absent value is written
// as "" rather than as null.
struct Row {
  // Service name without its package. FindRoute and the expected gRPC path put the package in
  // front.
  const char* service;
  const char* method;
  // Short type names are expanded by Full before they are compared. Only the first dot counts, and
  // the part before it becomes the package name.
  const char* request;   // "alert.ID": lumarch.io.api.alert.v1alpha1.ID; no prefix: this package
  const char* response;
  // Upper-case HTTP verb as returned by Verb. It is needed to tell rows apart, because several
  // methods share one path.
  const char* verb;
  const char* path;      // after "/apis/lumarch.io/v1alpha1/"
  // Either "*", meaning the whole request message is read from the HTTP body, or "" for no body.
  // Every row with "*" also has a "none" filter.
  const char* body;
  // SplitList cuts this at commas and Expected turns each item into opcodes. It repeats what the
  // path says on purpose, so that the template compiler is checked against something it did not
  // produce itself.
  const char* ops;       // after the common prefix: lit "x", capture "f", ...
  // Only the leading "none" is tested; the words after the colon tell the reader why no filter
  // exists. "empty" is a different state: the filter is present but lists no field, so query
  // parameters are bound without exclusions.
  const char* filter;    // "none: ...", "empty", or the listed field paths
};

// Order matters. The rows follow the services, and the methods within each service, as the schema
// declares them, because the tests pair row i with the i-th method and with the i-th route by
// position. A method inserted in the middle of the schema needs its row at the same place, or
// every later row is compared with the wrong method. The totals asserted in the tests must be
// updated too.
const std::vector<Row> kTable = {
    {"Lumarch", "GetVersion", "empty", "VersionInfo", "GET", "version", "", "lit \"version\"", "none: no field"},
    {"Lumarch", "GetGlobalConfig", "empty", "GlobalConfig", "GET", "config", "", "lit \"config\"", "none: no field"},
    {"Lumarch", "GetUserinfo", "empty", "userinfo", "GET", "userinfo", "", "lit \"userinfo\"", "none: no field"},
    {"Lumarch", "GetHelmInstallConfig", "helmInstallConfigRequest", "helmInstallConfigResponse", "POST", "agentinstallparam", "*", "lit \"agentinstallparam\"", "none: body"},
    {"FeatureGate", "GetFeatureGates", "empty", "feature_gate.FeatureGatesResp", "GET", "feature-gates", "", "lit \"feature-gates\"", "none: no field"},
    {"FeatureGate", "GetFeatureGateByID", "feature_gate.FeatureGateID", "feature_gate.FeatureGate", "GET", "feature-gates/{id}", "", "lit \"feature-gates\", capture \"id\"", "none: path binds all"},
    {"Alert", "ListGroups", "alert.ListGroupsRequest", "alert.ListGroupsResponse", "GET", "alert/groups", "", "lit \"alert\", lit \"groups\"", "empty"},
    {"Alert", "CreateGroup", "alert.CreateGroupRequest", "alert.Group", "POST", "alert/groups", "*", "lit \"alert\", lit \"groups\"", "none: body"},
    {"Alert", "GetGroup", "alert.ID", "alert.Group", "GET", "alert/groups/{id}", "", "lit \"alert\", lit \"groups\", capture \"id\"", "none: path binds all"},
    {"Alert", "UpdateGroup", "alert.UpdateGroupRequest", "alert.Group", "PUT", "alert/groups/{id}", "*", "lit \"alert\", lit \"groups\", capture \"id\"", "none: body"},
    {"Alert", "DeleteGroup", "alert.ID", "empty", "DELETE", "alert/groups/{id}", "", "lit \"alert\", lit \"groups\", capture \"id\"", "none: path binds all"},
    {"Alert", "ListGroupRules", "alert.ListGroupRulesRequest", "alert.ListRulesResponse", "GET", "alert/groups/{id}/rules", "", "lit \"alert\", lit \"groups\", capture \"id\", lit \"rules\"", "id"},
    {"Alert", "AddGroupRule", "alert.AddGroupRuleRequest", "alert.Rule", "POST", "alert/groups/{id}/rules", "*", "lit \"alert\", lit \"groups\", capture \"id\", lit \"rules\"", "none: body"},
    {"Alert", "GetGroupRule", "alert.GroupRule", "alert.Rule", "GET", "alert/groups/{id}/rules/{name}", "", "lit \"alert\", lit \"groups\", capture \"id\", lit \"rules\", capture \"name\"", "none: path binds all"},
    {"Alert", "DeleteGroupRule", "alert.GroupRule", "empty", "DELETE", "alert/groups/{id}/rules/{name}", "", "lit \"alert\", lit \"groups\", capture \"id\", lit \"rules\", capture \"name\"", "none: path binds all"},
    {"Alert", "UpdateGroupRule", "alert.UpdateRuleRequest", "alert.Rule", "PUT", "alert/groups/{id}/rules/{name}", "*", "lit \"alert\", lit \"groups\", capture \"id\", lit \"rules\", capture \"name\"", "none: body"},
    {"Alert", "ListAlerts", "alert.ListAlertsRequest", "alert.ListAlertsResponse", "GET", "alert/alerts", "", "lit \"alert\", lit \"alerts\"", "empty"},
    {"Alert", "CountAlert", "alert.CountAlertRequest", "alert.CountAlertResponse", "GET", "alert/alertcount", "", "lit \"alert\", lit \"alertcount\"", "empty"},
    {"Alert", "AlertHook", "alert.AMHookRequest", "empty", "POST", "alert/hook", "*", "lit \"alert\", lit \"hook\"", "none: body"},
    {"Alert", "GetAlertHistoryRetentionPeriod", "empty", "alert.AlertHistoryRetentionPeriod", "GET", "alert/history/retentionperiod", "", "lit \"alert\", lit \"history\", lit \"retentionperiod\"", "none: no field"},
    {"Alert", "UpdateAlertHistoryRetentionPeriod", "alert.AlertHistoryRetentionPeriod", "empty", "PUT", "alert/history/retentionperiod", "*", "lit \"alert\", lit \"history\", lit \"retentionperiod\"", "none: body"},
    {"Alert", "CleanAlertHistory", "empty", "alert.CleanAlertHistoryResponse", "PUT", "alert/history/clean", "", "lit \"alert\", lit \"history\", lit \"clean\"", "none: no field"},
    {"Alert", "ListReceivers", "alert.ListReceiversRequest", "alert.ListReceiverResponse", "GET", "alert/receivers", "", "lit \"alert\", lit \"receivers\"", "empty"},
    {"Alert", "GetReceiver", "alert.GetReceiversRequest", "alert.ReceiverDataResponse", "GET", "alert/receivers/{name}", "", "lit \"alert\", lit \"receivers\", capture \"name\"", "name"},
    {"Alert", "TestReceiver", "alert.Receiver", "empty", "POST", "alert/receivers/test", "*", "lit \"alert\", lit \"receivers\", lit \"test\"", "none: body"},
    {"Alert", "CreateReceiver", "alert.Receiver", "alert.ReceiverDataResponse", "POST", "alert/receivers", "*", "lit \"alert\", lit \"receivers\"", "none: body"},
    {"Alert", "UpdateReceiver", "alert.Receiver", "alert.ReceiverDataResponse", "PUT", "alert/receivers/{name}", "*", "lit \"alert\", lit \"receivers\", capture \"name\"", "none: body"},
    {"Alert", "DeleteReceiver", "alert.DeleteReceiversRequest", "alert.ReceiverDataResponse", "DELETE", "alert/receivers/{name}", "", "lit \"alert\", lit \"receivers\", capture \"name\"", "none: path binds all"},
    {"Alert", "ListTemplates", "alert.ListTemplatesRequest", "alert.ListTemplatesResponse", "GET", "alert/templates", "", "lit \"alert\", lit \"templates\"", "empty"},
    {"Alert", "GetTemplate", "alert.TemplateName", "alert.Template", "GET", "alert/templates/{name}", "", "lit \"alert\", lit \"templates\", capture \"name\"", "none: path binds all"},
    {"Alert", "CreateTemplate", "alert.CreateTemplateRequest", "alert.Template", "POST", "alert/templates", "*", "lit \"alert\", lit \"templates\"", "none: body"},
    {"Alert", "UpdateTemplate", "alert.CreateTemplateRequest", "alert.Template", "PUT", "alert/templates/{name}", "*", "lit \"alert\", lit \"templates\", capture \"name\"", "none: body"},
    {"Alert", "DeleteTemplate", "alert.TemplateName", "empty", "DELETE", "alert/templates/{name}", "", "lit \"alert\", lit \"templates\", capture \"name\"", "none: path binds all"},
    {"Alert", "ListSilences", "alert.ListSilencesRequest", "alert.ListSilencesResponse", "GET", "alert/silences", "", "lit \"alert\", lit \"silences\"", "empty"},
    {"Alert", "GetSilence", "alert.ID", "alert.Silence", "GET", "alert/silences/{id}", "", "lit \"alert\", lit \"silences\", capture \"id\"", "none: path binds all"},
    {"Alert", "CreateSilence", "alert.CreateSilenceRequest", "alert.Silence", "POST", "alert/silences", "*", "lit \"alert\", lit \"silences\"", "none: body"},
    {"Alert", "PreviewSilence", "alert.PreviewSilenceRequest", "alert.PreviewSilenceResponse", "POST", "alert/silences/preview", "*", "lit \"alert\", lit \"silences\", lit \"preview\"", "none: body"},
    {"Alert", "UpdateSilence", "alert.UpdateSilenceRequest", "alert.Silence", "PUT", "alert/silences/{id}", "*", "lit \"alert\", lit \"silences\", capture \"id\"", "none: body"},
    {"Alert", "DeleteSilence", "alert.ID", "empty", "DELETE", "alert/silences/{id}", "", "lit \"alert\", lit \"silences\", capture \"id\"", "none: path binds all"},
    {"Log", "SearchLog", "log.SearchLogRequest", "log.SearchLogResponse", "GET", "log/search", "", "lit \"log\", lit \"search\"", "empty"},
    {"Log", "QueryLog", "log.QueryLogRequest", "log.QueryLogResponse", "POST", "log/query", "*", "lit \"log\", lit \"query\"", "none: body"},
    {"Log", "QueryLogHistogram", "log.QueryLogHistogramRequest", "log.QueryLogHistogramResponse", "POST", "log/histogram", "*", "lit \"log\", lit \"histogram\"", "none: body"},
    {"Log", "QueryLogContext", "log.QueryLogContextRequest", "log.QueryLogResponse", "POST", "log/context", "*", "lit \"log\", lit \"context\"", "none: body"},
    {"Log", "DownloadLog", "log.DownloadLogRequest", "log.DownloadLogResponse", "POST", "log/export", "*", "lit \"log\", lit \"export\"", "none: body"},
    {"Log", "ListLogFilePaths", "log.ListLogFilePathsRequest", "log.ListLogFilePathsResponse", "GET", "log/filepaths", "", "lit \"log\", lit \"filepaths\"", "empty"},
    {"Metric", "QueryMetric", "metric.PrometheusQueryRequest", "metric.PrometheusQueryResult", "GET", "metric/query", "", "lit \"metric\", lit \"query\"", "empty"},
    {"Metric", "QueryRangeMetric", "metric.PrometheusQueryRangeRequest", "metric.PrometheusQueryRangeResult", "GET", "metric/queryrange", "", "lit \"metric\", lit \"queryrange\"", "empty"},
    {"Metric", "BatchQueryMetric", "metric.BatchQueryRequest", "metric.BatchQueryResponse", "POST", "metric/query", "*", "lit \"metric\", lit \"query\"", "none: body"},
    {"Metric", "BatchQueryRangeMetric", "metric.BatchQueryRangeRequest", "metric.BatchQueryRangeResponse", "POST", "metric/queryrange", "*", "lit \"metric\", lit \"queryrange\"", "none: body"},
    {"Resource", "ListClusters", "resource.ListClusterRequest", "resource.ListClustersResponse", "GET", "clusters", "", "lit \"clusters\"", "empty"},
    {"Resource", "ListClusterSummary", "resource.ListClusterSummaryRequest", "resource.ListClusterSummaryResponse", "GET", "clustersummary", "", "lit \"clustersummary\"", "empty"},
    {"Resource", "GetCluster", "resource.GetClusterRequest", "resource.ClusterDetail", "GET", "clusters/{name}", "", "lit \"clusters\", capture \"name\"", "none: path binds all"},
    {"Resource", "ListNamespaces", "resource.ListNamespacesRequest", "resource.ListNamespacesResponse", "GET", "clusters/{cluster}/namespaces", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\"", "none: path binds all"},
    {"Resource", "ListNodes", "resource.ListNodesRequest", "resource.ListNodesResponse", "GET", "clusters/{cluster}/nodes", "", "lit \"clusters\", capture \"cluster\", lit \"nodes\"", "cluster"},
    {"Resource", "GetNode", "resource.GetNodeRequest", "resource.Node", "GET", "clusters/{cluster}/nodes/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"nodes\", capture \"name\"", "none: path binds all"},
    {"Resource", "ListDeployments", "resource.ListWorkloadsRequest", "resource.ListWorkloadsResponse", "GET", "clusters/{cluster}/deployments", "", "lit \"clusters\", capture \"cluster\", lit \"deployments\"", "cluster"},
    {"Resource", "GetDeployment", "resource.GetWorkloadRequest", "resource.Workload", "GET", "clusters/{cluster}/namespaces/{namespace}/deployments/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"deployments\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetDeploymentPods", "resource.GetWorkloadRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/deployments/{name}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"deployments\", capture \"name\", lit \"pods\"", "none: path binds all"},
    {"Resource", "ListStatefulsets", "resource.ListWorkloadsRequest", "resource.ListWorkloadsResponse", "GET", "clusters/{cluster}/statefulsets", "", "lit \"clusters\", capture \"cluster\", lit \"statefulsets\"", "cluster"},
    {"Resource", "GetStatefulset", "resource.GetWorkloadRequest", "resource.Workload", "GET", "clusters/{cluster}/namespaces/{namespace}/statefulsets/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"statefulsets\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetStatefulsetPods", "resource.GetWorkloadRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/statefulsets/{name}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"statefulsets\", capture \"name\", lit \"pods\"", "none: path binds all"},
    {"Resource", "ListDaemonsets", "resource.ListWorkloadsRequest", "resource.ListWorkloadsResponse", "GET", "clusters/{cluster}/daemonsets", "", "lit \"clusters\", capture \"cluster\", lit \"daemonsets\"", "cluster"},
    {"Resource", "GetDaemonset", "resource.GetWorkloadRequest", "resource.Workload", "GET", "clusters/{cluster}/namespaces/{namespace}/daemonsets/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"daemonsets\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetDaemonsetPods", "resource.GetWorkloadRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/daemonsets/{name}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"daemonsets\", capture \"name\", lit \"pods\"", "none: path binds all"},
    {"Resource", "ListCronjobs", "resource.ListJobsRequest", "resource.ListCronJobsResponse", "GET", "clusters/{cluster}/cronjobs", "", "lit \"clusters\", capture \"cluster\", lit \"cronjobs\"", "cluster"},
    {"Resource", "GetCronjob", "resource.GetJobRequest", "resource.CronJob", "GET", "clusters/{cluster}/namespaces/{namespace}/cronjobs/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"cronjobs\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetCronjobPods", "resource.GetJobRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/cronjobs/{name}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"cronjobs\", capture \"name\", lit \"pods\"", "none: path binds all"},
    {"Resource", "ListJobs", "resource.ListJobsRequest", "resource.ListJobsResponse", "GET", "clusters/{cluster}/jobs", "", "lit \"clusters\", capture \"cluster\", lit \"jobs\"", "cluster"},
    {"Resource", "GetJob", "resource.GetJobRequest", "resource.Job", "GET", "clusters/{cluster}/namespaces/{namespace}/jobs/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"jobs\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetJobPods", "resource.GetJobRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/jobs/{name}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"jobs\", capture \"name\", lit \"pods\"", "none: path binds all"},
    {"Resource", "ListPods", "resource.ListPodsRequest", "resource.ListPodsResponse", "GET", "clusters/{cluster}/pods", "", "lit \"clusters\", capture \"cluster\", lit \"pods\"", "cluster"},
    {"Resource", "GetPod", "resource.GetPodRequest", "resource.Pod", "GET", "clusters/{cluster}/namespaces/{namespace}/pods/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"pods\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetPodJVMInfo", "resource.PodJVMRequest", "resource.PodJVMInfo", "POST", "clusters/{cluster_name}/namespaces/{namespace}/pods/{name}/jvm", "*", "lit \"clusters\", capture \"cluster_name\", lit \"namespaces\", capture \"namespace\", lit \"pods\", capture \"name\", lit \"jvm\"", "none: body"},
    {"Resource", "ListPodContainers", "resource.ListContainersRequest", "resource.ListContainersResponse", "GET", "clusters/{cluster}/namespaces/{namespace}/pods/{name}/containers", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"pods\", capture \"name\", lit \"containers\"", "cluster, namespace, name"},
    {"Resource", "ListServices", "resource.ListServicesRequest", "resource.ListServicesResponse", "GET", "clusters/{cluster}/services", "", "lit \"clusters\", capture \"cluster\", lit \"services\"", "cluster"},
    {"Resource", "GetService", "resource.GetServiceRequest", "resource.Service", "GET", "clusters/{cluster}/namespaces/{namespace}/services/{name}", "", "lit \"clusters\", capture \"cluster\", lit \"namespaces\", capture \"namespace\", lit \"services\", capture \"name\"", "none: path binds all"},
    {"Resource", "GetAgentSummary", "resource.GetAgentSummaryRequest", "resource.AgentSummary", "GET", "clusters/{cluster}/agent", "", "lit \"clusters\", capture \"cluster\", lit \"agent\"", "none: path binds all"},
    {"Resource", "GetServerComponentSummary", "empty", "resource.ServerComponentSummary", "GET", "server/component", "", "lit \"server\", lit \"component\"", "none: no field"},
    {"Tracing", "ListServiceNames", "tracing.ListServiceNamesRequest", "tracing.GetServiceNamesResponse", "GET", "traces/clusters/{cluster_name}/service-names", "", "lit \"traces\", lit \"clusters\", capture \"cluster_name\", lit \"service-names\"", "cluster_name"},
    {"Tracing", "GetServices", "span_metric.GetServicesRequest", "span_metric.GetServicesResponse", "GET", "traces/clusters/{cluster_name}/services", "", "lit \"traces\", lit \"clusters\", capture \"cluster_name\", lit \"services\"", "cluster_name"},
    {"Tracing", "QueryOperations", "tracing.QueryBaseRequest", "tracing.OperationsQueryResponse", "GET", "traces/operations", "", "lit \"traces\", lit \"operations\"", "empty"},
    {"Tracing", "FindJaegerTraces", "tracing.TraceQueryParameters", "tracing.TracesResponseChunk", "GET", "jaeger/v2/traces", "", "lit \"jaeger\", lit \"v2\", lit \"traces\"", "empty"},
    {"Tracing", "FindJaegerTrace", "tracing.TraceRequestById", "tracing.TracesResponseChunk", "GET", "jaeger/v2/traces/{trace_id}", "", "lit \"jaeger\", lit \"v2\", lit \"traces\", capture \"trace_id\"", "trace_id"},
    {"Tracing", "GetServiceApdex", "span_metric.GetApdexRequest", "metric.PrometheusQueryResult", "GET", "traces/apdex", "", "lit \"traces\", lit \"apdex\"", "empty"},
    {"Tracing", "GetServiceDetail", "span_metric.MetricsQueryBaseRequest", "span_metric.GetServiceDetailResponse", "GET", "traces/service-detail", "", "lit \"traces\", lit \"service-detail\"", "empty"},
    {"Tracing", "GetOperationDetail", "span_metric.MetricsQueryBaseRequest", "span_metric.GetOperationDetailResponse", "GET", "traces/operation-detail", "", "lit \"traces\", lit \"operation-detail\"", "empty"},
    {"ServiceGraph", "GetGraph", "graph.BaseGraphQuery", "graph.Graph", "POST", "service-graph/graph", "*", "lit \"service-graph\", lit \"graph\"", "none: body"},
    {"ServiceGraph", "GetNodeMetrics", "graph.BaseMetricsQuery", "graph.NodeMetricResponse", "GET", "service-graph/node-metrics", "", "lit \"service-graph\", lit \"node-metrics\"", "empty"},
};

// Expands a short type name to its full protobuf name. "empty" has no dot and becomes
// "lumarch.io.api.lumarch.v1alpha1.empty"; "span_metric.GetServicesRequest" becomes
// "lumarch.io.api.span_metric.v1alpha1.GetServicesRequest". The result has no leading dot, which
// matches the form that full_name() returns.
std::string Full(const std::string& t) {
  auto dot = t.find('.');
  if (dot == std::string::npos) return "lumarch.io.api.lumarch.v1alpha1." + t;
  return "lumarch.io.api." + t.substr(0, dot) + ".v1alpha1." + t.substr(dot + 1);
}

// Splits at commas and strips leading spaces from each item; trailing spaces stay. It serves both
// the ops and the filter column, so neither may hold a comma inside a name. An empty string gives
// an empty vector, because the first getline already fails.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    // Items keep their written order. Expected relies on this for the pool indexes, and the filter
    // test relies on it for the codes given to the field names.
    out.push_back(item);
  }
  return out;
}

// The definition the short form of a row stands for: version 1, the three
// common literals, then lit -> (2, i) and capture -> (1, 0) (4, 1) (5, i).
gw::CompiledTemplate Expected(const std::string& ops) {
  // Worked example for feature-gates/{id}: the pool ends as apis, lumarch.io, v1alpha1,
  // feature-gates, id; the ops are 2,0, 2,1, 2,2 for the prefix, then 2,3 for the literal and 1,0,
  // 4,1, 5,4 for the capture; fields holds just id. That is seven pairs.
  gw::CompiledTemplate t;
  t.pool = {"apis", "lumarch.io", "v1alpha1"};
  // The ops form a flat list of (code, operand) pairs, so its length must stay even. The operands
  // 0, 1 and 2 here are the positions of the three prefix strings in the pool above.
  t.ops = {2, 0, 2, 1, 2, 2};
  for (const auto& item : SplitList(ops)) {
    const auto q = item.find('"');
    // The kind ends one character before the quote, which drops the separating space, and the text
    // lies between the two quotes. For capture "id" the quote is at 8 and the length is 12, so
    // kind is the first 7 characters and text is the 2 characters starting at 9.
    const std::string kind = item.substr(0, q - 1), text = item.substr(q + 1, item.size() - q - 2);
    // The index must be taken before the push, so that it names the slot the text is about to
    // fill. The first item after the prefix therefore gets index 3.
    const int index = static_cast<int>(t.pool.size());
    // Literals and capture names share one pool. Each item takes a new slot without a search for
    // an equal string; no row repeats a text within its path, so pool size is simply 3 plus the
    // number of items.
    t.pool.push_back(text);
    if (kind == "lit") {
      t.ops.insert(t.ops.end(), {2, index});
    } else {
      // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
      // returning void. An item of another kind is thus reported as a failure and still handled as
      // a capture.
      EXPECT_EQ(kind, "capture");
      // A capture costs three pairs where a literal costs one, so a row has 3 + literals + 3 *
      // captures pairs. The bounds in PatternsAreTheCompiledPaths follow from this.
      t.ops.insert(t.ops.end(), {1, 0, 4, 1, 5, index});
      // Captured names are listed in path order, and the sum of these list sizes over the rows is
      // the capture total checked later.
      t.fields.push_back(text);
    }
  }
  return t;
}

// Reads the oneof that holds the verb and the path together: the case that is set gives the verb,
// and its string value is the path. The path goes out through the pointer, which must not be null.
std::string Verb(const google::api::HttpRule& r, std::string* path) {
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet: *path = r.get(); return "GET";
    case google::api::HttpRule::kPost: *path = r.post(); return "POST";
    case google::api::HttpRule::kPut: *path = r.put(); return "PUT";
    // The accessor has a trailing underscore because delete is a C++ keyword.
    case google::api::HttpRule::kDelete: *path = r.delete_(); return "DELETE";
    case google::api::HttpRule::kPatch: *path = r.patch(); return "PATCH";
    // Reached for a custom verb or when no pattern is set. The path is left as the caller passed
    // it, so the caller's comparisons with the row fail on both verb and path.
    default: return "";
  }
}

// Has both the leading and the trailing slash, so row paths start directly with their first
// segment. It is a std::string so that it can be joined with the const char* path by +.
const std::string kPrefix = "/apis/lumarch.io/v1alpha1/";

TEST(LumarchServices, FileImportsAndServices) {
  // Any message of the file would do here; its descriptor is just the way to reach the file
  // descriptor.
  const auto* f = lv1::empty::descriptor()->file();
  EXPECT_EQ(f->name(), "lumarch/v1alpha1/lumarch.proto");
  // The vectors are compared element by element, so the order of the imports counts as well as the
  // set. The list is not alphabetical: span_metric comes before log.
  EXPECT_EQ(Imports(f), (std::vector<std::string>{
                            "alert/v1alpha1/alert.proto", "alert/v1alpha1/notify.proto", "alert/v1alpha1/silence.proto",
                            "google/api/annotations.proto", "metric/v1alpha1/metric.proto",
                            "span_metric/v1alpha1/span_metric.proto", "log/v1alpha1/log.proto",
                            "resource/v1alpha1/cluster.proto", "resource/v1alpha1/node.proto",
                            "resource/v1alpha1/workload.proto", "resource/v1alpha1/job.proto",
                            "resource/v1alpha1/pod.proto", "resource/v1alpha1/service.proto",
                            "tracing/v1alpha1/tracing.proto", "tracing/v1alpha1/query.proto",
                         "graph/v1alpha1/graph.proto", "feature_gate/v1alpha1/feature_gate.proto"}));
  // None of the direct imports may belong to this file's own package. The unprefixed type names in
  // kTable thus stand for messages of this file and not of one it imports.
  for (int i = 0; i < f->dependency_count(); ++i) {
    EXPECT_NE(f->dependency(i)->package(), f->package()) << f->dependency(i)->name();
  }
  // These counts cover top-level declarations only; nested messages and enums are not included in
  // them.
  EXPECT_EQ(f->message_type_count(), 7);
  EXPECT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  std::vector<std::pair<std::string, int>> services;
  for (int i = 0; i < f->service_count(); ++i)
    services.emplace_back(f->service(i)->name(), f->service(i)->method_count());
  // The pairs keep declaration order, which is the order kTable follows. The method counts add up
  // to 4 + 2 + 33 + 6 + 4 + 29 + 8 + 2 = 88, the number of rows.
  EXPECT_EQ(services, (std::vector<std::pair<std::string, int>>{{"Lumarch", 4},
                                                               {"FeatureGate", 2},
                                                               {"Alert", 33},
                                                               {"Log", 6},
                                                               {"Metric", 4},
                                                               {"Resource", 29},
                                                               {"Tracing", 8},
                                                               {"ServiceGraph", 2}}));
}

TEST(LumarchServices, MethodsAndHttpRules) {
  const auto* f = lv1::empty::descriptor()->file();
  // Fatal, because the loop below indexes the table by a running counter and has no use for one of
  // another size.
  ASSERT_EQ(kTable.size(), 88u);
  // Runs on across services and is not reset per service; it is advanced together with m in the
  // inner loop.
  size_t row = 0;
  std::map<std::string, int> verbs;
  std::set<std::string> paths;
  int bodies = 0;
  for (int s = 0; s < f->service_count(); ++s)
    for (int m = 0; m < f->service(s)->method_count(); ++m, ++row) {
      // Stops before the table is read past its end if the schema has more methods than rows. The
      // opposite case, fewer methods than rows, is caught by the check on row after the loop.
      ASSERT_LT(row, kTable.size());
      const auto& want = kTable[row];
      const auto* md = f->service(s)->method(m);
      // Adds the method's full name to every failure reported in this iteration; without it a
      // mismatch would not say which of the 88 methods it belongs to.
      SCOPED_TRACE(md->full_name());
      EXPECT_EQ(f->service(s)->name(), want.service);
      EXPECT_EQ(md->name(), want.method);
      EXPECT_EQ(md->input_type()->full_name(), Full(want.request));
      EXPECT_EQ(md->output_type()->full_name(), Full(want.response));
      // Every method is unary. That includes FindJaegerTraces and FindJaegerTrace, although their
      // response type is named a chunk.
      EXPECT_FALSE(md->client_streaming() || md->server_streaming());
      // Must be fatal: GetExtension on an absent option would return a default rule, and each
      // check below would then fail with a misleading message.
      ASSERT_TRUE(md->options().HasExtension(google::api::http));
      const auto& rule = md->options().GetExtension(google::api::http);
      std::string path;
      EXPECT_EQ(Verb(rule, &path), want.verb);
      EXPECT_EQ(path, kPrefix + want.path);
      EXPECT_EQ(rule.body(), want.body);
      // One binding per method is what allows one table row, and later one route, per method.
      EXPECT_EQ(rule.additional_bindings_size(), 0);
      EXPECT_EQ(rule.response_body(), "");
      // Counts the verb of the row, which equals that of the schema as long as the comparison
      // above holds. The set of paths, by contrast, is filled from the schema's own rule.
      ++verbs[want.verb];
      paths.insert(path);
      bodies += rule.body() == "*";
    }
  EXPECT_EQ(row, 88u);
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 59}, {"POST", 17}, {"PUT", 7}, {"DELETE", 5}}));
  // One less than the 17 POST and 7 PUT methods together, because CleanAlertHistory is a PUT
  // without a body.
  EXPECT_EQ(bodies, 23);
  // 18 fewer than the methods, since some paths serve several verbs. For example,
  // alert/groups/{id} is used by GET, PUT and DELETE and counts once, as does metric/query with
  // its GET and POST.
  EXPECT_EQ(paths.size(), 70u);
}

// The route of `service`.`method`, or nullptr.
const gw::Route* FindRoute(std::string_view service, std::string_view method) {
  // Builds the gRPC method path, "/package.Service/Method", which is the key of the route table.
  // The pointer refers to the table's own entry, so callers must not free it, and they have to
  // expect nullptr for an unknown name.
  return lv1::Routes().Find("/lumarch.io.api.lumarch.v1alpha1." + std::string(service) + "/" + std::string(method));
}

TEST(LumarchRoutes, PatternsAreTheCompiledPaths) {
  const auto& routes = lv1::Routes().routes();
  // Fatal, because the loop uses the same index for both containers.
  ASSERT_EQ(routes.size(), kTable.size());
  int captures = 0, longest = 0, shortest = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& want = kTable[i];
    const auto& r = routes[i];
    SCOPED_TRACE(std::string(want.service) + "/" + want.method);
    // Compares addresses, not contents: the lookup must lead to this very element. It would also
    // fail if two routes had the same gRPC name and the lookup found the other one.
    EXPECT_EQ(&r, FindRoute(want.service, want.method));
    EXPECT_EQ(r.grpc_method, std::string("/lumarch.io.api.lumarch.v1alpha1.") + want.service + "/" + want.method);
    EXPECT_EQ(r.http_method, want.verb);
    EXPECT_EQ(r.path_template, kPrefix + want.path);
    EXPECT_EQ(r.body_field, want.body);
    EXPECT_EQ(r.request_type, Full(want.request));
    // The pattern is checked along two ways that must meet: the route's path template is compiled
    // again and compared with the hand-written ops, and the pattern stored in the route is
    // compared with one built from those same ops.
    const gw::CompiledTemplate expected = Expected(want.ops);
    auto compiled = gw::CompileTemplate(r.path_template);
    // Guards the dereference on the next line when the template does not compile.
    ASSERT_TRUE(compiled);
    EXPECT_EQ(*compiled, expected);
    EXPECT_EQ(r.pattern.pool(), expected.pool);
    // No path ends in a ":verb" suffix, so the pattern's verb is empty. This is not the HTTP verb,
    // which is http_method.
    EXPECT_EQ(r.pattern.verb(), "");
    EXPECT_EQ(r.pattern, *gw::Pattern::New(expected));
    captures += static_cast<int>(expected.fields.size());
    const size_t pairs = expected.ops.size() / 2;
    // Adds one for a route of the largest shape.
    // clusters/{cluster}/namespaces/{namespace}/deployments/{name}/pods has four literals and
    // three captures: 3 + 4 + 9 = 16 pairs, and 3 + 7 = 10 pool entries.
    longest += pairs == 16 && expected.pool.size() == 10;
    // Adds one for a path of a single literal after the prefix, such as version: 3 + 1 pairs and
    // as many pool entries.
    shortest += pairs == 4 && expected.pool.size() == 4;
    EXPECT_LE(pairs, 16u);
    EXPECT_GE(pairs, 4u);
  }
  EXPECT_EQ(captures, 79);
  // The pods paths of the five workload and job kinds, plus the jvm and containers paths of a pod.
  EXPECT_EQ(longest, 7);
  EXPECT_EQ(shortest, 7);
  EXPECT_EQ(FindRoute("Resource", "NoSuchMethod"), nullptr);
  // Joined without a separator, these two names spell the same as Resource and GetNode. The lookup
  // must still fail, which shows that the position of the slash is part of the key.
  EXPECT_EQ(FindRoute("Resourc", "eGetNode"), nullptr);
  // Methods that share a path share a pattern; the verb tells them apart.
  EXPECT_EQ(FindRoute("Metric", "QueryMetric")->pattern, FindRoute("Metric", "BatchQueryMetric")->pattern);
}

TEST(LumarchRoutes, QueryFiltersHoldThePathVariablesBySchemaName) {
  const auto& routes = lv1::Routes().routes();
  ASSERT_EQ(routes.size(), kTable.size());
  int filters = 0, empty = 0, one = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& want = kTable[i];
    const auto& r = routes[i];
    SCOPED_TRACE(std::string(want.service) + "/" + want.method);
    const std::string f = want.filter;
    // rfind with position 0 is a prefix test: it can match only at the start of the string. A
    // listed field whose name began with "none" would be mistaken for this case.
    if (f.rfind("none", 0) == 0) {
      EXPECT_FALSE(r.query_filter);
      continue;
    }
    // From here on the filter must exist, even when it is empty. An absent optional and an empty
    // filter are different results, and the lines below dereference it.
    ASSERT_TRUE(r.query_filter);
    ++filters;
    if (f == "empty") {
      ++empty;
      EXPECT_TRUE(r.query_filter->empty());
      EXPECT_TRUE(r.query_filter->base().empty());
      EXPECT_TRUE(r.query_filter->check().empty());
      continue;
    }
    const auto fields = SplitList(f);
    // Holds for one field as for several. The checks after it pin the stored arrays themselves, so
    // that a fault shared by FromPaths and the table would still show.
    EXPECT_EQ(*r.query_filter, gw::QueryFilter::FromPaths(fields));
    if (fields.size() == 1) {
      ++one;
      EXPECT_EQ(r.query_filter->encoding(), (std::map<std::string, int>{{fields[0], 0}}));
      // The arrays read as a double array: base[i] + code gives the next slot, whose check must be
      // i + 1, and the end marker has the code after the last name. With one name of code 0, slot
      // 0 leads to 1 + 0 = 1, where check is 1; the end marker then leads from slot 1 to 1 + 1 =
      // 2, where check is 2.
      EXPECT_EQ(r.query_filter->base(), (std::vector<int>{1, 1, 0}));
      EXPECT_EQ(r.query_filter->check(), (std::vector<int>{0, 1, 2}));
    }
  }
  // Made up of 18 empty filters, 13 with one field, and the single one with three fields,
  // ListPodContainers. The other 56 rows have none.
  EXPECT_EQ(filters, 32);
  EXPECT_EQ(empty, 18);
  EXPECT_EQ(one, 13);

  const auto& pods = *FindRoute("Resource", "ListPodContainers")->query_filter;
  // Codes follow the order of the path variables, not the alphabet, in which name would come
  // before namespace.
  EXPECT_EQ(pods.encoding(), (std::map<std::string, int>{{"cluster", 0}, {"namespace", 1}, {"name", 2}}));
  // The same reading with three names, so the end marker has code 3. For namespace, code 1: slot 0
  // leads to 1 + 1 = 2, where check is 1, and from slot 2 the end marker leads to 2 + 3 = 5, where
  // check is 3. Slots 1 to 3 are the names and slots 4 to 6 their ends.
  EXPECT_EQ(pods.base(), (std::vector<int>{1, 1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(pods.check(), (std::vector<int>{0, 1, 1, 1, 2, 3, 4}));

  // Schema names alone: no JSON name joins a filter.
  for (const char* m : {"ListServiceNames", "GetServices"})
    EXPECT_EQ(FindRoute("Tracing", m)->query_filter->encoding(),
              (std::map<std::string, int>{{"cluster_name", 0}}));
  // The default JSON name of this field would be traceId. If it had been added to the filter, the
  // map would hold a second entry.
  EXPECT_EQ(FindRoute("Tracing", "FindJaegerTrace")->query_filter->encoding(),
            (std::map<std::string, int>{{"trace_id", 0}}));

  const auto& receiver = *FindRoute("Alert", "GetReceiver")->query_filter;
  EXPECT_TRUE(receiver.Excludes("name"));
  // A request field that the path does not bind must stay open to the query string; this is why
  // GetReceiver has a filter at all instead of "none: path binds all".
  EXPECT_FALSE(receiver.Excludes("type"));
  const auto& rules = *FindRoute("Alert", "ListGroupRules")->query_filter;
  EXPECT_TRUE(rules.Excludes("id"));
  // Exclusion works on prefixes of a field path: once id is listed, anything below it is excluded
  // as well.
  EXPECT_TRUE(rules.Excludes("id.x"));
  EXPECT_FALSE(rules.Excludes("name"));
  // An empty filter excludes nothing, so the same name that GetReceiver blocks can be set from the
  // query here.
  EXPECT_FALSE(FindRoute("Alert", "ListGroups")->query_filter->Excludes("name"));
}

// Runs match and bind in the order a request needs: Match fills the path parameters, and
// BindRequest then combines them with the query string under the route's filter.
TEST(LumarchRoutes, TheBinderTakesThePathOverTheQuery) {
  const auto* route = FindRoute("Alert", "GetReceiver");
  ASSERT_NE(route, nullptr);
  gw::PathParams params;
  // The path already split at the slashes, without an empty first element for the leading one. The
  // views point at string literals and so stay valid for the whole test.
  const std::vector<std::string_view> segments = {"apis", "lumarch.io", "v1alpha1", "alert", "receivers", "r1"};
  // The second argument is the ":verb" suffix of the path, empty here. Fatal, because the binding
  // below would have no use for params that were not filled.
  ASSERT_EQ(route->pattern.Match(segments, "", &params), gw::MatchResult::kMatch);
  gw::HttpRequest req;
  req.method = "GET";
  // The query gives a second value for name, which the filter must drop, and a value for type,
  // which it must let through. Both are needed: with name alone, a binder that ignored the query
  // altogether would pass too.
  req.target = "/apis/lumarch.io/v1alpha1/alert/receivers/r1?name=other&type=email";
  lumarch::io::api::alert::v1alpha1::GetReceiversRequest out;
  ASSERT_TRUE(gw::BindRequest(*route, params, req, &out).ok());
  EXPECT_EQ(out.name(), "r1");
  // The enum is given in the query by its value name and arrives as the matching enum constant.
  EXPECT_EQ(out.type(), lumarch::io::api::alert::v1alpha1::email);
}

}  // namespace
