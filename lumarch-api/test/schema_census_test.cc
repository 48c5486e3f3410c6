// Census of the receiver, silence, feature-gate, span-metric, service-graph
// and log schema files: paths, packages, imports, type tables, fields in
// declaration order, enums, JSON and generated names, index paths, and the
// wire forms that zero values, aliases and oneofs give.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert/v1alpha1/notify.pb.h"
#include "alert/v1alpha1/silence.pb.h"
#include "feature_gate/v1alpha1/feature_gate.pb.h"
#include "graph/v1alpha1/graph.pb.h"
#include "log/v1alpha1/log.pb.h"
#include "test/support/census.h"
#include "platform/proto/proto.h"
#include "platform/validate/names.h"
#include "span_metric/v1alpha1/otelspankind.pb.h"
#include "span_metric/v1alpha1/span_metric.pb.h"

namespace {

namespace pb = google::protobuf;
namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace fv1 = lumarch::io::api::feature_gate::v1alpha1;
namespace gv1 = lumarch::io::api::graph::v1alpha1;
namespace lv1 = lumarch::io::api::log::v1alpha1;
namespace sv1 = lumarch::io::api::span_metric::v1alpha1;
using oskel::testing::AllMessages;
using oskel::testing::Fields;
using oskel::testing::LowerCamel;
using oskel::testing::Values;
using oskel::testing::Imports;
using oskel::testing::MessageAt;

// Looks the file up among the schemas compiled into the program. The path must be spelled as the
// schema compiler saw it, relative to its root. The result is null for a path that is not linked
// in, so callers assert on it before use.
const pb::FileDescriptor* File(const std::string& path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(path);
}

// The naming test walks this list, and the first test compares its length with its own table. A
// schema file added here needs a row there too.
const std::vector<std::string> kFiles = {
    "alert/v1alpha1/notify.proto",         "alert/v1alpha1/silence.proto",
    "feature_gate/v1alpha1/feature_gate.proto", "span_metric/v1alpha1/otelspankind.proto",
    "span_metric/v1alpha1/span_metric.proto",   "graph/v1alpha1/graph.proto",
    "log/v1alpha1/log.proto",
};

// Checks each file from the outside: its package, its imports and how many types it declares. The
// counts make an added type fail here even when no field table mentions it.
TEST(LumarchCensus, FilesPackagesImportsAndTableSizes) {
  struct Row {
    std::string path;
    std::string package;
    std::vector<std::string> imports;
    int enums;
    // For the graph file this is 14: 9 top-level messages, Metadata and Position inside Node, and
    // one entry type for each of the three string maps. The tests below pass the top-level count
    // alone, so the two numbers differ for files with nested types or maps.
    int messages;  // nested types and map entries included
  };
  // The imports are compared as ordered lists, so swapping two import lines in a schema fails here
  // as well as adding or dropping one.
  const std::vector<Row> rows = {
      {"alert/v1alpha1/notify.proto", "lumarch.io.api.alert.v1alpha1", {"type/v1alpha1/page.proto", "validate/validate.proto"}, 1, 20},
      {"alert/v1alpha1/silence.proto",
       "lumarch.io.api.alert.v1alpha1",
       {"type/v1alpha1/page.proto", "validate/validate.proto", "alert/v1alpha1/alert.proto"},
       1,
       11},
      {"feature_gate/v1alpha1/feature_gate.proto", "lumarch.io.api.feature_gate.v1alpha1", {}, 1, 3},
      {"span_metric/v1alpha1/otelspankind.proto", "lumarch.io.api.span_metric.v1alpha1", {}, 1, 0},
      {"span_metric/v1alpha1/span_metric.proto",
       "lumarch.io.api.span_metric.v1alpha1",
       {"metric/v1alpha1/metric.proto", "span_metric/v1alpha1/otelspankind.proto", "type/v1alpha1/page.proto"},
       0,
       9},
      {"graph/v1alpha1/graph.proto",
       "lumarch.io.api.graph.v1alpha1",
       {"metric/v1alpha1/metric.proto", "span_metric/v1alpha1/otelspankind.proto"},
       7,
       14},
      {"log/v1alpha1/log.proto", "lumarch.io.api.log.v1alpha1", {"type/v1alpha1/page.proto"}, 1, 20},
  };
  // Compares the number of rows and not the paths, so this catches a file added to one list alone
  // but not a path that differs between them.
  ASSERT_EQ(rows.size(), kFiles.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto* f = File(row.path);
    // A failed assertion leaves the test at once, so the rows after a missing file are not checked
    // in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    // The wire tests below depend on this syntax: plain scalar fields holding zero are not
    // written, and enum numbers without a name are kept in the field.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(Imports(f), row.imports);
    // A public import would pass its types on to whoever imports this file, so none may appear
    // without a change here.
    EXPECT_EQ(f->public_dependency_count(), 0);
    EXPECT_EQ(f->enum_type_count(), row.enums);
    EXPECT_EQ(AllMessages(f), row.messages);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
  }
}

// One message to check. In the path {1, 0} the first number picks the second top-level message and
// the next its first nested type. The fields are one text in declaration order, not in order of
// number: "number name type", with "repeated" or a map type where it applies and "@" before the
// name of the oneof.
struct MessageRow {
  std::vector<int> path;  // index path in the file
  std::string name;
  std::string fields;
};

// Compares a schema file with its table. Rows are found by index path and not by name, so moving a
// message within the file fails even if its contents stay the same. A message without a row goes
// unnoticed here apart from the top-level count.
void CheckFile(const std::string& file, int top_level, const std::vector<MessageRow>& rows) {
  SCOPED_TRACE(file);
  const auto* f = File(file);
  // This leaves CheckFile and not the test that called it, so the checks after the call still run.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message_type_count(), top_level);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* d = MessageAt(f, row.path);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name(), row.name);
    EXPECT_EQ(Fields(d), row.fields);
    // The path is worked out again from the descriptor and must give back the one used to find it.
    // This ties the library's IndexPath to the tables, for nested types as well.
    EXPECT_EQ(oskel::proto::IndexPath(d), row.path);
  }
}

