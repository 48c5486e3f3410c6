// Census of the observability schema files: paths, packages, imports,
// message and enum tables and JSON names, compared with tables written from
// their definitions (the services and their HTTP rules: services_test.cc).

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert/v1alpha1/alert.pb.h"
#include "test/support/census.h"
#include "lumarch/v1alpha1/lumarch.pb.h"
#include "metric/v1alpha1/metric.pb.h"
#include "metric/v1alpha1/type.pb.h"
#include "platform/proto/proto.h"
#include "type/v1alpha1/page.pb.h"

namespace {

namespace pb = google::protobuf;
using oskel::testing::AllMessages;
using oskel::testing::Fields;
using oskel::testing::LowerCamel;
using oskel::testing::Values;
using oskel::testing::Imports;

// Looks a file up by the path it was compiled under, which is the proto path and not the header
// path. Only files linked into this binary are in the generated pool; any other path gives null,
// so callers check before use. The pool owns the descriptor, so it must not be deleted.
const pb::FileDescriptor* File(const std::string& path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(path);
}

// The expected shape of one schema file. enums and services count top-level declarations, while
// messages counts at every depth and so differs from message_type_count().
struct FileRow {
  std::string path;
  std::string package;
  // Compared as a vector, so the order of the imports matters as well as their names.
  std::vector<std::string> imports;
  int enums;
  int messages;  // including nested types and map entries
  int services;
};

TEST(LumarchDescriptors, FilesRegisterUnderTheirPathsAndPackages) {
  // The messages column includes the entry type protobuf generates for each map field. For
  // metric.proto, 16 declared messages plus the maps in Sample, SampleStream and MatchLabel give
  // 19.
  const std::vector<FileRow> rows = {
      {"type/v1alpha1/page.proto", "lumarch.io.api.type.v1alpha1", {}, 0, 1, 0},
      {"alert/v1alpha1/type.proto", "lumarch.io.api.alert.v1alpha1", {}, 5, 0, 0},
      {"alert/v1alpha1/alert.proto",
       "lumarch.io.api.alert.v1alpha1",
       {"type/v1alpha1/page.proto", "validate/validate.proto", "alert/v1alpha1/notify.proto",
        "alert/v1alpha1/type.proto"},
       0,
       41,
       0},
      {"metric/v1alpha1/metric.proto", "lumarch.io.api.metric.v1alpha1", {"validate/validate.proto"}, 1, 19, 0},
      {"metric/v1alpha1/type.proto", "lumarch.io.api.metric.v1alpha1", {}, 1, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto* f = File(row.path);
    // Stops the whole test, because every check after it dereferences f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    // Proto3 governs presence and unknown enum values, and other tests here rely on both: unset
    // fields read as defaults, and out-of-range enum numbers are kept.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(Imports(f), row.imports);
    EXPECT_EQ(f->enum_type_count(), row.enums);
    EXPECT_EQ(AllMessages(f), row.messages);
    EXPECT_EQ(f->service_count(), row.services);
    // None of these files declares a top-level extension, so a new one has to be noticed here.
    EXPECT_EQ(f->extension_count(), 0);
  }
  // The notify file so far holds the receiver kinds that alert groups use.
  const auto* notify = File("alert/v1alpha1/notify.proto");
  ASSERT_NE(notify, nullptr);
  // An assert and not an expectation, because enum_type(0) is valid only when there is at least
  // one enum.
  ASSERT_EQ(notify->enum_type_count(), 1);
  EXPECT_EQ(notify->enum_type(0)->name(), "ReceiverType");
}

// One expected message, found by position and then identified by name.
struct MessageRow {
  std::string file;
  // Zero-based position among the file's top-level messages in declaration order. It is not a
  // field number, and nested types don't count. Inserting a message in the middle of a file shifts
  // the index of each one after it.
  int index;
  std::string name;
  // The layout as one line: number, name and type per field, joined by "; ". Repeated fields have
  // "repeated" before the type, maps read map<key,value>, and a oneof member ends in @ and the
  // oneof's name, as in "1 cluster string @cluster_param". A message without fields is "".
  std::string fields;
};

// Compares each row with the compiled descriptor. A failed assert returns from this function only:
// the remaining rows are skipped, but the calling test carries on with its next statement.
void CheckMessages(const std::vector<MessageRow>& rows, const std::string& package) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* f = File(row.file);
    ASSERT_NE(f, nullptr);
    // message_type() requires an index in range, so a row past the end must fail here before the
    // lookup.
    ASSERT_LT(row.index, f->message_type_count());
    const auto* d = f->message_type(row.index);
    EXPECT_EQ(d->name(), row.name);
    // This form holds only for top-level messages; a nested one would have its parent's name in
    // between. Sample in the metric package becomes lumarch.io.api.metric.v1alpha1.Sample.
    EXPECT_EQ(d->full_name(), package + "." + row.name);
    // Message and enum types appear under their short names, so "Pagination" in an alert row does
    // not say which package it comes from.
    EXPECT_EQ(Fields(d), row.fields);
  }
}

