// Census of the observed-resource and trace schema files: paths, packages,
// imports, options, type tables, fields in declaration order, enums, JSON and
// generated names, index paths, serialized sizes, and the wire forms that
// oneofs, gaps and the other generator's options give.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/options.pb.h"
#include "test/support/census.h"
#include "platform/proto/proto.h"
#include "platform/validate/names.h"
#include "resource/v1alpha1/cluster.pb.h"
#include "resource/v1alpha1/job.pb.h"
#include "resource/v1alpha1/node.pb.h"
#include "resource/v1alpha1/pod.pb.h"
#include "resource/v1alpha1/service.pb.h"
#include "resource/v1alpha1/type.pb.h"
#include "resource/v1alpha1/workload.pb.h"
#include "tracing/v1alpha1/model.pb.h"
#include "tracing/v1alpha1/query.pb.h"
#include "tracing/v1alpha1/tracing.pb.h"

namespace {

namespace pb = google::protobuf;
namespace rv1 = lumarch::io::api::resource::v1alpha1;
namespace tv1 = lumarch::io::api::tracing::v1alpha1;
using oskel::testing::AllMessages;
using oskel::testing::Fields;
using oskel::testing::LowerCamel;
using oskel::testing::Values;
using oskel::testing::Imports;
using oskel::testing::MessageAt;
using oskel::testing::SerializedSize;

// Returns null when no linked generated file is registered under the path, so the table-driven
// tests assert on the result before using it.
const pb::FileDescriptor* File(const std::string& path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(path);
}

const std::string kPage = "type/v1alpha1/page.proto";
const std::string kType = "resource/v1alpha1/type.proto";
const std::string kValidate = "validate/validate.proto";
const std::string kOptions = "codegen/options.proto";

// Compares each schema file with one table row, then adds up the resource package as a whole.
TEST(ResourceCensus, FilesPackagesImportsOptionsAndSizes) {
  struct Row {
    std::string path;
    std::string package;
    // Compared as a vector, so the order of the import statements counts as well as their content.
    std::vector<std::string> imports;
    std::string go_package;
    int enums;     // nested ones included
    int messages;  // nested types and map entries included
    size_t size;   // serialized, 0: not stated
  };
  const std::string R = "lumarch.io.api.resource.v1alpha1";
  const std::string T = "lumarch.io.api.tracing.v1alpha1";
  // The resource files share this value except cluster.proto, whose row spells out its own string
  // without the ";v1alpha1" ending.
  const std::string rgo = "lumarch.io/api/resource/v1alpha1;v1alpha1";
  const std::string tgo = "lumarch.io/api/tracing/v1alpha1";
  const std::vector<Row> rows = {
      {"resource/v1alpha1/cluster.proto",
       R,
       {kPage, kType, "resource/v1alpha1/pod.proto", "resource/v1alpha1/workload.proto", kValidate},
       "lumarch.io/api/resource/v1alpha1",
       5,
       17,
       4574},
      {"resource/v1alpha1/job.proto", R, {kPage, kType, kValidate}, rgo, 2, 10, 2602},
      {"resource/v1alpha1/node.proto", R, {kPage, kType, kValidate}, rgo, 1, 8, 0},
      {"resource/v1alpha1/pod.proto", R, {kPage, kType, kValidate}, rgo, 3, 11, 2509},
      {"resource/v1alpha1/service.proto", R, {kPage, kValidate}, rgo, 2, 6, 0},
      {kType, R, {}, rgo, 1, 2, 480},
      {"resource/v1alpha1/workload.proto", R, {kPage, kType, kValidate}, rgo, 2, 6, 0},
      // The options file's path is ours; with the other generator's own
      // path, one character shorter, the model file is the stated 2463 bytes.
      {"tracing/v1alpha1/model.proto", T, {kOptions, "google/protobuf/timestamp.proto"}, tgo, 3, 9, 2464},
      {"tracing/v1alpha1/query.proto", T, {"tracing/v1alpha1/model.proto", kOptions}, tgo, 0, 5, 0},
      {"tracing/v1alpha1/tracing.proto", T, {"span_metric/v1alpha1/otelspankind.proto"}, tgo, 0, 6, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto* f = File(row.path);
    // A missing file ends the whole test here, so the later loop can use the resource paths
    // without checking them again.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(Imports(f), row.imports);
    EXPECT_EQ(f->options().go_package(), row.go_package);
    // Counts file-level enums plus those directly inside top-level messages. For service.proto
    // that is ServiceType and WorkloadSum.Kind, giving 2.
    int enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) enums += f->message_type(i)->enum_type_count();
    EXPECT_EQ(enums, row.enums);
    // Nested and map entry types count too: query.proto declares four top-level messages, and the
    // entry type of its tags map makes five.
    EXPECT_EQ(AllMessages(f), row.messages);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    if (row.size) {
      // The size covers each name, number, option and import in the descriptor, so it catches
      // small changes that the other columns do not show.
      EXPECT_EQ(SerializedSize(f), row.size);
    }
  }
  // The resource package: 16 enums, 60 message entries.
  int enums = 0, messages = 0;
  // In this order the enums are 5 + 2 + 1 + 3 + 2 + 1 + 2 = 16 and the messages 17 + 10 + 8 + 11 +
  // 6 + 2 + 6 = 60. A file added to the package has to be added to this list for the totals to
  // include it.
  for (const char* p : {"cluster", "job", "node", "pod", "service", "type", "workload"}) {
    const auto* f = File(std::string("resource/v1alpha1/") + p + ".proto");
    enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) enums += f->message_type(i)->enum_type_count();
    messages += AllMessages(f);
  }
  EXPECT_EQ(enums, 16);
  EXPECT_EQ(messages, 60);
}