// In Receiver the oneof members 10 to 13 stand before 4 and 5, because the field text follows the
// order in the schema. Sorting such a row by number would break it.
TEST(LumarchCensus, ReceiversAndTemplates) {
  CheckFile("alert/v1alpha1/notify.proto", 20,
            {
                {{0}, "Receiver",
                 "2 name string; 3 type ReceiverType; 10 webhook WebhookConfig @config; 11 email EmailConfig @config; "
                 "12 wecom WecomConfig @config; 13 dingtalk DingtalkConfig @config; 4 create_at int64; 5 update_at int64"},
                {{1}, "WebhookConfig", "1 url string; 2 http_config HTTPConfig"},
                {{2}, "WecomConfig", "1 webhook string"},
                {{3}, "DingtalkConfig", "1 webhook string"},
                {{4}, "EmailConfig", "1 to repeated string"},
                {{5}, "ListReceiversRequest",
                 "1 name string; 2 type ReceiverType; 3 page int32; 4 page_size int32; 5 sorts repeated string; "
                 "6 exact_search bool"},
                {{6}, "GetReceiversRequest", "1 name string; 2 type ReceiverType"},
                {{7}, "DeleteReceiversRequest", "1 name string"},
                {{8}, "ReceiverDataResponse", "1 data Receiver"},
                {{9}, "ListReceiverResponse", "1 items repeated Receiver; 2 pagination Pagination"},
                {{10}, "HTTPConfig", "2 basic_auth BasicAuth; 3 bearer_token string; 4 tls_config SafeTLSConfig"},
                {{11}, "BasicAuth", "1 username string; 2 password string"},
                {{12}, "SafeTLSConfig", "5 insecure_skip_verify bool"},
                {{13}, "ListTemplatesRequest",
                 "1 name string; 2 page int32; 3 page_size int32; 4 sorts repeated string; 5 exact_search bool"},
                {{14}, "ListTemplatesResponse", "1 items repeated TemplateSummary; 2 pagination Pagination"},
                {{15}, "TemplateSummary", "1 name string; 2 description string; 3 update_at int64; 4 builtin bool"},
                {{16}, "Template",
                 "1 name string; 2 description string; 3 body TemplateBody; 4 builtin bool; 5 create_at int64; "
                 "6 update_at int64"},
                {{17}, "TemplateName", "1 name string"},
                {{18}, "CreateTemplateRequest", "1 name string; 2 description string; 3 body TemplateBody"},
                {{19}, "TemplateBody", "1 email string; 2 wecom string; 3 dingtalk string; 4 webhook string"},
            });
  // The rows give a field's type by its short name. The full name shows that Pagination comes from
  // the shared type package and is not a message of the same name declared here.
  EXPECT_EQ(av1::ListReceiverResponse::descriptor()->FindFieldByName("pagination")->message_type()->full_name(),
            "lumarch.io.api.type.v1alpha1.Pagination");
}

// There are ten top-level messages and one nested type, so the last row needs the two-step path
// {9, 0}. Several type names start with a lower-case letter, and the rows must keep that spelling.
TEST(LumarchCensus, Silences) {
  CheckFile("alert/v1alpha1/silence.proto", 10,
            {
                {{0}, "SilenceName", "1 name string"},
                {{1}, "CreateSilenceRequest",
                 "1 name string; 2 cluster_name string; 3 namespace string; 4 description string; "
                 "5 matches repeated match; 6 active_time_interval timeInterval"},
                {{2}, "Silence",
                 "1 id string; 2 name string; 3 cluster_name string; 4 namespace string; 5 description string; "
                 "6 matches repeated match; 7 active_time_interval timeInterval; 8 expired bool; 9 create_at int64; "
                 "10 update_at int64"},
                {{3}, "UpdateSilenceRequest",
                 "1 id string; 2 description string; 3 matches repeated match; 4 active_time_interval timeInterval"},
                {{4}, "match", "1 type matchType; 2 key string; 3 value string"},
                {{5}, "ListSilencesRequest", "1 expired bool; 2 name string; 3 cluster_name string; 4 namespace string"},
                {{6}, "ListSilencesResponse", "1 items repeated Silence"},
                {{7}, "PreviewSilenceRequest",
                 "1 cluster_name string; 2 namespace string; 3 matches repeated match; 4 size int64"},
                {{8}, "PreviewSilenceResponse", "1 items repeated AlertSummary"},
                {{9}, "timeInterval", "1 time_ranges repeated timeRange; 2 weekday_range repeated int32"},
                {{9, 0}, "timeRange", "1 start int64; 2 end int64"},
            });
  // The generated class joins the outer and inner names with an underscore, while the schema's
  // full name uses dots.
  EXPECT_EQ(av1::timeInterval_timeRange::descriptor()->full_name(),
            "lumarch.io.api.alert.v1alpha1.timeInterval.timeRange");
  // AlertSummary is declared in another schema file but belongs to the same package, so its full
  // name does not show which file it comes from.
  EXPECT_EQ(av1::PreviewSilenceResponse::descriptor()->field(0)->message_type()->full_name(),
            "lumarch.io.api.alert.v1alpha1.AlertSummary");
  // Proto3 packs repeated numbers by default: the weekdays go on the wire as one length-delimited
  // block instead of a tag for each value.
  EXPECT_TRUE(av1::timeInterval::descriptor()->FindFieldByName("weekday_range")->is_packed());
}