TEST(LumarchDescriptors, PaginationAndMetricMessages) {
  // This message belongs to another package than the metric ones below, which is why it has its
  // own call.
  CheckMessages({{"type/v1alpha1/page.proto", 0, "Pagination", "1 total int32; 2 page int32; 3 page_size int32; 4 pages int32"}},
                "lumarch.io.api.type.v1alpha1");
  const std::string m = "metric/v1alpha1/metric.proto";
  CheckMessages(
      {
          {m, 0, "Sample", "1 metric map<string,string>; 2 values samplePair"},
          {m, 1, "SampleStream", "1 metric map<string,string>; 2 values repeated samplePair"},
          {m, 2, "samplePair", "1 timestamp int64; 2 value string"},
          {m, 3, "PrometheusQueryRequest",
           "1 cluster string @cluster_param; 2 cluster_name string @cluster_param; 3 namespace string; 4 query string; "
           "5 time int64"},
          {m, 4, "PrometheusQueryRangeRequest",
           "1 cluster string @cluster_param; 2 cluster_name string @cluster_param; 3 namespace string; 4 query string; "
           "5 start int64; 6 end int64; 7 step double"},
          {m, 5, "PrometheusQueryResult", "1 vector repeated Sample"},
          {m, 6, "PrometheusQueryRangeResult", "1 matrix repeated SampleStream"},
          {m, 7, "BatchQueryRangeRequestParam", "1 start int64; 2 end int64; 3 step double"},
          {m, 8, "BatchQueryRequestParam", "1 time int64"},
          {m, 9, "MatchLabel",
           "1 cluster string @cluster_param; 2 cluster_name string @cluster_param; 3 namespace string; "
           "4 extra_label map<string,string>"},
          {m, 10, "BatchQueryRequest", "1 param BatchQueryRequestParam; 2 match_label MatchLabel; 3 query_list repeated string"},
          {m, 11, "BatchQueryResponse", "1 data repeated BatchQueryResult"},
          {m, 12, "BatchQueryResult", "1 data PrometheusQueryResult; 2 status requestStatus; 3 error_message string"},
          {m, 13, "BatchQueryRangeRequest",
           "1 param BatchQueryRangeRequestParam; 2 match_label MatchLabel; 3 query_list repeated string"},
          {m, 14, "BatchQueryRangeResponse", "1 data repeated BatchQueryRangeResult"},
          {m, 15, "BatchQueryRangeResult",
           "1 data PrometheusQueryRangeResult; 2 status requestStatus; 3 error_message string"},
      },
      "lumarch.io.api.metric.v1alpha1");
  // The rows cover indexes 0 to 15. A message appended at the end would leave all of them
  // matching, and only this count would reveal it.
  EXPECT_EQ(File(m)->message_type_count(), 16);
}

