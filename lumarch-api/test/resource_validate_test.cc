// Validation of the observed-resource and trace messages through the
// validator engine: defined-enum checks, embedded messages and list elements,
// nesting of causes, both modes, and messages that always pass.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumarch-api/test/validate_cases.h"
#include "platform/validate/validate.h"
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

namespace rv1 = lumarch::io::api::resource::v1alpha1;
namespace tv1 = lumarch::io::api::tracing::v1alpha1;
namespace val = oskel::validation;
using lumarch_test::Case;
using lumarch_test::Make;
using lumarch_test::RunCases;

// Every expected text in this file is assembled from these two suffixes, so a change to the
// engine's wording is followed here and not in the cases. The enum suffix ends a chain of errors.
// The embedded suffix needs a further error text appended, and that text may itself be embedded.
const std::string kEnum = ": value must be one of the defined enum values";
const std::string kEmb = ": embedded message failed validation | caused by: ";

// Builds the text for one undefined enum number. Bad("Cluster", "Phase") gives "invalid
// Cluster.Phase: value must be one of the defined enum values". Both names are the validator's own
// spelling, upper camel case, and not the names in the schema: phase becomes Phase.
std::string Bad(const std::string& msg, const std::string& field) { return "invalid " + msg + "." + field + kEnum; }
// Wraps the text of a nested failure in the error of the field that holds it. Calls nest from the
// outside in, so the outermost message is the outermost call and a Bad text sits in the middle. A
// list element is named with its zero-based index inside the field text, as in "Items[1]".
std::string Emb(const std::string& msg, const std::string& field, const std::string& cause) {
  return "invalid " + msg + "." + field + kEmb + cause;
}