// Three files are checked together. In the metrics query the oneof members 8 and 9 are declared
// ahead of fields 1 to 7, so here too the text does not follow the numbers.
TEST(LumarchCensus, FeatureGatesAndSpanMetrics) {
  CheckFile("feature_gate/v1alpha1/feature_gate.proto", 3,
            {
                {{0}, "FeatureGateID", "1 id FeatureGateIDEnum"},
                {{1}, "FeatureGate", "1 id FeatureGateIDEnum; 2 name string; 3 description string; 4 enabled bool; 5 status string"},
                {{2}, "FeatureGatesResp", "1 items repeated FeatureGate"},
            });
  // The file declares an enum and no message. The call still checks that the file is linked in and
  // that its message count is zero.
  CheckFile("span_metric/v1alpha1/otelspankind.proto", 0, {});
  CheckFile("span_metric/v1alpha1/span_metric.proto", 9,
            {
                {{0}, "MetricsQueryBaseRequest",
                 "8 cluster string @cluster_param; 9 cluster_name string @cluster_param; 10 namespace string; "
                 "11 instance_name string; 12 extension_filters string; 1 service_names repeated string; "
                 "2 groupByOperation bool; 3 end_time int64; 4 lookback int64; 5 step int64; 6 ratePer int64; "
                 "7 spanKinds repeated SpanKind"},
                {{1}, "GetApdexRequest",
                 "1 cluster string @cluster_param; 2 cluster_name string @cluster_param; 3 namespace string; "
                 "4 name string; 5 apdex_threshold int64; 6 start_time int64; 7 end_time int64; "
                 "8 extension_filters string"},
                {{2}, "MetricsWithOperation",
                 "1 operation_name string; 3 span_kind SpanKind; 2 metric_groups repeated MetricsGroup"},
                {{3}, "MetricsGroup", "1 metrics repeated samplePair; 2 metrics_label string; 3 metrics_avg double"},
                {{4}, "GetServiceDetailResponse",
                 "1 p95_metrics repeated SampleStream; 2 p75_metrics repeated SampleStream; "
                 "3 p50_metrics repeated SampleStream; 4 reqRate_metric repeated SampleStream; "
                 "5 repLatency_metric repeated SampleStream; 6 errorsRate_metrics repeated SampleStream; "
                 "7 totalCalls_metrics repeated SampleStream; 8 avg_req_rate double; 9 avg_rep_latency double; "
                 "10 avg_error_rate double; 11 total_calls double; 12 apdex double"},
                {{5}, "GetOperationDetailResponse", "1 metrics repeated MetricsWithOperation"},
                {{6}, "GetServicesRequest",
                 "1 namespace string; 2 extension_filters string; 3 end_time int64; 4 lookback int64; "
                 "5 spanKinds repeated SpanKind; 6 page int32; 7 page_size int32; 8 sort string; 9 cluster_name string"},
                {{7}, "ServiceItem",
                 "1 service_name string; 2 namespace string; 3 req_rate double; 4 rep_latency double; 5 error_rate double"},
                {{8}, "GetServicesResponse", "1 items repeated ServiceItem; 2 pagination Pagination"},
            });
  // The metric types come from another package. The row above shows just samplePair and
  // SampleStream, so the full names are needed to tell them from local types.
  EXPECT_EQ(sv1::MetricsGroup::descriptor()->field(0)->message_type()->full_name(),
            "lumarch.io.api.metric.v1alpha1.samplePair");
  EXPECT_EQ(sv1::GetServiceDetailResponse::descriptor()->field(0)->message_type()->full_name(),
            "lumarch.io.api.metric.v1alpha1.SampleStream");
}