TEST(LumarchDescriptors, AlertMessages) {
  // A change to a field's number, name, type, label or oneof alters the row's text. Numbers and
  // types shape the wire format and names shape the JSON, so a mismatch here means that peers
  // would notice the change.
  const std::string a = "alert/v1alpha1/alert.proto";
  CheckMessages(
      {
          {a, 0, "ID", "1 id string"},
          {a, 1, "ListGroupsRequest",
           "1 builtin bool; 2 name string; 3 cluster_name string; 4 namespace string; 5 page int32; 6 page_size int32; "
           "7 sorts repeated string"},
          {a, 2, "ListGroupsResponse", "1 items repeated GroupSummary; 2 pagination Pagination"},
          {a, 3, "GroupSummary",
           "1 id string; 2 name string; 3 builtin bool; 4 cluster_name string; 5 namespace string; 6 target_type TargetType; "
           "7 targets repeated string; 8 group_rule_status repeated groupRuleStatus; 9 description string; "
           "10 create_at int64; 11 update_at int64"},
          {a, 4, "groupRuleStatus", "1 status RuleStatus; 2 count int32"},
          {a, 5, "CreateGroupRequest",
           "1 name string; 2 description string; 3 cluster_name string; 4 namespace string; 5 target_type TargetType; "
           "6 targets repeated string; 7 rules repeated CreateGroupRule; 8 notification_template string; "
           "9 receivers repeated groupReceiver; 10 notify_repeat_config repeated repeatConfig"},
          {a, 6, "repeatConfig", "1 severity Severity; 2 interval int32"},
          {a, 7, "groupReceiver", "1 type ReceiverType; 2 names repeated string"},
          {a, 8, "Group",
           "1 id string; 2 name string; 3 builtin bool; 4 cluster_name string; 5 namespace string; 6 target_type TargetType; "
           "7 targets repeated string; 8 description string; 9 notification_template string; "
           "10 receivers repeated groupReceiver; 11 notify_repeat_config repeated repeatConfig; 12 create_at int64; "
           "13 update_at int64"},
          {a, 9, "UpdateGroupRequest",
           "1 id string; 2 description string; 3 notification_template string; 4 receivers repeated groupReceiver; "
           "5 notify_repeat_config repeated repeatConfig"},
          {a, 10, "ListGroupRulesRequest",
           "1 id string; 2 name string; 3 severity Severity; 4 status RuleStatus; 5 page int32; 6 page_size int32; "
           "7 sorts repeated string"},
          {a, 11, "ListRulesResponse", "1 items repeated RuleSummary; 2 pagination Pagination"},
          {a, 12, "RuleSummary",
           "1 id string; 2 name string; 3 group_id string; 4 group_name string; 5 severity Severity; 6 source RuleSource; "
           "7 expr string; 8 threshold_symbol string; 9 threshold_num float; 10 status RuleStatus; "
           "11 description string; 12 create_at int64"},
          {a, 13, "Rule",
           "1 id string; 2 name string; 3 group_id string; 4 group_name string; 5 expr string; 6 threshold_symbol string; "
           "7 threshold_num float; 8 duration string; 9 severity Severity; 10 source RuleSource; 11 status RuleStatus; "
           "12 promQL string; 13 labels map<string,string>; 14 annotations map<string,string>; 15 description string; "
           "16 create_at int64; 17 update_at int64"},
          {a, 14, "AddGroupRuleRequest", "1 id string; 2 rule CreateGroupRule"},
          {a, 15, "CreateGroupRule",
           "1 name string; 2 description string; 3 source RuleSource; 4 expr string; 5 threshold_symbol string; "
           "6 threshold_num float; 7 duration string; 8 severity Severity; 9 labels map<string,string>; "
           "10 annotations map<string,string>"},
          {a, 16, "UpdateRuleRequest",
           "1 id string; 2 name string; 3 description string; 4 expr string; 5 threshold_symbol string; "
           "6 threshold_num float; 7 duration string; 8 severity Severity; 9 labels map<string,string>; "
           "10 annotations map<string,string>"},
          {a, 17, "GroupRule", "1 id string; 2 name string"},
          {a, 18, "ListAlertsRequest",
           "1 resolved bool; 2 group_name string; 3 rule_name string; 4 cluster_name string; 5 namespace string; "
           "6 severity Severity; 7 target_type TargetType; 8 target string; 9 page int32; 10 page_size int32; "
           "11 sorts repeated string"},
          {a, 19, "ListAlertsResponse", "1 items repeated AlertSummary; 2 pagination Pagination"},
          {a, 20, "AlertSummary",
           "1 id int64; 2 group_name string; 3 group_id string; 4 rule_name string; 5 rule_id string; "
           "6 cluster_name string; 7 namespace string; 8 target_type TargetType; 9 target string; 10 severity Severity; "
           "11 value string; 12 notify_response string; 13 description string; 14 start_at int64; 15 update_at int64; "
           "16 last_sent int64"},
          {a, 21, "CountAlertRequest",
           "1 resolved bool; 2 cluster_name string; 3 namespace string; 4 target_type TargetType; 5 target string; "
           "6 severity Severity; 7 start int64; 8 end int64; 9 step int64; 10 group_by_type bool"},
          {a, 22, "CountAlertResponse", "1 data repeated CountAlert"},
          {a, 23, "CountAlert", "1 start int64; 2 end int64; 3 items repeated countInfo"},
          {a, 24, "countInfo", "1 target string; 2 sum map<string,int64>"},
          {a, 25, "AMHookRequest",
           "1 version string; 2 groupKey string; 3 status string; 4 receiver string; 5 groupLabels map<string,string>; "
           "6 commonLabels map<string,string>; 7 commonAnnotations map<string,string>; 8 externalURL string; "
           "9 alerts repeated AmAlert; 10 truncatedAlerts int64"},
          {a, 26, "AmAlert",
           "1 status string; 2 labels map<string,string>; 3 annotations map<string,string>; 4 startsAt string; "
           "5 endsAt string; 6 generatorURL string; 7 fingerprint string"},
          {a, 27, "AlertHistoryRetentionPeriod", "1 retention_time int32"},
          {a, 28, "CleanAlertHistoryResponse", "1 num int64"},
      },
      "lumarch.io.api.alert.v1alpha1");
  // Top-level messages only, for indexes 0 to 28. The 12 map fields in these messages account for
  // the difference from the 41 in the file table: two each in Rule, CreateGroupRule,
  // UpdateRuleRequest and AmAlert, three in AMHookRequest and one in countInfo.
  EXPECT_EQ(File(a)->message_type_count(), 29);
}