// One expected message: where it sits in its schema file, what it is called and how its fields
// read.
struct MessageRow {
  std::string file;
  // Declaration indexes from the file downwards, counted from 0. {5, 0} is the first message
  // nested in the sixth top-level one.
  std::vector<int> path;
  std::string name;
  // The fields in declaration order, joined by "; ", each as number, name and type. Lists add
  // "repeated" before the type, and a oneof member ends in "@" and the oneof's name.
  std::string fields;
};

// Finds each message by its position, not its name, so inserting or moving a message in a schema
// file shifts the rows after it and fails them. The assertions return from this helper only: the
// remaining rows are skipped, but the calling test carries on.
void CheckMessages(const std::vector<MessageRow>& rows) {
  for (const auto& row : rows) {
    // All tables run through the same lines below, so the trace is what tells which message a
    // failure belongs to.
    SCOPED_TRACE(row.name);
    const auto* f = File(row.file);
    ASSERT_NE(f, nullptr);
    const auto* d = MessageAt(f, row.path);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name(), row.name);
    // Comparing one string lets a single check catch a renamed, renumbered, retyped or reordered
    // field and show both versions in full.
    EXPECT_EQ(Fields(d), row.fields);
    // The reverse direction: IndexPath must lead from the descriptor back to the path that
    // MessageAt followed to reach it.
    EXPECT_EQ(oskel::proto::IndexPath(d), row.path);
  }
}

// The rows cover each message index of the three files, 0 to 1, 0 to 16 and 0 to 7, in line with
// the counts 2, 17 and 8 of the first test. A type from another file, such as Pagination or Pod,
// appears by its bare name. Lower-case type names such as usage are written as the schema declares
// them.
TEST(ResourceCensus, CountsClustersAndNodes) {
  const std::string t = kType, c = "resource/v1alpha1/cluster.proto", n = "resource/v1alpha1/node.proto";
  CheckMessages({
      {t, {0}, "ResourceNumSummary", "1 total_num int32; 2 ready_num int32"},
      {t, {1}, "Condition",
       "1 lastTransitionTime string; 2 lastUpdateTime string; 3 message string; 4 reason string; 5 status string; "
       "6 type string"},
      {c, {0}, "ListClustersResponse", "1 items repeated Cluster"},
      {c, {1}, "Cluster", "1 name string; 2 kube_system_id string; 3 phase ClusterPhase; 4 role Role"},
      {c, {2}, "ListClusterRequest", "1 show_all_cluster bool"},
      {c, {3}, "ListClusterSummaryRequest",
       "1 name string; 2 version string; 3 phase ClusterPhase; 4 show_all_cluster bool; 5 page int32; 6 page_size int32"},
      {c, {4}, "ListClusterSummaryResponse", "1 items repeated ClusterSummary; 2 pagination Pagination"},
      {c, {5}, "GetClusterRequest", "1 name string"},
      {c, {6}, "ClusterSummary",
       "1 name string; 2 kube_system_id string; 3 phase ClusterPhase; 4 node_num_summary ResourceNumSummary; "
       "5 lumarch_agent_status lumarchAgentState"},
      {c, {7}, "ClusterDetail",
       "1 name string; 2 kube_system_id string; 3 phase ClusterPhase; 4 provider ClusterProvider; "
       "5 kubernetes_version string; 6 creation_timestamp int64; 7 node_num_summary ResourceNumSummary; "
       "8 deployment_num_summary ResourceNumSummary; 9 statefulset_num_summary ResourceNumSummary; "
       "10 daemonset_num_summary ResourceNumSummary; 11 pod_num_summary ResourceNumSummary; "
       "12 lumarch_agent_status lumarchAgentState"},
      {c, {8}, "lumarchAgentState", "1 status LumarchAgentStatus; 2 version string; 3 create_time int64"},
      {c, {9}, "ListNamespacesRequest", "1 cluster string"},
      {c, {10}, "ListNamespacesResponse", "1 namespaces repeated Namespace"},
      {c, {11}, "Namespace", "1 name string; 2 role Role"},
      {c, {12}, "GetAgentSummaryRequest", "1 cluster string"},
      {c, {13}, "AgentSummary", "1 lumarch_agent_state lumarchAgentState; 2 agent_module_status agentModuleStatus"},
      {c, {14}, "agentModuleStatus", "1 pods repeated Pod"},
      {c, {15}, "ServerComponentSummary", "1 summary repeated serverComponent"},
      {c, {16}, "serverComponent",
       "1 name serverComponentName; 2 workloadName string; 3 workloadNamespace string; 4 workload_kind WorkloadKind; "
       "5 phase WorkloadPhase; 6 availability bool; 7 message string; 8 version string; "
       "9 pod_num_summary ResourceNumSummary; 10 creation_timestamp int64"},
      {n, {0}, "ListNodesRequest", "1 cluster string; 2 phase NodePhase; 3 name string; 4 page int32; 5 page_size int32"},
      {n, {1}, "ListNodesResponse", "1 items repeated NodeSummary; 2 pagination Pagination"},
      {n, {2}, "NodeSummary", "1 name string; 2 phase NodePhase; 3 pod_num_summary ResourceNumSummary"},
      {n, {3}, "GetNodeRequest", "1 cluster string; 2 name string"},
      {n, {4}, "Node",
       "1 name string; 2 cluster string; 3 operating_system string; 4 address string; 5 creation_timestamp int64; "
       "6 node_status NodeStatus; 7 pod_summary ResourceNumSummary; 8 usage usage"},
      {n, {5}, "NodeStatus", "1 phase NodePhase; 2 conditions repeated NodeCondition"},
      {n, {6}, "NodeCondition", "1 type string; 2 status ConditionStatus; 3 reason string; 4 message string"},
      {n, {7}, "usage",
       "1 cpu_capacity int64; 2 cpu_allocated double; 3 cpu_usage double; 4 memory_capacity int64; "
       "5 memory_allocated double; 6 memory_usage double; 7 storage_capacity int64; 8 storage_allocated int64; "
       "9 storage_usage double"},
  });
}