// An empty expected text means the message must pass. A fourth argument appears where the message
// holds more than one failure: the third is then the text of the mode that stops at the first
// failure, the fourth that of the mode that collects them. With a single failure both modes give
// the same text, so one is enough.
TEST(ResourceValidation, Clusters) {
  RunCases({
      Case("zero cluster detail", Make<rv1::ClusterDetail>([](auto&) {}), ""),
      Case("cluster phase 7", Make<rv1::Cluster>([](auto& m) { m.set_phase(rv1::ClusterPhase(7)); }), Bad("Cluster", "Phase")),
      Case("cluster role -1", Make<rv1::Cluster>([](auto& m) { m.set_role(rv1::Role(-1)); }), Bad("Cluster", "Role")),
      Case("provider 11", Make<rv1::ClusterDetail>([](auto& m) { m.set_provider(rv1::MICROSOFT_AZURE); }), ""),
      Case("provider 12", Make<rv1::ClusterDetail>([](auto& m) { m.set_provider(rv1::ClusterProvider(12)); }),
           Bad("ClusterDetail", "Provider")),
      Case("phase and provider undefined",
           Make<rv1::ClusterDetail>([](auto& m) {
             // Proto3 enums are open, so the setters accept numbers without a name and the failure
             // shows up in validation alone. With two such fields the stopping mode reports Phase,
             // while the collecting mode joins Phase and Provider with "; " in that order.
             m.set_phase(rv1::ClusterPhase(9));
             m.set_provider(rv1::ClusterProvider(12));
           }),
           Bad("ClusterDetail", "Phase"), Bad("ClusterDetail", "Phase") + "; " + Bad("ClusterDetail", "Provider")),
      Case("count summaries never fail",
           Make<rv1::ClusterDetail>([](auto& m) {
             // A ready count of 9 against a total of -3 must pass, as must an empty pod summary.
             // The counts carry no rule, and having the embedded message present is not a failure
             // in itself.
             m.mutable_node_num_summary()->set_ready_num(9);
             m.mutable_node_num_summary()->set_total_num(-3);
             m.mutable_pod_num_summary();
           }),
           ""),
      Case("summary request phase 7", Make<rv1::ListClusterSummaryRequest>([](auto& m) { m.set_phase(rv1::ClusterPhase(7)); }),
           Bad("ListClusterSummaryRequest", "Phase")),
      Case("summary page never fails",
           Make<rv1::ListClusterSummaryResponse>([](auto& m) { m.mutable_pagination()->set_page(-1); }), ""),
      Case("elements 1 and 3 with role 2",
           Make<rv1::ListClustersResponse>([](auto& m) {
             // Odd positions get the undefined role 2, so elements 1 and 3 fail while 0 and 2 hold
             // ADMIN. This shows that the index in the text is the position in the list and not a
             // running count of failures. The stopping mode ends at Items[1] and does not reach
             // Items[3].
             for (int i = 0; i < 4; ++i) m.add_items()->set_role(i % 2 ? rv1::Role(2) : rv1::ADMIN);
           }),
           Emb("ListClustersResponse", "Items[1]", Bad("Cluster", "Role")),
           Emb("ListClustersResponse", "Items[1]", Bad("Cluster", "Role")) + "; " +
               Emb("ListClustersResponse", "Items[3]", Bad("Cluster", "Role"))),
      Case("agent status 3 in a summary",
           Make<rv1::ClusterSummary>([](auto& m) { m.mutable_lumarch_agent_status()->set_status(rv1::LumarchAgentStatus(3)); }),
           Emb("ClusterSummary", "LumarchAgentStatus", Bad("LumarchAgentState", "Status"))),
      Case("agent status 3 in an agent summary",
           Make<rv1::AgentSummary>([](auto& m) { m.mutable_lumarch_agent_state()->set_status(rv1::LumarchAgentStatus(3)); }),
           Emb("AgentSummary", "LumarchAgentState", Bad("LumarchAgentState", "Status"))),
      Case("a module pod with phase 6: three levels",
           Make<rv1::AgentSummary>([](auto& m) {
             // Both calls return the same embedded status, so the two pods land in one list. The
             // first stays at its defaults and passes, which puts the failing pod at index 1. The
             // error then passes through AgentSummary and AgentModuleStatus before it reaches
             // Pod.Phase.
             m.mutable_agent_module_status()->add_pods();
             m.mutable_agent_module_status()->add_pods()->set_phase(rv1::PodPhase(6));
           }),
           Emb("AgentSummary", "AgentModuleStatus", Emb("AgentModuleStatus", "Pods[1]", Bad("Pod", "Phase")))),
      Case("namespace role 2",
           Make<rv1::ListNamespacesResponse>([](auto& m) { m.add_namespaces()->set_role(rv1::Role(2)); }),
           Emb("ListNamespacesResponse", "Namespaces[0]", Bad("Namespace", "Role"))),
      Case("component phase 4 (a gap)",
           Make<rv1::serverComponent>([](auto& m) { m.set_phase(rv1::WorkloadPhase(4)); }), Bad("ServerComponent", "Phase")),
      Case("component phases 3 and 5",
           Make<rv1::ServerComponentSummary>([](auto& m) {
             // These two named states are declared and must pass, in contrast to the gap at 4 in
             // the case above. A check by lowest and highest number would accept 4 too, so the
             // validator has to look at the declared values.
             m.add_summary()->set_phase(rv1::WORKLOAD_STATE_NOT_READY);
             m.add_summary()->set_phase(rv1::WORKLOAD_STATE_STOPPED);
           }),
           ""),
      Case("component name 11",
           Make<rv1::serverComponent>([](auto& m) { m.set_name(rv1::serverComponentName(11)); }), Bad("ServerComponent", "Name")),
      Case("component kind 3",
           Make<rv1::ServerComponentSummary>([](auto& m) { m.add_summary()->set_workload_kind(rv1::WorkloadKind(3)); }),
           Emb("ServerComponentSummary", "Summary[0]", Bad("ServerComponent", "WorkloadKind"))),
      Case("requests pass whatever they hold",
           Make<rv1::ListClusterRequest>([](auto& m) { m.set_show_all_cluster(true); }), ""),
      Case("get request", Make<rv1::GetClusterRequest>([](auto& m) { m.set_name(""); }), ""),
  });
}