// The nested types of Node are numbered within Node, as {1, 0} and {1, 1}. Number 2 is not
// declared in Filter, and a wire test below relies on that gap, so giving it to a new field would
// change the result there.
TEST(LumarchCensus, ServiceGraphs) {
  CheckFile("graph/v1alpha1/graph.proto", 9,
            {
                {{0}, "Status", "1 name string; 2 value float; 3 properties map<string,string>"},
                {{1}, "Node",
                 "1 id string; 2 parent string; 3 type NodeType; 4 metadata Metadata; 5 position Position; "
                 "6 statuses repeated Status"},
                {{1, 0}, "Metadata",
                 "1 cluster string; 2 namespace string; 3 service string; 4 name string; 5 layer Layer; "
                 "6 properties map<string,string>; 7 cluster_name string"},
                {{1, 1}, "Position", "1 x float; 2 y float"},
                {{2}, "Edge",
                 "1 id string; 2 source string; 3 target string; 4 statuses repeated Status; "
                 "5 properties map<string,string>"},
                {{3}, "Graph", "1 nodes repeated Node; 2 edges repeated Edge; 3 layer Layer; 4 graph_type GraphType"},
                {{4}, "OperatorClause",
                 "1 data_type FilterDataType; 2 field FilterField; 3 operation FilterOperator; "
                 "4 string_value string @value; 5 float_value float @value"},
                {{5}, "Filter", "1 clauses repeated OperatorClause; 3 agg_type AggType; 4 dependency_max_depth int32"},
                {{6}, "BaseGraphQuery",
                 "1 clusters repeated string; 2 namespaces repeated string; 3 services repeated string; 4 layer Layer; "
                 "5 start int64; 6 end int64; 7 extension_labels string; 8 graph_type GraphType; "
                 "9 cluster_names repeated string; 10 filters Filter; 11 show_virtual_node bool"},
                {{7}, "BaseMetricsQuery",
                 "1 cluster string; 2 namespace string; 3 service string; 4 extension_filters string; "
                 "5 end_time int64; 6 lookback int64; 7 step int64; 8 ratePer int64; 9 cluster_name string; "
                 "10 spanKinds repeated SpanKind"},
                {{8}, "NodeMetricResponse",
                 "1 req_rate_metric repeated SampleStream; 2 errors_rate_metrics repeated SampleStream; "
                 "3 rep_latency_metric repeated SampleStream"},
            });
  // The query uses the span kinds of the span-metric package, and the table shows the short name
  // alone. Declaring a local enum of the same name would pass the table but fail here.
  EXPECT_EQ(gv1::BaseMetricsQuery::descriptor()->FindFieldByName("spanKinds")->enum_type()->full_name(),
            "lumarch.io.api.span_metric.v1alpha1.SpanKind");
}

// QueryLogRequest and QueryLogHistogramRequest share numbers 1, 2 and 10 to 12 with the same
// types, and the test of shared numbers below reads one as the other. The field name
// queryLogConext has to be kept as spelled here, because its JSON key comes from it.
TEST(LumarchCensus, LogQueries) {
  CheckFile("log/v1alpha1/log.proto", 19,
            {
                {{0}, "SearchLogRequest", "1 index string; 2 query string"},
                {{1}, "SearchLogResponse", "1 response string"},
                {{2}, "LogQueryResourceFilter",
                 "1 logSearch repeated string; 2 clusterFilter repeated string; 3 namespaceFilter repeated string; "
                 "4 workloadSearch repeated string; 5 workloadFilter repeated string; 6 podSearch repeated string; "
                 "7 podFilter repeated string; 8 containerSearch repeated string; 9 containerFilter repeated string"},
                {{3}, "LogQuerySystemFilter",
                 "1 logSearch repeated string; 2 clusterFilter repeated string; 3 nodeFilter repeated string; "
                 "4 fileFilter repeated string"},
                {{4}, "LogQueryEventFilter", "1 logSearch repeated string; 2 clusterFilter repeated string"},
                {{5}, "QueryLogRequest",
                 "1 startTime string; 2 endTime string; 3 page int32; 4 page_size int32; 5 sorts repeated string; "
                 "10 resource LogQueryResourceFilter @filters; 11 system LogQuerySystemFilter @filters; "
                 "12 event LogQueryEventFilter @filters"},
                {{6}, "QueryLogHistogramRequest",
                 "1 startTime string; 2 endTime string; 6 interval string; 10 resource LogQueryResourceFilter @filters; "
                 "11 system LogQuerySystemFilter @filters; 12 event LogQueryEventFilter @filters"},
                {{7}, "LogContextResourceFilter", "1 cluster string; 2 pod string; 3 container string"},
                {{8}, "LogContextSystemFilter", "1 cluster string; 2 node string; 3 file string"},
                {{9}, "LogContextEventFilter", "1 cluster string"},
                {{10}, "QueryLogContextRequest",
                 "1 startTime string; 2 endTime string; 3 before int32; 4 after int32; 5 nanotimestamp string; "
                 "10 resource LogContextResourceFilter @filters; 11 system LogContextSystemFilter @filters; "
                 "12 event LogContextEventFilter @filters"},
                {{11}, "LogQueryResult", "1 log string; 2 timestamp string; 3 labels map<string,string>"},
                {{12}, "QueryLogResponse", "1 items repeated LogQueryResult; 2 pagination Pagination"},
                {{13}, "QueryLogHistogramResponse", "1 items repeated LogHistogramResult"},
                {{14}, "LogHistogramResult", "1 timestamp string; 2 count int64"},
                {{15}, "DownloadLogRequest",
                 "1 type DownloadFileType; 2 queryLog QueryLogRequest; 3 queryLogConext QueryLogContextRequest"},
                {{16}, "DownloadLogResponse", "1 url string"},
                {{17}, "ListLogFilePathsRequest", "1 cluster string"},
                {{18}, "ListLogFilePathsResponse", "1 paths repeated string"},
            });
}