// Numbers are not continuous everywhere: Workload and ListJobsRequest both go from 3 to 5. The
// rows keep these gaps, because reusing or closing a number changes what already encoded bytes
// mean.
TEST(ResourceCensus, WorkloadsJobsPodsAndServices) {
  const std::string w = "resource/v1alpha1/workload.proto", j = "resource/v1alpha1/job.proto",
                    p = "resource/v1alpha1/pod.proto", s = "resource/v1alpha1/service.proto";
  // The get requests for workloads, jobs, pods and services have identical fields, so they share
  // this text. A field added to one of them needs its own string.
  const std::string get3 = "1 cluster string; 2 namespace string; 3 name string";
  CheckMessages({
      {w, {0}, "ListWorkloadsRequest",
       "1 cluster string; 2 namespace string; 3 name string; 4 phase WorkloadPhase; 5 page int32; 6 page_size int32"},
      {w, {1}, "ListWorkloadsResponse", "1 items repeated workloadSummary; 2 pagination Pagination"},
      {w, {2}, "workloadSummary", "1 name string; 2 namespace string; 3 phase WorkloadPhase; 4 pod_num_summary ResourceNumSummary"},
      {w, {3}, "Workload",
       "1 name string; 2 cluster string; 3 namespace string; 5 phase WorkloadPhase; 6 create_timestamp int64; "
       "7 pod_num_summary ResourceNumSummary; 8 conditions repeated Condition"},
      {w, {4}, "GetWorkloadRequest", get3},
      {w, {5}, "workloadUsage",
       "1 cpu_request int64; 2 cpu_limit int64; 3 cpu_usage int64; 4 memory_request int64; 5 memory_limit int64; "
       "6 memory_usage int64; 7 network_usage int64"},
      {j, {0}, "ListJobsRequest",
       "1 cluster string; 2 namespace string; 3 phase JobState; 5 name string; 6 page int32; 7 page_size int32"},
      {j, {1}, "ListCronJobsResponse", "1 items repeated CronJobSummary; 2 pagination Pagination"},
      {j, {2}, "CronJobSummary", "1 name string; 2 namespace string; 3 phase CronJobPhase; 4 job_num_summary ResourceNumSummary"},
      {j, {3}, "CronJob",
       "1 name string; 2 cluster string; 3 namespace string; 4 phase CronJobPhase; 5 create_timestamp int64; "
       "6 job_num_summary ResourceNumSummary; 7 conditions repeated Condition"},
      {j, {4}, "CronJobSpec", "1 schedule string"},
      {j, {5}, "GetJobRequest", get3},
      {j, {6}, "ListJobsResponse", "1 items repeated JobSummary; 2 pagination Pagination"},
      {j, {7}, "JobSummary", "1 name string; 2 namespace string; 3 status JobStatus; 4 job_pod_num_summary ResourceNumSummary"},
      {j, {8}, "JobStatus", "1 active int32; 2 succeed int32; 3 failed int32; 4 phase JobState"},
      {j, {9}, "Job",
       "1 name string; 2 cluster string; 3 namespace string; 4 status JobStatus; 5 create_timestamp int64; "
       "6 job_pod_num_summary ResourceNumSummary; 7 conditions repeated Condition"},
      {p, {0}, "ListPodsRequest",
       "1 cluster string; 2 namespace string; 3 phase PodPhase; 4 name string; 5 page int32; 6 page_size int32"},
      {p, {1}, "ListPodsResponse", "1 items repeated PodSummary; 2 pagination Pagination"},
      {p, {2}, "PodSummary",
       "1 name string; 2 namespace string; 3 phase PodPhase; 4 container_num_summary ResourceNumSummary; 5 pod_ip string"},
      {p, {3}, "GetPodRequest", get3},
      {p, {4}, "PodJVMRequest",
       "1 cluster_name string; 2 namespace string; 3 name string; 4 start int64; 5 end int64; 6 step double"},
      {p, {5}, "Pod",
       "1 name string; 2 cluster string; 3 namespace string; 4 phase PodPhase; 5 create_timestamp int64; "
       "6 container_num_summary ResourceNumSummary; 7 pod_ip string; 8 host_ip string; 9 conditions repeated Condition"},
      {p, {6}, "PodJVMInfo", "1 type JVMType; 2 urls JVMUrls"},
      {p, {7}, "JVMUrls", "1 en string; 2 zh string"},
      {p, {8}, "ListContainersRequest", "1 cluster string; 2 namespace string; 3 name string; 4 page int32; 5 page_size int32"},
      {p, {9}, "ListContainersResponse", "1 items repeated ContainerSummary; 2 pagination Pagination"},
      {p, {10}, "ContainerSummary", "1 name string; 2 phase ContainerPhase"},
      {s, {0}, "ListServicesRequest", "1 cluster string; 2 namespace string; 3 name string; 4 page int32; 5 page_size int32"},
      {s, {1}, "ListServicesResponse", "1 items repeated serviceSummary; 2 pagination Pagination"},
      {s, {2}, "serviceSummary", "1 name string; 2 namespace string; 3 tracing_enabled bool"},
      {s, {3}, "Service",
       "1 name string; 2 cluster string; 3 namespace string; 4 create_timestamp int64; 5 service_type ServiceType; "
       "6 cluster_ip string; 7 workload_data repeated WorkloadSum"},
      {s, {4}, "WorkloadSum", "1 workload_kind Kind; 2 name string"},
      {s, {5}, "GetServiceRequest", get3},
  });
}