// The request cases sit on the edge of the declared phases: 3 passes and 4 fails. The later cases
// move the same kind of failure down from a node to its status and on to a list inside that
// status, so each level adds one more embedded text.
TEST(ResourceValidation, Nodes) {
  RunCases({
      Case("list phase 4", Make<rv1::ListNodesRequest>([](auto& m) { m.set_phase(rv1::NodePhase(4)); }),
           Bad("ListNodesRequest", "Phase")),
      Case("list phase 3", Make<rv1::ListNodesRequest>([](auto& m) { m.set_phase(rv1::NODE_PHASE_UNKNOWN); }), ""),
      Case("condition status 4", Make<rv1::NodeCondition>([](auto& m) { m.set_status(rv1::ConditionStatus(4)); }),
           Bad("NodeCondition", "Status")),
      Case("node status phase 9",
           Make<rv1::Node>([](auto& m) { m.mutable_node_status()->set_phase(rv1::NodePhase(9)); }),
           Emb("Node", "NodeStatus", Bad("NodeStatus", "Phase"))),
      Case("second condition with status 7: a two-level cause",
           Make<rv1::Node>([](auto& m) {
             // The first condition has a declared status, so the failure is in the second one and
             // must be reported as Conditions[1]. Setting it creates the node status too, since a
             // mutable accessor makes the embedded message when it is absent.
             m.mutable_node_status()->add_conditions()->set_status(rv1::True);
             m.mutable_node_status()->add_conditions()->set_status(rv1::ConditionStatus(7));
           }),
           Emb("Node", "NodeStatus", Emb("NodeStatus", "Conditions[1]", Bad("NodeCondition", "Status")))),
      Case("phase 4 and bad conditions 0 and 3",
           Make<rv1::NodeStatus>([](auto& m) {
             // The message's own enum fails along with two of its list elements. The stopping mode
             // reports the phase alone. The collecting mode gives three errors: the phase first,
             // then the conditions by rising index.
             m.set_phase(rv1::NodePhase(4));
             // Conditions 0 and 3 get -1, while 1 and 2 get the declared value Unknown. The
             // failures are therefore the first and last elements, which shows that collecting
             // goes on past passing elements to the end of the list.
             for (int i = 0; i < 4; ++i)
               m.add_conditions()->set_status(i == 0 || i == 3 ? rv1::ConditionStatus(-1) : rv1::Unknown);
           }),
           Bad("NodeStatus", "Phase"),
           Bad("NodeStatus", "Phase") + "; " + Emb("NodeStatus", "Conditions[0]", Bad("NodeCondition", "Status")) + "; " +
               Emb("NodeStatus", "Conditions[3]", Bad("NodeCondition", "Status"))),
      Case("node without status, pods and usage", Make<rv1::Node>([](auto&) {}), ""),
      Case("usage always passes", Make<rv1::usage>([](auto& m) { m.set_cpu_usage(-1); }), ""),
      Case("list item phase -2",
           Make<rv1::ListNodesResponse>([](auto& m) { m.add_items()->set_phase(rv1::NodePhase(-2)); }),
           Emb("ListNodesResponse", "Items[0]", Bad("NodeSummary", "Phase"))),
  });
}