// Checks names and numbers in the order of declaration, including aliases, and then the library's
// tables and texts. An enum is found by its index in the file, so moving one changes its place and
// fails.
TEST(LumarchCensus, Enums) {
  struct Row {
    std::string file;
    int index;
    std::string name;
    std::string values;
  };
  // Two names may share a number: Layer lists OS_LINUX=3 and then VM=3. Their order matters beyond
  // this table, since the first name is the one used when the number is turned into text.
  const std::vector<Row> rows = {
      {"alert/v1alpha1/notify.proto", 0, "ReceiverType", "RECEIVER_TYPE_UNSPECIFIED=0 webhook=1 email=2 dingtalk=3 wecom=4"},
      {"alert/v1alpha1/silence.proto", 0, "matchType", "MATCH_TYPE_UNSPECIFIED=0 EQUAL=1 NOT_EQUAL=2 REGEXP=3"},
      {"feature_gate/v1alpha1/feature_gate.proto", 0, "FeatureGateIDEnum", "METRICS=0 LOGGING=1 TRACING=2 GRAPH_VIRTUAL_NODE=3"},
      {"span_metric/v1alpha1/otelspankind.proto", 0, "SpanKind",
       "SPAN_KIND_UNSPECIFIED=0 SPAN_KIND_INTERNAL=1 SPAN_KIND_SERVER=2 SPAN_KIND_CLIENT=3 SPAN_KIND_PRODUCER=4 "
       "SPAN_KIND_CONSUMER=5"},
      {"graph/v1alpha1/graph.proto", 0, "NodeType",
       "NODE_TYPE_UNSPECIFIED=0 CLUSTER=1 NAMESPACE=2 SERVICE=3 WORKLOAD=4 INSTANCE=5 NODE=6 CUSTOM=7"},
      {"graph/v1alpha1/graph.proto", 1, "Layer", "LAYER_UNSPECIFIED=0 KUBERNETES=1 MESH=2 OS_LINUX=3 VM=3 INFRA=4 GENERAL=5"},
      {"graph/v1alpha1/graph.proto", 2, "GraphType",
       "GRAPH_UNSPECIFIED=0 CLUSTER_SCOPE=1 NAMESPACE_SCOPE=2 SERVICE_SCOPE=3 WORKLOAD_SCOPE=4 INSTANCE_SCOPE=5 MIXED=6"},
      {"graph/v1alpha1/graph.proto", 3, "FilterField", "SERVICE_NAME=0 STATUS_ERROR_RATE=1 STATUS_LATENCY=2 CUSTOM_LABEL=3"},
      {"graph/v1alpha1/graph.proto", 4, "FilterOperator",
       "EQ=0 NE=1 LT=2 LE=3 GT=4 GE=5 CONTAIN=6 NOT_CONTAIN=7 EQUAL=8 NOT_EQUAL=9 REGEX_PATTERN=10"},
      {"graph/v1alpha1/graph.proto", 5, "AggType", "INTERSECTION=0 UNION=1"},
      {"graph/v1alpha1/graph.proto", 6, "FilterDataType", "NODE_DATA=0 EDGE_DATA=1"},
      {"log/v1alpha1/log.proto", 0, "DownloadFileType", "TEXT=0 CSV=1 JSON=2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* f = File(row.file);
    ASSERT_NE(f, nullptr);
    // The descriptor call below does not accept an index past the end, so the range is asserted
    // first.
    ASSERT_LT(row.index, f->enum_type_count());
    const auto* e = f->enum_type(row.index);
    EXPECT_EQ(e->name(), row.name);
    EXPECT_EQ(Values(e), row.values);
    // These enums are all declared at the top level of their file, so their path is a single
    // index, the one the row was found by.
    EXPECT_EQ(oskel::proto::DescribeEnum(e).path, std::vector<int>{row.index});
  }
  // Layer: six names in the name table, seven in the value table.
  const auto names = oskel::proto::EnumNameTable(gv1::Layer_descriptor());
  // The two tables run in opposite directions. Seven names map to numbers without loss, but number
  // 3 can hold one name in the other direction, which leaves six entries and keeps OS_LINUX, the
  // first one declared.
  const auto values = oskel::proto::EnumValueTable(gv1::Layer_descriptor());
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names.at(3), "OS_LINUX");
  EXPECT_EQ(values.size(), 7u);
  EXPECT_EQ(values.at("VM"), 3);
  EXPECT_EQ(values.at("OS_LINUX"), 3);
  // The constant VM has the value 3, and a number does not remember which name it was written
  // with, so the text is OS_LINUX.
  EXPECT_EQ(oskel::proto::EnumText(gv1::VM), "OS_LINUX");
  // A number without a name is given as its decimal digits and not as an error or an empty text.
  // The declared ids end at 3. The cases below do the same for -1 and for 11, which is one past
  // REGEX_PATTERN.
  EXPECT_EQ(oskel::proto::EnumText(fv1::FeatureGateIDEnum(7)), "7");
  // An unset id reads as zero, and zero is METRICS here, so an empty feature gate can't be told
  // from one that names METRICS.
  EXPECT_EQ(oskel::proto::EnumText(fv1::FeatureGate().id()), "METRICS");
  EXPECT_EQ(oskel::proto::EnumText(sv1::SpanKind(-1)), "-1");
  EXPECT_EQ(oskel::proto::EnumText(gv1::FilterOperator(11)), "11");
}