// Two rows have a two-part path. ProcessMapping is declared inside Trace, while TagsEntry is the
// entry type that the schema compiler generates for the map field tags, with the key as field 1
// and the value as field 2. The members of the oneof cluster_param carry its name after "@".
TEST(ResourceCensus, TraceModelAndQueries) {
  const std::string m = "tracing/v1alpha1/model.proto", q = "tracing/v1alpha1/query.proto",
                    t = "tracing/v1alpha1/tracing.proto";
  CheckMessages({
      {m, {0}, "KeyValue",
       "1 key string; 2 v_type ValueType; 3 v_str string; 4 v_bool bool; 5 v_int64 int64; 6 v_float64 double; "
       "7 v_binary bytes"},
      {m, {1}, "Log", "1 time string; 2 fields repeated KeyValue; 3 timestamp Timestamp"},
      {m, {2}, "SpanRef", "1 trace_id string; 2 span_id string; 3 ref_type SpanRefType"},
      {m, {3}, "Process", "1 service_name string; 2 tags repeated KeyValue"},
      {m, {4}, "Span",
       "1 trace_id string; 2 span_id string; 3 operation_name string; 4 references repeated SpanRef; 5 flags uint32; "
       "6 start_time Timestamp; 7 duration string; 8 tags repeated KeyValue; 9 logs repeated Log; 10 process Process; "
       "11 process_id string; 12 warnings repeated string"},
      {m, {5}, "Trace",
       "1 operation_name string; 2 process_map repeated ProcessMapping; 3 warnings repeated string; 4 trace_id string; "
       "5 status TraceStatus; 6 span_count uint32; 7 start_time Timestamp; 8 duration string"},
      {m, {5, 0}, "ProcessMapping", "1 process_id string; 2 process Process"},
      {m, {6}, "Batch", "1 spans repeated Span; 2 process Process"},
      {m, {7}, "DependencyLink", "1 parent string; 2 child string; 3 call_count uint64; 4 source string"},
      {q, {0}, "TracesResponseChunk", "1 traces repeated Trace"},
      {q, {1}, "SpansResponseChunk", "1 spans repeated Span"},
      {q, {2}, "TraceQueryParameters",
       "1 service_name string; 2 operation_name string; 3 tags map<string,string>; 4 start string; 5 end string; "
       "6 duration_min string; 7 duration_max string; 8 limit int32; 9 cluster string @cluster_param; "
       "10 cluster_name string @cluster_param; 11 namespace string"},
      {q, {2, 0}, "TagsEntry", "1 key string; 2 value string"},
      {q, {3}, "FindTracesRequest", "1 query TraceQueryParameters"},
      {t, {0}, "QueryBaseRequest",
       "1 cluster string @cluster_param; 2 cluster_name string @cluster_param; 3 namespace string; 4 serviceName string; "
       "5 spanKind repeated SpanKind; 6 start string; 7 end string"},
      {t, {1}, "BatchQueryBaseRequest", "1 cluster string; 2 namespace string; 3 serviceName repeated string"},
      {t, {2}, "OperationsQueryResponse", "1 operations repeated string"},
      {t, {3}, "TraceRequestById",
       "1 trace_id string; 2 cluster string @cluster_param; 3 cluster_name string @cluster_param; 4 namespace string"},
      {t, {4}, "ListServiceNamesRequest",
       "1 cluster_name string; 2 namespace string; 3 service_name string; 4 spanKind repeated SpanKind; 5 start string; "
       "6 end string"},
      {t, {5}, "GetServiceNamesResponse", "1 services repeated string"},
  });
  const auto* pool = pb::DescriptorPool::generated_pool();
  // In the schema a nested type is joined to its parent by a dot. The underscore form is only the
  // C++ class name, so looking it up in the pool must find nothing.
  EXPECT_NE(pool->FindMessageTypeByName("lumarch.io.api.tracing.v1alpha1.Trace.ProcessMapping"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("lumarch.io.api.tracing.v1alpha1.Trace.TraceStatus"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("lumarch.io.api.tracing.v1alpha1.Trace_ProcessMapping"), nullptr);
  EXPECT_EQ(pool->FindEnumTypeByName("lumarch.io.api.tracing.v1alpha1.Trace_TraceStatus"), nullptr);
  // Lookups are case-sensitive, so the lower-case schema name is found and the capitalised
  // spelling is not.
  EXPECT_NE(pool->FindMessageTypeByName("lumarch.io.api.resource.v1alpha1.serviceSummary"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("lumarch.io.api.resource.v1alpha1.ServiceSummary"), nullptr);
}

// Checks each enum's name, position and values, then how the lookup tables and the text form treat
// numbers and names that are not declared.
TEST(ResourceCensus, Enums) {
  struct Row {
    // Taken from the generated accessor, so the table also depends on each enum existing as a C++
    // type.
    const pb::EnumDescriptor* e;
    std::string name;
    // Each schema file counts its enums from 0, so {0} occurs once per file. {4, 0} is the first
    // enum inside the fifth message.
    std::vector<int> path;
    // The values in declaration order as NAME=number, separated by spaces.
    std::string values;
  };
  // Equal value names do not mean equal numbers. DEPLOYMENT is 0 in WorkloadKind but 1 in
  // WorkloadSum.Kind, so a number cannot be cast from one to the other. The two can share names
  // because enum values are scoped to the message or package around their enum, and Kind is
  // nested.
  const std::vector<Row> rows = {
      {rv1::ConditionStatus_descriptor(), "ConditionStatus", {0}, "CONDITION_STATUS_UNSPECIFIED=0 True=1 False=2 Unknown=3"},
      {rv1::ClusterPhase_descriptor(), "ClusterPhase", {0},
       "CLUSTER_PHASE_UNSPECIFIED=0 UNKNOWN=1 CREATING=2 RUNNING=3 UPDATING=4 DELETING=5 FAILED=6"},
      {rv1::ClusterProvider_descriptor(), "ClusterProvider", {1},
       "GENERIC=0 BRENVOLT_KUBESPRAY=1 BRENVOLT_CLUSTER_API=2 BRENVOLT_VRN4=3 REDHAT_OPENSHIFT4=4 SUSE_RANCHER=5 "
       "VMWARE_TANZU=6 AWS_EKS=7 ALIYUN_ACK=8 TENCENT_TKE=9 HUAWEI_CCE=10 MICROSOFT_AZURE=11"},
      {rv1::LumarchAgentStatus_descriptor(), "LumarchAgentStatus", {2}, "NOT_INSTALLED=0 HEALTHY=1 UNHEALTHY=2"},
      {rv1::Role_descriptor(), "Role", {3}, "NOT_ADMIN=0 ADMIN=1"},
      {rv1::serverComponentName_descriptor(), "serverComponentName", {4},
       "NAME_UNSPECIFIED=0 VMINSERT=1 VMALERT=2 VMALERTMANAGER=3 VMSELECT=4 VMSTORAGE=5 GRAFANA=6 JAEGER_COLLECTOR=7 "
       "JAEGER_QUERY=8 OPENTELEMETRY_COLLECTOR=9 ELASTICSEARCH=10"},
      {rv1::NodePhase_descriptor(), "NodePhase", {0},
       "NODE_PHASE_UNSPECIFIED=0 NODE_PHASE_READY=1 NODE_PHASE_NOT_READY=2 NODE_PHASE_UNKNOWN=3"},
      {rv1::WorkloadKind_descriptor(), "WorkloadKind", {0}, "DEPLOYMENT=0 STATEFULSET=1 DAEMONSET=2"},
      {rv1::WorkloadPhase_descriptor(), "WorkloadPhase", {1},
       "WORKLOAD_STATE_UNKNOWN=0 WORKLOAD_STATE_RUNNING=1 WORKLOAD_STATE_DELETING=2 WORKLOAD_STATE_NOT_READY=3 "
       "WORKLOAD_STATE_STOPPED=5 WORKLOAD_STATE_WAITING=6"},
      {rv1::CronJobPhase_descriptor(), "CronJobPhase", {0},
       "CRONJOB_STATE_UNSPECIFIED=0 CRONJOB_STATE_WAITING=1 CRONJOB_STATE_ACTIVATED=2 CRONJOB_STATE_STOPPED=3 "
       "CRONJOB_STATE_DELETING=4"},
      {rv1::JobState_descriptor(), "JobState", {1},
       "JOB_STATE_UNSPECIFIED=0 JOB_STATE_WAITING=1 JOB_STATE_RUNNING=2 JOB_STATE_COMPLETED=3 JOB_STATE_DELETING=4 "
       "JOB_STATE_FAILED=5"},
      {rv1::PodPhase_descriptor(), "PodPhase", {0},
       "POD_PHASE_UNSPECIFIED=0 POD_PHASE_UNKNOWN=1 POD_PHASE_PENDING=2 POD_PHASE_RUNNING=3 POD_PHASE_SUCCEED=4 "
       "POD_PHASE_FAILED=5"},
      {rv1::JVMType_descriptor(), "JVMType", {1}, "JMX=0 OTEL=1 NONE=2"},
      {rv1::ContainerPhase_descriptor(), "ContainerPhase", {2},
       "CONTAINER_PHASE_UNSPECIFIED=0 CONTAINER_PHASE_WAITING=1 CONTAINER_PHASE_RUNNING=2 CONTAINER_PHASE_TERMINATED=3"},
      {rv1::ServiceType_descriptor(), "ServiceType", {0},
       "SERVICE_TYPE_UNSPECIFIED=0 CLUSTER_IP=1 NODE_PORT=2 LOAD_BALANCER=3 EXTERNAL_NAME=4"},
      {rv1::WorkloadSum_Kind_descriptor(), "Kind", {4, 0}, "KIND_UNSPECIFIED=0 DEPLOYMENT=1 STATEFULSET=2 DAEMONSET=3"},
      {tv1::ValueType_descriptor(), "ValueType", {0}, "STRING=0 BOOL=1 INT64=2 FLOAT64=3 BINARY=4"},
      {tv1::SpanRefType_descriptor(), "SpanRefType", {1}, "CHILD_OF=0 FOLLOWS_FROM=1"},
      {tv1::Trace_TraceStatus_descriptor(), "TraceStatus", {5, 0}, "UNHEALTHY=0 HEALTHY=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.e->name(), row.name);
    EXPECT_EQ(Values(row.e), row.values);
    EXPECT_EQ(oskel::proto::IndexPath(row.e), row.path);
  }
  // The name tables hold exactly the declared values; mixed-case names stay.
  EXPECT_EQ(oskel::proto::EnumNameTable(rv1::ConditionStatus_descriptor()),
            (std::map<int, std::string>{{0, "CONDITION_STATUS_UNSPECIFIED"}, {1, "True"}, {2, "False"}, {3, "Unknown"}}));
  // The value table is keyed by the exact spelling, so "True" is a key and "TRUE" is not.
  EXPECT_EQ(oskel::proto::EnumValueTable(rv1::ConditionStatus_descriptor()).count("TRUE"), 0u);
  // WorkloadPhase goes from WORKLOAD_STATE_NOT_READY = 3 to WORKLOAD_STATE_STOPPED = 5, and the
  // table must not invent an entry for the gap.
  EXPECT_EQ(oskel::proto::EnumNameTable(rv1::WorkloadPhase_descriptor()).count(4), 0u);
  // A number without a declared name prints as its decimal digits, a declared one as its name.
  EXPECT_EQ(oskel::proto::EnumText(rv1::WorkloadPhase(4)), "4");
  EXPECT_EQ(oskel::proto::EnumText(rv1::POD_PHASE_SUCCEED), "POD_PHASE_SUCCEED");
  EXPECT_EQ(oskel::proto::EnumText(tv1::Trace_TraceStatus(7)), "7");
}

// Covers three spellings of a name: the JSON name, the name used by the validation code, and the
// schema name kept by the text form. Two filled messages then show the JSON and text output in
// practice.
TEST(ResourceCensus, JsonAndCodeNames) {
  // JSON names follow the field names in every file (lower-camel schema names stay).
  for (const char* path : {"resource/v1alpha1/cluster.proto", "resource/v1alpha1/job.proto", "resource/v1alpha1/node.proto",
                           "resource/v1alpha1/pod.proto", "resource/v1alpha1/service.proto", "resource/v1alpha1/type.proto",
                           "resource/v1alpha1/workload.proto", "tracing/v1alpha1/model.proto",
                           "tracing/v1alpha1/query.proto", "tracing/v1alpha1/tracing.proto"}) {
    const auto* f = File(path);
    ASSERT_NE(f, nullptr) << path;
    for (int i = 0; i < f->message_type_count(); ++i)
      for (int j = 0; j < f->message_type(i)->field_count(); ++j) {
        const auto* fd = f->message_type(i)->field(j);
        // An underscore is dropped and the letter after it raised, so kube_system_id becomes
        // kubeSystemId, while workloadName has nothing to change.
        EXPECT_EQ(fd->json_name(), LowerCamel(fd->name())) << fd->full_name();
      }
  }
  using oskel::validation::FieldCodeName;
  using oskel::validation::MessageCodeName;
  struct Row {
    const pb::Descriptor* d;
    std::string code_name;
  };
  // The code name raises the first letter and joins a nested type to its parent with an
  // underscore. The range-for keeps the temporary vector alive for the whole loop, so the bound
  // references stay valid.
  for (const auto& [d, want] : std::vector<Row>{{rv1::lumarchAgentState::descriptor(), "LumarchAgentState"},
                                                {rv1::serverComponent::descriptor(), "ServerComponent"},
                                                {rv1::usage::descriptor(), "Usage"},
                                                {rv1::workloadSummary::descriptor(), "WorkloadSummary"},
                                                {rv1::serviceSummary::descriptor(), "ServiceSummary"},
                                                {tv1::Trace_ProcessMapping::descriptor(), "Trace_ProcessMapping"}})
    EXPECT_EQ(MessageCodeName(d), want);
  // Field code names raise the first letter and each letter after an underscore, and treat short
  // forms as ordinary words: the result is KubeSystemId and PodIp, not KubeSystemID and PodIP.
  EXPECT_EQ(FieldCodeName(rv1::Cluster::descriptor()->FindFieldByName("kube_system_id")), "KubeSystemId");
  EXPECT_EQ(FieldCodeName(rv1::PodSummary::descriptor()->FindFieldByName("pod_ip")), "PodIp");
  EXPECT_EQ(FieldCodeName(tv1::Span::descriptor()->FindFieldByName("process_id")), "ProcessId");
  // A name without underscores changes in its first letter only.
  EXPECT_EQ(FieldCodeName(rv1::serverComponent::descriptor()->FindFieldByName("workloadName")), "WorkloadName");

  rv1::Node node;
  node.set_operating_system("linux");
  node.mutable_pod_summary()->set_total_num(3);
  // Set to show the 64-bit form: proto3 JSON writes int64 as a quoted string, since many JSON
  // readers hold numbers as doubles and lose exactness above 2^53. The int32 total_num above stays
  // a bare number.
  node.mutable_usage()->set_storage_allocated(7);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(node, &json).ok());
  // Fields that were not set, such as name and cluster, are left out of the JSON.
  EXPECT_EQ(json, R"({"operatingSystem":"linux","podSummary":{"totalNum":3},"usage":{"storageAllocated":"7"}})");
  tv1::ListServiceNamesRequest names;
  names.set_cluster_name("c1");
  // C++ accessors use the field name in lower case, so the schema field spanKind is reached
  // through add_spankind.
  names.add_spankind(lumarch::io::api::span_metric::v1alpha1::SPAN_KIND_SERVER);
  // The string is reused, so it is emptied to hold the second message's JSON alone.
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(names, &json).ok());
  EXPECT_EQ(json, R"({"clusterName":"c1","spanKind":["SPAN_KIND_SERVER"]})");
  // The text form keeps the schema spelling: cluster_name here, against clusterName in the JSON
  // above. Enum values appear by name in both.
  EXPECT_EQ(oskel::proto::TextForm(&names), R"(cluster_name: "c1" spanKind: SPAN_KIND_SERVER)");
}

// The options are protobuf extensions on the file, message and field options, and are read back
// from the compiled descriptors. The second half encodes a Span to show that such options do not
// alter the protobuf wire or JSON form.
TEST(ResourceCensus, OtherGeneratorsOptionsStayInTheDescriptor) {
  namespace cg = oskel::codegen;
  const auto& fo = File("tracing/v1alpha1/model.proto")->options();
  EXPECT_EQ(fo.java_package(), "io.jaegertracing.api_v2");
  EXPECT_TRUE(fo.GetExtension(cg::marshaler_all));
  EXPECT_TRUE(fo.GetExtension(cg::unmarshaler_all));
  EXPECT_TRUE(fo.GetExtension(cg::sizer_all));
  EXPECT_TRUE(File("tracing/v1alpha1/query.proto")->options().GetExtension(cg::sizer_all));
  // This file does not import the options schema, so the option must be absent. HasExtension is
  // needed to show that, because GetExtension returns the default value for an option nobody set.
  EXPECT_FALSE(File("tracing/v1alpha1/tracing.proto")->options().HasExtension(cg::sizer_all));
  EXPECT_TRUE(tv1::KeyValue::descriptor()->options().GetExtension(cg::equal));
  EXPECT_TRUE(tv1::KeyValue::descriptor()->options().GetExtension(cg::compare));

  // The reference return type avoids copying the options on each call. The name must be a declared
  // field, because the lookup result is dereferenced directly.
  auto opts = [](const pb::Descriptor* d, const char* f) -> const pb::FieldOptions& {
    return d->FindFieldByName(f)->options();
  };
  const auto* span = tv1::Span::descriptor();
  EXPECT_EQ(opts(span, "flags").GetExtension(cg::custom_type), "Flags");
  EXPECT_FALSE(opts(span, "flags").GetExtension(cg::nullable));
  EXPECT_TRUE(opts(span, "start_time").GetExtension(cg::std_time));
  EXPECT_TRUE(opts(span, "duration").GetExtension(cg::std_duration));
  EXPECT_EQ(opts(span, "process_id").GetExtension(cg::custom_name), "ProcessID");
  // Span.process leaves the option unset, whereas Batch.process below writes it out.
  EXPECT_FALSE(opts(span, "process").HasExtension(cg::nullable));
  EXPECT_TRUE(opts(tv1::Batch::descriptor(), "process").GetExtension(cg::nullable));
  // GetExtension alone could be reporting a default, so this line shows that the true value is
  // stated in the schema.
  EXPECT_TRUE(opts(tv1::Batch::descriptor(), "process").HasExtension(cg::nullable));
  EXPECT_FALSE(opts(tv1::TracesResponseChunk::descriptor(), "traces").GetExtension(cg::nullable));

  // They change nothing here: an unset start time stays absent on the wire,
  // flags are a plain varint, durations are text, the process id is processId.
  tv1::Span s;
  // 300 needs two varint bytes: 300 = 2 * 128 + 44, so the low seven bits give 44 + 128 = 0xac and
  // the rest gives 0x02.
  s.set_flags(300);
  s.set_duration("1.5s");
  s.set_process_id("p1");
  // A message field tracks presence, so "not set" differs from a zero timestamp and has to survive
  // the round trip below.
  EXPECT_FALSE(s.has_start_time());
  tv1::Span back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  EXPECT_FALSE(back.has_start_time());
  // Each tag is the field number times 8 plus the wire type: flags 5 * 8 + 0 = 0x28, duration 7 *
  // 8 + 2 = 0x3a, process_id 11 * 8 + 2 = 0x5a. The two texts carry their lengths 4 and 2, for 13
  // bytes in all. The literal is split after \x04 because a hex escape would otherwise swallow the
  // digit 1 that follows.
  EXPECT_EQ(s.SerializeAsString(), std::string("\x28\xac\x02\x3a\x04" "1.5s" "\x5a\x02" "p1", 13));
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(s, &json).ok());
  // The JSON key comes from the field name, so it is processId although the custom_name option
  // says ProcessID. A uint32 is written as a bare number.
  EXPECT_EQ(json, R"({"flags":300,"duration":"1.5s","processId":"p1"})");
}

// Works on raw bytes to fix what a reader of the wire format sees for oneofs, unused field numbers
// and undeclared enum numbers.
TEST(ResourceCensus, OneofsAndGaps) {
  tv1::TraceQueryParameters q;
  q.set_cluster("a");
  // Both fields belong to the oneof cluster_param, so this call clears cluster, which then reads
  // as its empty default.
  q.set_cluster_name("b");
  EXPECT_EQ(q.cluster(), "");
  EXPECT_EQ(q.cluster_name(), "b");
  EXPECT_EQ(q.cluster_param_case(), tv1::TraceQueryParameters::kClusterName);
  // The tag is 10 * 8 + 2 = 0x52, followed by length 1 and the text. Field 9 would have begun with
  // 0x4a.
  EXPECT_EQ(q.SerializeAsString(), std::string("\x52\x01" "b", 3));  // field 10, not 9

  // Workload has no field 4; a field 4 on the wire is kept as unknown data.
  rv1::Workload w;
  // 0x20 is 4 * 8 + 0, a varint in field 4, holding 5.
  ASSERT_TRUE(w.ParseFromString(std::string("\x20\x05", 2)));
  // The neighbouring phase is field 5 with tag 0x28, so the value 5 must not end up there.
  EXPECT_EQ(w.phase(), 0);
  // Writing the message out again returns the same two bytes, so a program that passes a Workload
  // on does not lose fields it does not know.
  EXPECT_EQ(w.SerializeAsString(), std::string("\x20\x05", 2));

  // Undefined enum numbers decode as themselves.
  rv1::Cluster c;
  // 0x18 is 3 * 8 + 0, the phase field, and 9 lies beyond the last declared phase, FAILED = 6.
  // Code that switches on a phase therefore has to expect numbers outside the enum.
  ASSERT_TRUE(c.ParseFromString(std::string("\x18\x09", 2)));
  EXPECT_EQ(c.phase(), 9);
}

}  // namespace