TEST(LumarchDescriptors, ServiceFileMessages) {
  const std::string l = "lumarch/v1alpha1/lumarch.proto";
  // Field numbers are taken from the schema, not from positions: GlobalConfig starts at 2, and its
  // first row entry says so.
  CheckMessages(
      {
          {l, 0, "empty", ""},
          {l, 1, "VersionInfo",
           "1 git_version string; 2 git_commit string; 3 build_date string; 4 go_version string; 5 compiler string; "
           "6 platform string"},
          {l, 2, "ClusterName", "1 cluster string"},
          {l, 3, "GlobalConfig",
           "2 vm_storage_retention_time string; 3 log_retention_time string; 4 trace_data_retention_time string; "
           "5 trace_apdex_threshold string"},
          {l, 4, "userinfo", "1 name string; 2 is_admin bool; 3 can_view bool; 4 resource_types repeated resourceType"},
          {l, 5, "helmInstallConfigRequest", "1 chart_name string; 2 version string; 3 extra map<string,string>"},
          {l, 6, "helmInstallConfigResponse", "1 values string"},
      },
      "lumarch.io.api.lumarch.v1alpha1");
  // This file has no row in the file table above, so its counts are checked here.
  const auto* f = File(l);
  EXPECT_EQ(f->message_type_count(), 7);
  // The seven declared messages plus the generated entry type of the one map field, extra in
  // helmInstallConfigRequest.
  EXPECT_EQ(AllMessages(f), 8);
  // Protobuf names a map's entry type after the field in camel case plus "Entry", so extra becomes
  // ExtraEntry, nested in the message that declares the map.
  EXPECT_EQ(f->message_type(5)->nested_type(0)->name(), "ExtraEntry");
  EXPECT_EQ(f->options().go_package(), "lumarch.io/api/lumarch/v1alpha1");
  // Must hold before enum_type(0) is read below.
  ASSERT_EQ(f->enum_type_count(), 1);
  // Unlike the enums in the table further down, the zero value here is a real name, overview, so
  // an unset resourceType field cannot be told apart from overview.
  EXPECT_EQ(Values(f->enum_type(0)),
            "overview=0 dashboard=1 resourceLumarch=2 scenarioLumarch=3 dataQuery=4 alertList=5 alertRules=6 "
            "notificationSettings=7 alertSilence=8 notificationTemplates=9 dataCollection=10 systemComponents=11 "
            "systemSettings=12");
}