// The two loops and the fixed list fill one vector that is run once at the end. Between them the
// loops cover the workload phases from -1 to 7, so a phase added to the schema or dropped from it
// has to be moved from one loop to the other.
TEST(ResourceValidation, WorkloadsAndJobs) {
  std::vector<Case> cases;
  // These are the declared phases, with 4 left out. The lambda captures the loop variable by
  // value, so each case is built with its own number, and the number in the case name tells which
  // one failed.
  for (int phase : {0, 1, 2, 3, 5, 6})
    cases.emplace_back("workload phase " + std::to_string(phase),
                       Make<rv1::workloadSummary>([phase](auto& m) { m.set_phase(rv1::WorkloadPhase(phase)); }), "");
  // Three ways to be undefined: 4 lies in a gap between declared values, 7 is just above the
  // highest and -1 is below zero.
  for (int phase : {4, 7, -1})
    cases.emplace_back("workload phase " + std::to_string(phase),
                       Make<rv1::workloadSummary>([phase](auto& m) { m.set_phase(rv1::WorkloadPhase(phase)); }),
                       Bad("WorkloadSummary", "Phase"));
  // Inserting from an initializer list copies its elements, so Case has to stay copyable. The
  // loops above build their cases in place and do not need this.
  cases.insert(
      cases.end(),
      {
          Case("list request phase 4", Make<rv1::ListWorkloadsRequest>([](auto& m) { m.set_phase(rv1::WorkloadPhase(4)); }),
               Bad("ListWorkloadsRequest", "Phase")),
          Case("bad items 0 and 2",
               Make<rv1::ListWorkloadsResponse>([](auto& m) {
                 // The element in between is left at phase 0, which is declared, so the list fails
                 // at 0 and 2 with a passing element between them. The collecting mode has to
                 // report both.
                 m.add_items()->set_phase(rv1::WorkloadPhase(7));
                 m.add_items();
                 m.add_items()->set_phase(rv1::WorkloadPhase(7));
               }),
               Emb("ListWorkloadsResponse", "Items[0]", Bad("WorkloadSummary", "Phase")),
               Emb("ListWorkloadsResponse", "Items[0]", Bad("WorkloadSummary", "Phase")) + "; " +
                   Emb("ListWorkloadsResponse", "Items[2]", Bad("WorkloadSummary", "Phase"))),
          Case("workload phase 4 with conditions",
               Make<rv1::Workload>([](auto& m) {
                 // The phase is the single failure expected here. The condition's status is plain
                 // text in this message, unlike the enum of a node condition, so "nonsense"
                 // passes, and so does a condition with nothing set.
                 m.set_phase(rv1::WorkloadPhase(4));
                 m.add_conditions()->set_status("nonsense");
                 m.add_conditions();
               }),
               Bad("Workload", "Phase")),
          Case("usage record", Make<rv1::workloadUsage>([](auto& m) { m.set_cpu_limit(-5); }), ""),
          Case("job list phase 5 (failed)", Make<rv1::ListJobsRequest>([](auto& m) { m.set_phase(rv1::JOB_STATE_FAILED); }), ""),
          Case("job list phase 6", Make<rv1::ListJobsRequest>([](auto& m) { m.set_phase(rv1::JobState(6)); }),
               Bad("ListJobsRequest", "Phase")),
          Case("cron job phase 5", Make<rv1::CronJobSummary>([](auto& m) { m.set_phase(rv1::CronJobPhase(5)); }),
               Bad("CronJobSummary", "Phase")),
          Case("cron job phase 4", Make<rv1::CronJob>([](auto& m) { m.set_phase(rv1::CRONJOB_STATE_DELETING); }), ""),
          Case("cron job phase 9 with counts and conditions",
               Make<rv1::CronJob>([](auto& m) {
                 // The job counts and the three empty conditions are there to show that they add
                 // nothing to the result. The collecting mode must give the phase error alone,
                 // although it goes through the rest of the message too.
                 m.set_phase(rv1::CronJobPhase(9));
                 m.mutable_job_num_summary()->set_total_num(2);
                 for (int i = 0; i < 3; ++i) m.add_conditions();
               }),
               Bad("CronJob", "Phase")),
          Case("job summary status phase 6",
               Make<rv1::JobSummary>([](auto& m) { m.mutable_status()->set_phase(rv1::JobState(6)); }),
               Emb("JobSummary", "Status", Bad("JobStatus", "Phase"))),
          Case("job status phase 6", Make<rv1::Job>([](auto& m) { m.mutable_status()->set_phase(rv1::JobState(6)); }),
               Emb("Job", "Status", Bad("JobStatus", "Phase"))),
          Case("second job with status phase 9: three levels",
               Make<rv1::ListJobsResponse>([](auto& m) {
                 // The first job has no status, and an absent embedded message counts as passing,
                 // so the failure is at Items[1]. Its text has three levels: the list, the job
                 // summary and the job status with phase 9.
                 m.add_items();
                 m.add_items()->mutable_status()->set_phase(rv1::JobState(9));
               }),
               Emb("ListJobsResponse", "Items[1]", Emb("JobSummary", "Status", Bad("JobStatus", "Phase")))),
          Case("cron jobs 0 and 2 with phase 7",
               Make<rv1::ListCronJobsResponse>([](auto& m) {
                 // The same pattern as for workloads, with an untouched element at index 1, for a
                 // list of another message type. Both indexes must appear in the collected text,
                 // while the stopping mode ends at 0.
                 m.add_items()->set_phase(rv1::CronJobPhase(7));
                 m.add_items();
                 m.add_items()->set_phase(rv1::CronJobPhase(7));
               }),
               Emb("ListCronJobsResponse", "Items[0]", Bad("CronJobSummary", "Phase")),
               Emb("ListCronJobsResponse", "Items[0]", Bad("CronJobSummary", "Phase")) + "; " +
                   Emb("ListCronJobsResponse", "Items[2]", Bad("CronJobSummary", "Phase"))),
          Case("job without status", Make<rv1::Job>([](auto&) {}), ""),
          Case("negative counts", Make<rv1::JobStatus>([](auto& m) { m.set_failed(-1); }), ""),
          Case("cron job spec", Make<rv1::CronJobSpec>([](auto& m) { m.set_schedule("not a schedule"); }), ""),
      });
  // This has to come after the insertion above, since cases added later would not be run.
  RunCases(cases);
}