// Covers two separate ways of deriving names: the JSON keys for each field of each file, and the
// names the validators put in their error texts. A key set by hand in a schema would differ from
// the derived one and fail.
TEST(LumarchCensus, JsonAndGeneratedNames) {
  for (const auto& path : kFiles) {
    const auto* f = File(path);
    ASSERT_NE(f, nullptr);
    std::vector<const pb::Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i) all.push_back(f->message_type(i));
    // The list grows while it is walked: nested types are added at the end and visited in their
    // turn, so any depth is reached, map entries included. The loop uses an index and reads the
    // size again each time, because adding an element may move the storage and make iterators
    // invalid.
    for (size_t k = 0; k < all.size(); ++k)
      for (int i = 0; i < all[k]->nested_type_count(); ++i) all.push_back(all[k]->nested_type(i));
    for (const auto* d : all)
      for (int j = 0; j < d->field_count(); ++j)
        EXPECT_EQ(d->field(j)->json_name(), LowerCamel(d->field(j)->name())) << d->field(j)->full_name();
  }
  // These literal keys check the helper as well as the schema, since the loop above would pass if
  // both were wrong in the same way. Capitals inside a name are kept, so reqRate_metric becomes
  // reqRateMetric.
  EXPECT_EQ(lv1::QueryLogRequest::descriptor()->FindFieldByName("page_size")->json_name(), "pageSize");
  EXPECT_EQ(sv1::GetServiceDetailResponse::descriptor()->FindFieldByName("reqRate_metric")->json_name(), "reqRateMetric");
  EXPECT_EQ(sv1::GetServiceDetailResponse::descriptor()->FindFieldByName("p95_metrics")->json_name(), "p95Metrics");

  // The names that validator texts use.
  using oskel::validation::FieldCodeName;
  using oskel::validation::MessageCodeName;
  // An underscore before a lower-case letter is dropped and the letter raised, so
  // timeInterval_timeRange becomes TimeIntervalTimeRange. Before a capital it stays, which is why
  // Node_Metadata and Node_Position below keep theirs.
  EXPECT_EQ(MessageCodeName(av1::timeInterval_timeRange::descriptor()), "TimeIntervalTimeRange");
  EXPECT_EQ(MessageCodeName(av1::timeInterval::descriptor()), "TimeInterval");
  EXPECT_EQ(MessageCodeName(av1::match::descriptor()), "Match");
  EXPECT_EQ(MessageCodeName(gv1::Node_Metadata::descriptor()), "Node_Metadata");
  EXPECT_EQ(MessageCodeName(gv1::Node_Position::descriptor()), "Node_Position");
  // One field and the name expected for it in validator texts. The field is looked up by its
  // schema name, so a renamed field has to be changed here too.
  struct Row {
    const pb::Descriptor* message;
    std::string field;
    std::string code;
  };
  // Each part starts with a capital and the rest is left alone: groupByOperation becomes
  // GroupByOperation and tls_config becomes TlsConfig, with no special treatment for
  // abbreviations. The name of the message, HTTPConfig, keeps its capitals for the same reason.
  for (const auto& row : std::vector<Row>{
           {sv1::GetServiceDetailResponse::descriptor(), "p95_metrics", "P95Metrics"},
           {sv1::GetServiceDetailResponse::descriptor(), "reqRate_metric", "ReqRateMetric"},
           {sv1::GetServiceDetailResponse::descriptor(), "totalCalls_metrics", "TotalCallsMetrics"},
           {sv1::MetricsQueryBaseRequest::descriptor(), "groupByOperation", "GroupByOperation"},
           {gv1::BaseMetricsQuery::descriptor(), "spanKinds", "SpanKinds"},
           {lv1::DownloadLogRequest::descriptor(), "queryLogConext", "QueryLogConext"},
           {av1::HTTPConfig::descriptor(), "tls_config", "TlsConfig"},
       })
    EXPECT_EQ(FieldCodeName(row.message->FindFieldByName(row.field)), row.code) << row.field;
}