TEST(LumarchDescriptors, Enums) {
  struct Row {
    std::string file;
    // Position among the file's top-level enums. Enums are numbered separately from messages, so
    // both sequences start at 0.
    int index;
    std::string name;
    // Values as NAME=number, separated by spaces. Spelling, case, number and order all take part
    // in the comparison.
    std::string values;
  };
  // The NodeMetric numbers run in blocks of a hundred with gaps between them, so a value's number
  // cannot be worked out from its position.
  const std::vector<Row> rows = {
      {"alert/v1alpha1/type.proto", 0, "RuleSource", "RULE_SOURCE_UNSPECIFIED=0 METRIC_TPL=1 PROMQL=2 LOG_TPL=3"},
      {"alert/v1alpha1/type.proto", 1, "TargetType",
       "TARGET_TYPE_UNSPECIFIED=0 GLOBAL=1 CLUSTER=2 NAMESPACE=3 NODE=4 DEPLOYMENT=5 STATEFULSET=6 DAEMONSET=7 POD=8"},
      {"alert/v1alpha1/type.proto", 2, "Severity", "SEVERITY_UNSPECIFIED=0 CRITICAL=1 WARNING=2 INFO=3"},
      {"alert/v1alpha1/type.proto", 3, "RuleStatus", "UNSPECIFIED=0 FIRING=1 ENABLED=2"},
      {"alert/v1alpha1/type.proto", 4, "AlertStatus", "ALERT_STATUS_UNSPECIFIED=0 ALERT_STATUS_FIRING=1 ALERT_STATUS_RESOLVED=2"},
      {"alert/v1alpha1/notify.proto", 0, "ReceiverType", "RECEIVER_TYPE_UNSPECIFIED=0 webhook=1 email=2 dingtalk=3 wecom=4"},
      {"metric/v1alpha1/metric.proto", 0, "requestStatus", "STATUS_UNSPECIFIED=0 SUCCESS=1 FAIL=2"},
      {"metric/v1alpha1/type.proto", 0, "NodeMetric",
       "NODE_METRIC_UNSPECIFIED=0 node_cpu_utilization=101 node_cpu_total=102 node_cpu_usage=103 "
       "node_memory_utilization=201 node_memory_total=202 node_memory_available=203 node_memory_usage=204 "
       "node_net_utilization=301 node_net_bytes_transmitted=302 node_net_bytes_received=303 node_disk_read_iops=401 "
       "node_disk_write_iops=402 node_disk_read_throughput=403 node_disk_write_throughput=404 "
       "node_disk_size_capacity=405 node_disk_size_available=406 node_disk_size_usage=407 "
       "node_disk_size_utilization=408 node_disk_inode_total=409 node_disk_inode_usage=410 "
       "node_disk_inode_utilization=411 node_pod_count=501 node_pod_quota=502 node_pod_utilization=503 "
       "node_pod_running_count=504 node_pod_succeeded_count=505 node_pod_abnormal_count=506 node_load1=601 "
       "node_load5=602 node_load15=603"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* f = File(row.file);
    ASSERT_NE(f, nullptr);
    // enum_type() needs a valid index, so a file with too few enums stops the test here.
    ASSERT_LT(row.index, f->enum_type_count());
    EXPECT_EQ(f->enum_type(row.index)->name(), row.name);
    EXPECT_EQ(Values(f->enum_type(row.index)), row.values);
  }
  namespace av1 = lumarch::io::api::alert::v1alpha1;
  namespace mv1 = lumarch::io::api::metric::v1alpha1;
  // The generated _Name functions return the declared spelling without adding the enum's name.
  EXPECT_EQ(av1::TargetType_Name(av1::POD), "POD");
  // Enum value names are scoped beside their enum, not inside it, so only one enum in the package
  // can own the bare UNSPECIFIED; the other alert enums prefix their zero value.
  EXPECT_EQ(av1::RuleStatus_Name(av1::UNSPECIFIED), "UNSPECIFIED");
  // 104 lies in the gap between node_cpu_usage=103 and node_memory_utilization=201, so the lookup
  // finds nothing.
  EXPECT_EQ(mv1::NodeMetric_descriptor()->FindValueByNumber(104), nullptr);
  // Name lookup is case-sensitive: node_load15 exists as 603, but its upper-case spelling does
  // not.
  EXPECT_EQ(mv1::NodeMetric_descriptor()->FindValueByName("NODE_LOAD15"), nullptr);
}

TEST(LumarchDescriptors, JsonNamesFollowTheFieldNames) {
  // Only files with messages are listed; the others have no fields to check.
  for (const char* path : {"type/v1alpha1/page.proto", "alert/v1alpha1/alert.proto", "metric/v1alpha1/metric.proto",
                           "lumarch/v1alpha1/lumarch.proto"}) {
    const auto* f = File(path);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      const auto* d = f->message_type(i);
      // Covers the fields of top-level messages, leaving out those of generated map entries. An
      // explicit json_name in the schema that departs from the usual form would fail here, and the
      // streamed full name says which field it was.
      for (int j = 0; j < d->field_count(); ++j)
        EXPECT_EQ(d->field(j)->json_name(), LowerCamel(d->field(j)->name())) << d->field(j)->full_name();
    }
  }
  namespace av1 = lumarch::io::api::alert::v1alpha1;
  // Capitals already in a field name survive the conversion, since only an underscore changes the
  // letter after it. These literal checks also hold the result in place independently of the
  // LowerCamel helper used in the loop.
  EXPECT_EQ(av1::Rule::descriptor()->FindFieldByName("promQL")->json_name(), "promQL");
  EXPECT_EQ(av1::AMHookRequest::descriptor()->FindFieldByName("externalURL")->json_name(), "externalURL");
  EXPECT_EQ(av1::ListAlertsRequest::descriptor()->FindFieldByName("page_size")->json_name(), "pageSize");
}