// Not every enum is checked: JVM type 7 passes, while an undefined pod phase, container phase,
// service type or workload kind fails. A new enum field therefore needs a look at whether it
// carries a rule before a case is written for it.
TEST(ResourceValidation, PodsAndServices) {
  RunCases({
      Case("pod list phase 6", Make<rv1::ListPodsRequest>([](auto& m) { m.set_phase(rv1::PodPhase(6)); }),
           Bad("ListPodsRequest", "Phase")),
      Case("second pod with phase 9",
           Make<rv1::ListPodsResponse>([](auto& m) {
             // An empty element comes first, so that a validator reporting index 0 for any failing
             // list would not match the expected Items[1].
             m.add_items();
             m.add_items()->set_phase(rv1::PodPhase(9));
           }),
           Emb("ListPodsResponse", "Items[1]", Bad("PodSummary", "Phase"))),
      Case("containers 0 and 2 with phase 4",
           Make<rv1::ListContainersResponse>([](auto& m) {
             // A declared phase stands between two undefined ones. The stopping mode gives the
             // error for container 0, and the collecting mode adds container 2.
             m.add_items()->set_phase(rv1::ContainerPhase(4));
             m.add_items()->set_phase(rv1::CONTAINER_PHASE_TERMINATED);
             m.add_items()->set_phase(rv1::ContainerPhase(4));
           }),
           Emb("ListContainersResponse", "Items[0]", Bad("ContainerSummary", "Phase")),
           Emb("ListContainersResponse", "Items[0]", Bad("ContainerSummary", "Phase")) + "; " +
               Emb("ListContainersResponse", "Items[2]", Bad("ContainerSummary", "Phase"))),
      Case("pod phase 7 with three conditions",
           Make<rv1::Pod>([](auto& m) {
             // Phase 7 is the single failure. The three conditions are empty and must pass without
             // adding an error to the collected text.
             m.set_phase(rv1::PodPhase(7));
             for (int i = 0; i < 3; ++i) m.add_conditions();
           }),
           Bad("Pod", "Phase")),
      Case("JVM type 7 is not checked", Make<rv1::PodJVMInfo>([](auto& m) { m.set_type(rv1::JVMType(7)); }), ""),
      Case("service type 0", Make<rv1::Service>([](auto& m) { m.set_service_type(rv1::SERVICE_TYPE_UNSPECIFIED); }), ""),
      Case("service type 5", Make<rv1::Service>([](auto& m) { m.set_service_type(rv1::ServiceType(5)); }),
           Bad("Service", "ServiceType")),
      Case("kind 3", Make<rv1::WorkloadSum>([](auto& m) { m.set_workload_kind(rv1::WorkloadSum_Kind_DAEMONSET); }), ""),
      Case("kind 4", Make<rv1::WorkloadSum>([](auto& m) { m.set_workload_kind(rv1::WorkloadSum_Kind(4)); }),
           Bad("WorkloadSum", "WorkloadKind")),
      Case("bad type and a bad second workload",
           Make<rv1::Service>([](auto& m) {
             // Combines a failure in the service itself with one in its list. The type error comes
             // first in the collected text, and the untouched first workload puts the second error
             // at WorkloadData[1].
             m.set_service_type(rv1::ServiceType(5));
             m.add_workload_data();
             m.add_workload_data()->set_workload_kind(rv1::WorkloadSum_Kind(4));
           }),
           Bad("Service", "ServiceType"),
           Bad("Service", "ServiceType") + "; " + Emb("Service", "WorkloadData[1]", Bad("WorkloadSum", "WorkloadKind"))),
      Case("service list passes",
           Make<rv1::ListServicesResponse>([](auto& m) {
             // An empty name and a negative total must both pass, so a caller can't rely on
             // validation to refuse them.
             m.add_items()->set_name("");
             m.mutable_pagination()->set_total(-1);
           }),
           ""),
      Case("service list request", Make<rv1::ListServicesRequest>([](auto& m) { m.set_page(-3); }), ""),
  });
}