// A description pairs a path with the compressed schema of the whole file. The first half checks
// the paths and the second compares addresses, so equal contents in two separate copies would not
// be enough.
TEST(LumarchCensus, IndexPathsShareTheFilesCompressedDescriptor) {
  using oskel::proto::Describe;
  using oskel::proto::DescribeEnum;
  EXPECT_EQ(Describe<sv1::MetricsGroup>().path, std::vector<int>{3});
  EXPECT_EQ(Describe<sv1::GetServicesResponse>().path, std::vector<int>{8});
  EXPECT_EQ(Describe<gv1::Node_Position>().path, (std::vector<int>{1, 1}));
  EXPECT_EQ(Describe<gv1::NodeMetricResponse>().path, std::vector<int>{8});
  EXPECT_EQ(Describe<av1::timeInterval_timeRange>().path, (std::vector<int>{9, 0}));
  EXPECT_EQ(Describe<fv1::FeatureGatesResp>().path, std::vector<int>{2});
  EXPECT_EQ(DescribeEnum(gv1::FilterDataType_descriptor()).path, std::vector<int>{6});
  // A nested message and an enum of one file must refer to the same object, so messages and enums
  // can't each keep their own copy.
  EXPECT_EQ(&Describe<gv1::Node_Position>().compressed, &DescribeEnum(gv1::FilterDataType_descriptor()).compressed);
  EXPECT_EQ(&Describe<av1::Receiver>().compressed, &Describe<av1::TemplateBody>().compressed);
  // Both types belong to the same package but to different files. Sharing goes by file, not by
  // package.
  EXPECT_NE(&Describe<av1::Receiver>().compressed, &Describe<av1::Silence>().compressed);
  // The span kinds have a file of their own.
  EXPECT_NE(&DescribeEnum(sv1::SpanKind_descriptor()).compressed, &Describe<sv1::MetricsGroup>().compressed);
}

// Contrasts plain fields, where zero and unset look the same on the wire, with oneof members,
// where the choice itself is recorded. Code that needs to know whether a value was given can do so
// for the second kind alone.
TEST(LumarchWire, ZeroValuesAndOneofMembers) {
  // node data, service name, EQ: all zero, nothing on the wire.
  gv1::OperatorClause clause;
  // The three enums are set to their zero values, which in proto3 equals not setting them. The
  // clause is therefore written as no bytes at all, and reading no bytes gives the same clause
  // back.
  clause.set_data_type(gv1::NODE_DATA);
  clause.set_field(gv1::SERVICE_NAME);
  clause.set_operation(gv1::EQ);
  EXPECT_EQ(clause.SerializeAsString(), "");
  gv1::OperatorClause back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.operation(), gv1::EQ);
  // No member has been chosen, so a reader can tell a clause without a value from one whose value
  // is zero.
  EXPECT_EQ(back.value_case(), gv1::OperatorClause::VALUE_NOT_SET);

  // A member set to zero is still set and still encoded.
  clause.set_string_value("x");
  // Choosing the float drops the string, since a oneof holds one member at a time. The getter of
  // the dropped member then returns its default, an empty string, and not the old "x".
  clause.set_float_value(0);
  EXPECT_EQ(clause.string_value(), "");
  EXPECT_EQ(clause.value_case(), gv1::OperatorClause::kFloatValue);
  // The tag is 5 * 8 + 5 = 45, or 0x2d: field 5 with a fixed four-byte value, followed by the four
  // bytes of 0.0. The length 5 must be given, because a string built from the literal alone would
  // end at the first zero byte.
  EXPECT_EQ(clause.SerializeAsString(), std::string("\x2d\0\0\0\0", 5));

  sv1::MetricsQueryBaseRequest q;
  q.set_cluster("c");
  // Setting an empty name still selects cluster_name and clears cluster. The choice then goes on
  // the wire although the text is empty.
  q.set_cluster_name("");
  EXPECT_EQ(q.cluster(), "");
  EXPECT_EQ(q.cluster_param_case(), sv1::MetricsQueryBaseRequest::kClusterName);
  // The tag is 9 * 8 + 2 = 74, or 0x4a, for field 9 with a length, and the length is zero. The end
  // time and the other plain fields are unset and add nothing.
  EXPECT_EQ(q.SerializeAsString(), std::string("\x4a\x00", 2));

  lv1::QueryLogRequest r;
  r.mutable_resource()->add_podfilter("p");
  // Asking for the mutable system filter is enough to select it, even when nothing is set in it.
  // The resource filter and its pod entry are dropped, so a caller must not touch one filter after
  // filling another.
  r.mutable_system();
  EXPECT_FALSE(r.has_resource());
  // The tag is 11 * 8 + 2 = 90, or 0x5a, followed by length zero: an empty filter that is present.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x5a\x00", 2));

  // Aliases encode as their number; the first name is the one written.
  gv1::Graph g;
  // Both names stand for 3, so the two graphs give the same bytes. The text form then has just the
  // number to go by and writes the first declared name.
  g.set_layer(gv1::VM);
  gv1::Graph os;
  os.set_layer(gv1::OS_LINUX);
  EXPECT_EQ(g.SerializeAsString(), os.SerializeAsString());
  EXPECT_EQ(oskel::proto::TextForm(&g), "layer: OS_LINUX");
}