TEST(LumarchDescriptors, OneofMembersReplaceEachOther) {
  namespace mv1 = lumarch::io::api::metric::v1alpha1;
  mv1::PrometheusQueryRequest r;
  r.set_cluster_name("a");
  // Setting one member of a oneof clears the other, so "a" is gone after this line. Callers must
  // set just the one they mean, as the last setter wins.
  r.set_cluster("b");
  // Reading the inactive member is allowed and yields the default "", which alone would not show
  // whether the field had been set; the case value below does.
  EXPECT_EQ(r.cluster_name(), "");
  EXPECT_EQ(r.cluster(), "b");
  EXPECT_EQ(r.cluster_param_case(), mv1::PrometheusQueryRequest::kCluster);
}

TEST(LumarchDescriptors, IndexPathsAndCompressedDescriptors) {
  namespace av1 = lumarch::io::api::alert::v1alpha1;
  namespace lv1 = lumarch::io::api::lumarch::v1alpha1;
  namespace tv1 = lumarch::io::api::type::v1alpha1;
  using oskel::proto::DescribeEnum;
  // For a top-level type the path has a single element, its position in the file. These are the
  // same indexes as in the message tables: 0 for Pagination, 24 for countInfo and 6 for
  // helmInstallConfigResponse.
  EXPECT_EQ(oskel::proto::Describe<tv1::Pagination>().path, std::vector<int>{0});
  EXPECT_EQ(oskel::proto::Describe<av1::countInfo>().path, std::vector<int>{24});
  EXPECT_EQ(oskel::proto::Describe<lv1::helmInstallConfigResponse>().path, std::vector<int>{6});
  // Enum paths use the enum sequence of the file, so Severity is 2 and AlertStatus 4, as in the
  // enum table.
  EXPECT_EQ(DescribeEnum(av1::Severity_descriptor()).path, std::vector<int>{2});
  EXPECT_EQ(DescribeEnum(av1::AlertStatus_descriptor()).path, std::vector<int>{4});
  EXPECT_EQ(DescribeEnum(lv1::resourceType_descriptor()).path, std::vector<int>{0});
  // Two types of one file share the same compressed bytes.
  EXPECT_EQ(&DescribeEnum(av1::Severity_descriptor()).compressed, &DescribeEnum(av1::AlertStatus_descriptor()).compressed);
  // Severity defines 0 to 3, so 7 has no name and the text falls back to the decimal number.
  // Proto3 enums are open, so a message from a newer peer can carry such a value.
  EXPECT_EQ(oskel::proto::EnumText(av1::Severity(7)), "7");
  // The fallback keeps the sign, so enum numbers are treated as signed.
  EXPECT_EQ(oskel::proto::EnumText(av1::Severity(-1)), "-1");
  EXPECT_EQ(oskel::proto::EnumText(av1::WARNING), "WARNING");
}

}  // namespace