// The cases above compare texts alone. This test casts the results to their concrete types to see
// the structure behind the text: which class each level has, what it is called and how the cause
// is attached. The casts are asserted before use, because a failed cast gives a null pointer.
TEST(ResourceValidation, CausesAreTheNestedValidatorsOwnErrors) {
  rv1::ClusterSummary m;
  m.mutable_lumarch_agent_status()->set_status(rv1::LumarchAgentStatus(3));
  auto first = std::dynamic_pointer_cast<const val::ValidationError>(val::Validate(m));
  ASSERT_TRUE(first);
  // The error's name is the name of the message that holds the field plus "ValidationError". The
  // cause further down is named after LumarchAgentState in the same way, so each level carries the
  // name of its own message.
  EXPECT_EQ(first->ErrorName(), "ClusterSummaryValidationError");
  EXPECT_EQ(first->Field(), "LumarchAgentStatus");
  EXPECT_FALSE(first->Key());
  auto cause = std::dynamic_pointer_cast<const val::ValidationError>(first->Cause());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->ErrorName(), "LumarchAgentStateValidationError");
  EXPECT_EQ(cause->Field(), "Status");
  // An undefined enum number is where the chain ends: there is no deeper error to point to.
  EXPECT_FALSE(cause->Cause());

  // The collecting mode returns a MultiError even when there is one failure, so code that casts
  // its result to ValidationError gets null. The single failure has to be taken from the list of
  // errors.
  auto all = std::dynamic_pointer_cast<const val::MultiError>(val::ValidateAll(m));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->ErrorName(), "ClusterSummaryMultiError");
  ASSERT_EQ(all->AllErrors().size(), 1u);
  auto entry = std::dynamic_pointer_cast<const val::ValidationError>(all->AllErrors()[0]);
  ASSERT_TRUE(entry);
  // The nested message is validated in the collecting mode too, so the cause is a MultiError here,
  // where the stopping mode gave a plain ValidationError. The texts still agree, as the last
  // comparison shows, because each list holds one entry.
  auto multi_cause = std::dynamic_pointer_cast<const val::MultiError>(entry->Cause());
  ASSERT_TRUE(multi_cause);
  EXPECT_EQ(multi_cause->ErrorName(), "LumarchAgentStateMultiError");
  EXPECT_EQ(all->Error(), first->Error());

  // The pointer has a message type because a bare nullptr would not say which message is meant. An
  // absent message passes in both modes, which is also why the unset embedded messages in the
  // cases above give no error.
  const rv1::Node* absent = nullptr;
  EXPECT_FALSE(val::Validate(absent));
  EXPECT_FALSE(val::ValidateAll(absent));
}