// Shows what happens when a message is read with a schema that lacks some of its numbers or enum
// names: the data is kept and not refused.
TEST(LumarchWire, UnknownNumbersAndSharedNumbers) {
  // Number 2 of a filter is not declared.
  gv1::Filter f;
  // Three pairs of tag and value. 0x10 is field 2 with 5, 0x18 is field 3 with 1, which is UNION,
  // and 0x20 is field 4 with 3. Field 2 must not stop the two after it from being read.
  ASSERT_TRUE(f.ParseFromString(std::string("\x10\x05\x18\x01\x20\x03", 6)));
  EXPECT_EQ(f.agg_type(), gv1::UNION);
  EXPECT_EQ(f.dependency_max_depth(), 3);
  // The undeclared field is stored beside the message and can be written out again, so passing a
  // filter through this program does not lose it.
  EXPECT_EQ(f.GetReflection()->GetUnknownFields(f).field_count(), 1);

  // A query read as a histogram query keeps the numbers they share.
  lv1::QueryLogRequest q;
  // The generated accessors are in lower case although the schema says startTime and endTime. The
  // fields set here are chosen so that some numbers exist in both queries and some in the first
  // one alone.
  q.set_starttime("1");
  q.set_endtime("2");
  q.set_page(3);
  q.set_page_size(20);
  q.add_sorts("timestamp");
  q.mutable_event()->add_clusterfilter("c1");
  lv1::QueryLogHistogramRequest h;
  ASSERT_TRUE(h.ParseFromString(q.SerializeAsString()));
  EXPECT_EQ(h.starttime(), "1");
  EXPECT_EQ(h.endtime(), "2");
  // The event filter has number 12 in both messages and the same type, so it arrives whole and is
  // selected in the oneof.
  ASSERT_TRUE(h.has_event());
  EXPECT_EQ(h.event().clusterfilter(0), "c1");
  // The page, the page size and the single sort key have the numbers 3, 4 and 5, which the
  // histogram query does not declare. Each occurrence counts as one unknown field, so a second
  // sort key would raise the count to 4.
  EXPECT_EQ(h.GetReflection()->GetUnknownFields(h).field_count(), 3);

  // An undefined span kind or file type survives a round trip.
  sv1::MetricsWithOperation m;
  // The declared span kinds end at 5. The number 9 is still stored in the field itself and not
  // among the unknown fields, so the getter returns 9 after the round trip.
  m.set_span_kind(static_cast<sv1::SpanKind>(9));
  sv1::MetricsWithOperation m2;
  ASSERT_TRUE(m2.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(m2.span_kind(), 9);
  lv1::DownloadLogRequest d;
  // TEXT is the zero value, so a request without a type reads as a request for text.
  EXPECT_EQ(d.type(), lv1::TEXT);
  d.set_type(static_cast<lv1::DownloadFileType>(7));
  lv1::DownloadLogRequest d2;
  ASSERT_TRUE(d2.ParseFromString(d.SerializeAsString()));
  EXPECT_EQ(d2.type(), 7);
  // With no name for 7, the text form writes the number, in line with what EnumText does.
  EXPECT_EQ(oskel::proto::TextForm(&d2), "type: 7");
}

// Uses the default options: keys in lower camel case, and plain fields at their zero value left
// out. The status is checked with a non-fatal expectation because a fatal one can't be used in a
// function that returns a value, so after a failure the caller still gets whatever was written.
std::string Json(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

// The exact JSON texts fix the keys that clients see. They also show how presence, 64-bit numbers
// and enums come out, where JSON differs from the wire form.
TEST(LumarchWire, JsonKeys) {
  lv1::DownloadLogRequest d;
  // Only the nested field is set. The request's type is TEXT, which is zero, so it does not appear
  // in the output. The timestamp is a string field, and its 19 digits come back unchanged.
  d.mutable_querylogconext()->set_nanotimestamp("1700000000000000000");
  const std::string json = Json(d);
  EXPECT_EQ(json, R"({"queryLogConext":{"nanotimestamp":"1700000000000000000"}})");
  lv1::DownloadLogRequest back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.querylogconext().nanotimestamp(), "1700000000000000000");

  lv1::QueryLogRequest q;
  q.set_page_size(10);
  q.set_starttime("s");
  // The selected but empty filter is written as {}, so the choice of filter survives in JSON too.
  // The keys follow the schema and not the order of the calls: startTime comes before pageSize
  // although it is set after it.
  q.mutable_resource();
  EXPECT_EQ(Json(q), R"({"startTime":"s","pageSize":10,"resource":{}})");

  lv1::LogHistogramResult h;
  // The count is a 64-bit integer, which JSON carries as a quoted string because many readers hold
  // numbers as doubles and would lose precision above 2^53. The 32-bit page size above is written
  // as a bare number.
  h.set_count(42);
  EXPECT_EQ(Json(h), R"({"count":"42"})");

  gv1::BaseMetricsQuery b;
  // The rate is 64 bits wide and so is quoted, while the span kind is written by name. The key
  // ratePer keeps the schema's inner capital, although the C++ setter is all lower case.
  b.set_rateper(60);
  b.add_spankinds(sv1::SPAN_KIND_SERVER);
  EXPECT_EQ(Json(b), R"({"ratePer":"60","spanKinds":["SPAN_KIND_SERVER"]})");
}

}  // namespace