// The expected text is empty in every case here. The values are chosen to be ones that a rule
// would be likely to refuse, so adding a rule to one of these messages should make its case fail
// and call for a new expected text.
TEST(TracingValidation, EveryMessagePassesWhateverItHolds) {
  RunCases({
      Case("value type 9", Make<tv1::KeyValue>([](auto& m) { m.set_v_type(tv1::ValueType(9)); }), ""),
      Case("trace status 7 and odd mappings",
           Make<tv1::Trace>([](auto& m) {
             // Holds an undefined status, an undefined value type two levels down in a process
             // tag, and a mapping without a process. None of them may give an error, in the trace
             // or in the messages below it.
             m.set_status(tv1::Trace_TraceStatus(7));
             m.add_process_map()->mutable_process()->add_tags()->set_v_type(tv1::ValueType(-4));
             m.add_process_map();
           }),
           ""),
      Case("span without start or process",
           Make<tv1::Span>([](auto& m) {
             // Undefined numbers are placed in a list element and in a list inside a list element,
             // and the start time and process stay absent. Neither undefined numbers nor missing
             // embedded messages are refused.
             m.add_references()->set_ref_type(tv1::SpanRefType(5));
             m.add_logs()->add_fields()->set_v_type(tv1::ValueType(8));
           }),
           ""),
      Case("batch without process", Make<tv1::Batch>([](auto& m) { m.add_spans()->set_trace_id(""); }), ""),
      Case("dependency link", Make<tv1::DependencyLink>([](auto& m) { m.set_call_count(0); }), ""),
      Case("trace chunk",
           Make<tv1::TracesResponseChunk>([](auto& m) { m.add_traces()->set_status(tv1::Trace_TraceStatus(3)); }), ""),
      Case("span chunk", Make<tv1::SpansResponseChunk>([](auto& m) { m.add_spans()->mutable_process(); }), ""),
      Case("query without cluster",
           Make<tv1::TraceQueryParameters>([](auto& m) {
             // The start and the shortest duration are plain text in this message, so words that
             // can't be read as a time still pass. The negative limit and the tag with an empty
             // key and value pass as well.
             m.set_limit(-1);
             m.set_start("yesterday");
             m.set_duration_min("a while");
             (*m.mutable_tags())[""] = "";
           }),
           ""),
      Case("find without query", Make<tv1::FindTracesRequest>([](auto&) {}), ""),
      Case("find with query", Make<tv1::FindTracesRequest>([](auto& m) { m.mutable_query()->set_cluster_name("x"); }), ""),
      Case("span kind 42",
           Make<tv1::QueryBaseRequest>([](auto& m) { m.add_spankind(lumarch::io::api::span_metric::v1alpha1::SpanKind(42)); }),
           ""),
      Case("trace by id", Make<tv1::TraceRequestById>([](auto& m) { m.set_cluster("c"); }), ""),
  });
}

}  // namespace
