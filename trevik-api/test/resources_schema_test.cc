// The core-resource, workload and add-on schema files: declaration orders,
// field tables with their odd names and numbering, enum values, index paths,
// registry names, JSON forms and the wire behaviour of unassigned numbers.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test/support/census.h"
#include "test/support/hex.h"
#include "platform/proto/proto.h"
#include "trevik-api/v1alpha1/aliases.h"
#include "trevik-api/v1alpha1/redact.h"

namespace {

namespace pb = google::protobuf;
namespace core = trevik::api::core;
namespace apps = trevik::api::apps;
namespace addon = trevik::api::addon;
using oskel::testing::Fields;
using oskel::testing::Values;
using oskel::testing::Hex;

// The generated code registers its files in this pool, so a lookup by name finds what is linked
// into the test and gives nullptr for anything else. The pool owns the descriptors for the life of
// the program; raw pointers to them may be kept and compared.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Turns text such as "38 03" into bytes. The step of 3 covers two digits and one separator: i = 0
// reads "38", i = 3 reads "03", and at i = 6 the loop ends. Writing the bound as i + 1 < size
// keeps empty input from wrapping around below zero; it gives an empty string. Digits that are not
// hex make stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Uses the printer's default options: JSON names in place of field names, no added whitespace, and
// fields at their default value left out. A failed conversion is recorded as a test failure, but
// the function still returns whatever text it has.
std::string Json(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

// Top-level messages, then top-level enums, each in declaration order.
TEST(TrevikResourceSchema, DeclarationOrderOfEachFile) {
  // The names are joined by single spaces, so one string comparison covers presence, spelling and
  // order. An empty enums string means that the file has no top-level enum; enums nested in
  // messages are not listed here.
  struct Case {
    const char* file;
    const char* messages;
    const char* enums;
  };
  // The order is part of the contract, because a type is also addressed by its index in the file.
  // DeleteSecretRequest, for example, is the thirteenth name of the secret file and has the index
  // path {12} in the IndexPaths test. Putting a new message in the middle shifts the index of
  // those after it.
  const std::vector<Case> cases = {
      {"core/v1alpha1/event.proto",
       "Event ObjectReference EventSource ListClusterEventsRequest ListClusterEventsResponse "
       "ListClusterEventKindsRequest ListClusterEventKindsResponse ListEventsRequest ListEventsResponse",
       "EventType"},
      {"core/v1alpha1/persistentvolume.proto",
       "PersistentVolume PersistentVolumeSpec VolumeNodeAffinity PersistentVolumeStatus "
       "ListPersistentVolumesRequest ListPersistentVolumesResponse GetPersistentVolumeRequest "
       "GetPersistentVolumeJSONRequest GetPersistentVolumeJSONResponse CreatePersistentVolumeRequest "
       "CreatePersistentVolumeResponse UpdatePersistentVolumeRequest UpdatePersistentVolumeResponse "
       "DeletePersistentVolumeRequest",
       "PersistentVolumeMode PersistentVolumeReclaimPolicy PersistentVolumeAccessMode"},
      {"core/v1alpha1/persistentvolumeclaim.proto",
       "PersistentVolumeClaim PersistentVolumeClaimSpec PersistentVolumeClaimStatus PersistentVolumeClaimCondition "
       "TypedLocalObjectReference ListPersistentVolumeClaimsRequest ListPersistentVolumeClaimsResponse "
       "ListClusterPersistentVolumeClaimsRequest ListClusterPersistentVolumeClaimsResponse "
       "GetPersistentVolumeClaimRequest UpdatePersistentVolumeClaimLabelsRequest "
       "UpdatePersistentVolumeClaimLabelsResponse UpdatePersistentVolumeClaimAnnotationsRequest "
       "UpdatePersistentVolumeClaimAnnotationsResponse CreatePersistentVolumeClaimRequest "
       "CreatePersistentVolumeClaimResponse CreatePersistentVolumeClaimSnapshotRequest "
       "CreatePersistentVolumeClaimSnapshotResponse DeletePersistentVolumeClaimRequest "
       "ScalePersistentVolumeClaimRequest ScalePersistentVolumeClaimResponse "
       "GetPersistentVolumeClaimSnapshotJSONRequest GetPersistentVolumeClaimSnapshotJSONResponse "
       "GetPersistentVolumeClaimJSONRequest GetPersistentVolumeClaimJSONResponse "
       "DeletePersistentVolumeClaimSnapshotRequest UpdatePersistentVolumeClaimRequest "
       "UpdatePersistentVolumeClaimResponse",
       ""},
      {"core/v1alpha1/resourcequota.proto",
       "ResourceQuota ResourceQuotaSpec ResourceQuotaStatus ListResourceQuotasRequest ListResourceQuotasResponse "
       "GetResourceQuotaRequest GetResourceQuotaJSONRequest GetResourceQuotaJSONResponse ComputeResourceQuotaRequest "
       "CreateResourceQuotaRequest CreateResourceQuotaResponse UpdateResourceQuotaRequest UpdateResourceQuotaResponse",
       ""},
      {"core/v1alpha1/limitrange.proto",
       "LimitRange LimitRangeSpec LimitRangeItem ListClusterLimitRangesRequest ListClusterLimitRangesResponse "
       "ListLimitRangesRequest ListLimitRangesResponse GetLimitRangeRequest GetLimitRangeJSONRequest "
       "GetLimitRangeJSONResponse CreateLimitRangeRequest CreateLimitRangeResponse UpdateLimitRangeRequest "
       "UpdateLimitRangeResponse DeleteLimitRangeRequest",
       ""},
      {"core/v1alpha1/service.proto",
       "Service ServiceSpec ServicePort ServiceStatus LoadBalancerStatus LoadBalancerIngress PortStatus "
       "ListClusterServicesRequest ListClusterServicesResponse ListServicesRequest ListServicesResponse "
       "GetServiceRequest ListPodsByServiceRequest ListPodsByServiceResponse GetServiceJSONRequest "
       "GetServiceJSONResponse CreateServiceRequest CreateServiceResponse UpdateServiceRequest UpdateServiceResponse "
       "PatchServiceRequest PatchServiceResponse DeleteServiceRequest",
       "ServiceType"},
      {"core/v1alpha1/configmap.proto",
       "ConfigMap ListClusterConfigMapsRequest ListClusterConfigMapsResponse ListConfigMapsRequest "
       "ListConfigMapsResponse GetConfigMapRequest GetConfigMapJSONRequest GetConfigMapJSONResponse "
       "CreateConfigMapRequest CreateConfigMapResponse UpdateConfigMapRequest UpdateConfigMapResponse "
       "PatchConfigMapRequest PatchConfigMapResponse DeleteConfigMapRequest",
       ""},
      {"core/v1alpha1/secret.proto",
       "Secret ListClusterSecretsRequest ListClusterSecretsResponse ListSecretsRequest ListSecretsResponse "
       "GetSecretRequest GetSecretJSONRequest GetSecretJSONResponse CreateSecretRequest CreateSecretResponse "
       "UpdateSecretRequest UpdateSecretResponse DeleteSecretRequest PatchSecretRequest PatchSecretResponse",
       ""},
      {"core/v1alpha1/serviceaccount.proto",
       "ServiceAccount ListServiceAccountsRequest ListServiceAccountsResponse GetServiceAccountRequest "
       "CreateServiceAccountRequest CreateServiceAccountResponse UpdateServiceAccountRequest "
       "UpdateServiceAccountResponse DeleteServiceAccountRequest",
       ""},
      {"apps/v1alpha1/deployment.proto",
       "Deployment DeploymentSpec DeploymentStatus DeleteDeploymentRequest PauseDeploymentRequest "
       "PauseDeploymentResponse ResumeDeploymentRequest ResumeDeploymentResponse RestartDeploymentRequest "
       "RestartDeploymentResponse StartDeploymentRequest StartDeploymentResponse StopDeploymentRequest "
       "StopDeploymentResponse RollbackDeploymentRequest RollbackDeploymentResponse ListDeploymentsResponse "
       "ListAllDeploymentsRequest ListDeploymentsRequest ListClusterDeploymentsRequest PatchDeploymentRequest "
       "PatchDeploymentResponse",
       ""},
      {"apps/v1alpha1/controllerrevision.proto",
       "ControlleRrevision ListControllerRevisionsRequest ListControllerRevisionsResponse", ""},
      {"apps/v1alpha1/replicaset.proto",
       "ReplicaSet ReplicaSetSpec ReplicaSetStatus ReplicaSetCondition ListClusterReplicaSetsRequest "
       "ListClusterReplicaSetsResponse ListReplicaSetsRequest ListReplicaSetsResponse GetReplicaSetRequest "
       "GetReplicaSetJSONRequest GetReplicaSetJSONResponse UpdateReplicaSetRequest UpdateReplicaSetResponse "
       "DeleteReplicaSetRequest",
       ""},
      {"apps/v1alpha1/statefulset.proto",
       "StatefulSet StatefulSetSpec StatefulSetStatus DeleteStatefulSetRequest StatefulSetUpdateStrategy "
       "VolumeClaimTemplatesSpecResourcesRequests VolumeClaimTemplatesSpecResources VolumeClaimTemplatesSpec "
       "RestartStatefulSetRequest RestartStatefulSetResponse StartStatefulSetRequest StartStatefulSetResponse "
       "StopStatefulSetRequest StopStatefulSetResponse RollbackStatefulSetRequest RollbackStatefulSetResponse "
       "ListStatefulSetsResponse ListAllStatefulSetsRequest ListStatefulSetsRequest ListClusterStatefulSetsRequest "
       "PatchStatefulSetRequest PatchStatefulSetResponse",
       ""},
      {"apps/v1alpha1/daemonset.proto",
       "DaemonSet DaemonSetSpec DaemonSetStatus DeleteDaemonSetRequest RestartDaemonSetRequest "
       "ListRevisionsByDaemonSetRequest ListRevisionsByDaemonSetResponse RestartDaemonSetResponse "
       "RollbackDaemonSetRequest RollbackDaemonSetResponse ListDaemonSetsResponse ListAllDaemonSetsRequest "
       "ListDaemonSetsRequest ListClusterDaemonSetsRequest PatchDaemonSetRequest PatchDaemonSetResponse",
       ""},
      {"apps/v1alpha1/request.proto",
       "GetWorkloadRequest ListPodsByDeploymentRequest ListPodsByStatefulSetRequest ListPodsByDaemonSetRequest "
       "ListServicesByDeploymentRequest ListServicesByStatefulSetRequest ListServicesByDaemonSetRequest "
       "ListServicesByWorkloadNameResponse ListPodsByWorkloadNameResponse ListPodContainerRequest "
       "ListPodContainerResponse ListClusterWorkloadsRequest CreateWorkloadByJSONRequest GetWorkloadJSONRequest "
       "UpdateWorkloadByJSONRequest WorkloadJSON",
       "WorkloadKind"},
      {"addon/v1alpha1/helmrepo.proto",
       "HelmRepo RepoSpec RepoStatus CreateHelmRepoRequest ListHelmReposRequest ListHelmReposResponse "
       "GetHelmRepoRequest GetHelmRepoJSONRequest GetHelmRepoJSONResponse UpdateHelmRepoRequest "
       "RefreshHelmRepoRequest DeleteHelmRepoRequest",
       "RepoPhase VerificationMethod"},
      {"addon/v1alpha1/helmchart.proto",
       "HelmChartVersion HelmChartVersions Metadata Maintainer Dependency ListHelmChartsRequest "
       "ListHelmChartsResponse GetHelmChartRequest GetHelmChartResponse GetHelmChartDisplayRequest "
       "GetHelmChartDisplayResponse ListClusterInstalledHelmChartRequest ListClusterInstalledHelmChartResponse",
       "Category"},
      {"addon/v1alpha1/helmrelease.proto",
       "HelmRelease ReleaseStatus Summary ReleaseSpec ReleaseInfo HelmChart ReleaseResource Resource "
       "ListClusterHelmReleasesRequest ListClusterHelmReleasesResponse ListHelmReleasesRequest "
       "ListHelmReleasesResponse HelmChartInstall CreateHelmReleaseRequest CreateHelmReleaseResponse "
       "GetHelmReleaseRequest ListHelmReleaseResourcesRequest ListHelmReleaseResourcesResponse "
       "ListHelmReleaseRevisionsRequest ListHelmReleaseRevisionsResponse Revision GetHelmReleaseJSONRequest "
       "GetHelmReleaseJSONResponse DeleteHelmReleaseRequest DeleteHelmReleaseResponse HelmChartUpgrade "
       "UpdateHelmReleaseRequest UpdateHelmReleaseResponse RollbackHelmReleaseRequest RollbackHelmReleaseResponse "
       "GetHelmInstallConfigRequest HelmInstallConfig",
       "ReleasePhase ResourcePhase"},
      {"addon/v1alpha1/helmoperation.proto",
       "HelmOperation HelmOperationStatus ListClusterHelmOperationsRequest ListClusterHelmOperationsResponse "
       "ListHelmOperationsRequest ListHelmOperationsResponse GetHelmOperationRequest GetHelmOperationJSONRequest "
       "GetHelmOperationJSONResponse DeleteHelmOperationRequest",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Paths in the table leave out the common prefix. The full one must match the name under which
    // the file was compiled, or the lookup gives nullptr and the assertion ends the whole test,
    // later rows included.
    const pb::FileDescriptor* f = Pool()->FindFileByName(std::string("trevik.io/api/") + c.file);
    ASSERT_NE(f, nullptr);
    std::string messages;
    // The separator goes before each name except the first, so the joined text has no trailing
    // space and can be compared with the table as it is.
    for (int i = 0; i < f->message_type_count(); ++i) messages += (i ? " " : "") + f->message_type(i)->name();
    std::string enums;
    for (int i = 0; i < f->enum_type_count(); ++i) enums += (i ? " " : "") + f->enum_type(i)->name();
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
  }
}

// Whole field tables of the messages whose names, numbers or order are odd:
// "number name type" in declaration order.
TEST(TrevikResourceSchema, FieldTablesWithTheirQuirks) {
  // message leaves out the common "trevik.io.api." prefix. fields joins the entries with "; ", and
  // a type from another package shows up by its short name.
  struct Case {
    const char* message;
    const char* fields;
  };
  // Field numbers are what goes over the wire, so a gap or an odd number must stay as it is even
  // where the order looks untidy. Spelling matters as well, since the JSON name and the generated
  // accessors derive from it.
  const std::vector<Case> cases = {
      // A list request spells its namespace field "namesapce".
      {"core.v1alpha1.ListServiceAccountsRequest",
       "1 cluster string; 2 namesapce string; 3 page int32; 4 page_size int32; 5 name string; 6 sort_by SortBy; "
       "7 sort_dir SortDir; 8 label_selector string; 9 field_selector string; 10 fuzzy_name string"},
      {"core.v1alpha1.GetServiceAccountRequest", "1 cluster string; 2 namespace string; 3 name string"},
      {"core.v1alpha1.ServiceSpec",
       "1 ports repeated ServicePort; 2 selector map<string,string>; 3 clusterIP string; "
       "4 clusterIPs repeated string; 5 type ServiceType; 6 externalIPs repeated string; "
       "7 session_affinity string; 8 load_balancerIP string; 9 IP_families repeated string"},
      {"core.v1alpha1.ServicePort",
       "1 name string; 2 protocol string; 3 app_protocol string; 4 port int32; 5 target_port string; "
       "6 node_port int32"},
      {"core.v1alpha1.Event",
       "1 involved_object ObjectReference; 2 reason string; 3 message string; 4 source EventSource; "
       "5 lastTimestamp int64; 6 type EventType"},
      {"core.v1alpha1.ListClusterEventsRequest",
       "1 cluster string; 2 page int32; 3 page_size int32; 4 sort_by SortBy; 5 sort_dir SortDir; "
       "6 type repeated EventType; 7 kind string; 8 name string"},
      {"core.v1alpha1.PersistentVolumeSpec",
       "1 capacity map<string,string>; 2 access_modes repeated PersistentVolumeAccessMode; "
       "3 claim_ref ObjectReference; 4 persistent_volume_reclaim_policy PersistentVolumeReclaimPolicy; "
       "5 storage_class_name string; 6 mount_options repeated string; 7 volume_mode PersistentVolumeMode; "
       "8 node_affinity VolumeNodeAffinity"},
      {"core.v1alpha1.PersistentVolumeClaimStatus",
       "1 phase Phase; 2 access_modes repeated PersistentVolumeAccessMode; 3 capacity ResourceList; "
       "4 conditions repeated PersistentVolumeClaimCondition; 5 pod_name repeated string; 6 snapshot_count int32"},
      // No field 3.
      {"core.v1alpha1.CreatePersistentVolumeClaimRequest", "1 cluster string; 2 namespace string; 4 data string"},
      {"core.v1alpha1.CreatePersistentVolumeClaimSnapshotRequest",
       "1 cluster string; 2 namespace string; 3 data string"},
      {"core.v1alpha1.LimitRangeItem",
       "1 type string; 2 max map<string,string>; 3 min map<string,string>; 4 default map<string,string>; "
       "5 default_request map<string,string>; 6 max_limit_request_ratio map<string,string>"},
      {"core.v1alpha1.ConfigMap",
       "1 metadata ObjectMeta; 2 immutable bool; 3 data map<string,string>; 4 binary_data map<string,bytes>"},
      {"core.v1alpha1.Secret",
       "1 metadata ObjectMeta; 2 immutable bool; 3 data map<string,string>; 4 string_data map<string,string>; "
       "5 type string"},
      {"core.v1alpha1.ListSecretsRequest",
       "1 cluster string; 2 page int32; 3 page_size int32; 4 namespace string; 5 name string; 6 sort_by SortBy; "
       "7 sort_dir SortDir; 8 label_selector string; 9 field_selector string; 10 type string; "
       "11 only_metadata bool; 12 fuzzy_name string"},
      {"core.v1alpha1.PatchSecretRequest",
       "1 cluster string; 2 namespace string; 3 name string; 4 data map<string,string>"},
      {"apps.v1alpha1.ControlleRrevision", "1 metadata ObjectMeta; 2 data Deployment; 3 revision int64"},
      {"apps.v1alpha1.DeploymentStatus",
       "1 availableReplicas int32; 2 readyReplicas int32; 3 replicas int32; 4 state WorkloadState; "
       "5 conditions repeated Condition"},
      // 6 and 7 unassigned.
      {"apps.v1alpha1.ListClusterDeploymentsRequest",
       "1 cluster string; 2 page int32; 3 page_size int32; 4 name string; 5 phase WorkloadState; "
       "8 sort_by SortBy; 9 sort_dir SortDir; 10 label_selector string; 11 field_selector string; "
       "12 fuzzy_name string"},
      {"apps.v1alpha1.ListClusterDaemonSetsRequest",
       "1 cluster string; 2 page int32; 3 page_size int32; 4 name string; 5 phase WorkloadState; "
       "6 sort_by SortBy; 7 sort_dir SortDir; 8 label_selector string; 9 field_selector string; "
       "10 fuzzy_name string"},
      {"apps.v1alpha1.ListAllStatefulSetsRequest",
       "1 cluster repeated string; 2 namespace string; 3 page int32; 4 page_size int32; 5 name string; "
       "6 phase WorkloadState; 7 sort_by SortBy; 8 sort_dir SortDir; 9 label_selector string; "
       "10 field_selector string; 11 fuzzy_name string; 12 show_virtual_cluster bool"},
      // Numbers begin at 3.
      {"apps.v1alpha1.ReplicaSet", "3 metadata ObjectMeta; 4 spec ReplicaSetSpec; 5 status ReplicaSetStatus"},
      {"apps.v1alpha1.ReplicaSetCondition",
       "1 type string; 2 status string; 3 lastTransitionTime int64; 4 reason string; 5 message string"},
      {"apps.v1alpha1.ListReplicaSetsRequest",
       "1 cluster string; 2 namespace string; 3 kind Kind; 4 kind_name string; 5 name string; 7 sort_by SortBy; "
       "8 sort_dir SortDir; 9 page int32; 10 page_size int32; 11 label_selector string; 12 field_selector string; "
       "13 fuzzy_name string"},
      {"apps.v1alpha1.StatefulSetSpec",
       "1 replicas int32; 2 pod_management_policy string; 3 revisionHistory_limit int32; 4 selector LabelSelector; "
       "5 service_name string; 6 template PodTemplateSpec; 7 update_strategy StatefulSetUpdateStrategy; "
       "8 volume_claim_templates repeated PersistentVolumeClaim"},
      {"apps.v1alpha1.VolumeClaimTemplatesSpec",
       "1 accessModes repeated string; 2 resources VolumeClaimTemplatesSpecResources; 3 selector Selector; "
       "4 volumeMode string"},
      // Declared in the order 2, 3, 1, 4, 5.
      {"apps.v1alpha1.ListRevisionsByDaemonSetRequest",
       "2 cluster string; 3 namespace string; 1 daemonset string; 4 page int32; 5 page_size int32"},
      {"apps.v1alpha1.RestartDaemonSetResponse", "1 daemon_set DaemonSet"},
      // Declared in the order 1, 2, 3, 8, 9, 10, 4, 7, 11.
      {"apps.v1alpha1.ListPodsByDaemonSetRequest",
       "1 daemonset string; 2 cluster string; 3 namespace string; 8 page int32; 9 page_size int32; "
       "10 name string; 4 phase Phase; 7 sort_by SortBy; 11 sort_dir SortDir"},
      {"apps.v1alpha1.ListPodsByStatefulSetRequest",
       "1 statefulset string; 2 cluster string; 3 namespace string; 4 page int32; 5 page_size int32; "
       "6 name string; 7 phase Phase; 8 sort_by SortBy; 9 sort_dir SortDir"},
      {"apps.v1alpha1.GetWorkloadRequest", "1 name string; 2 cluster string; 3 namespace string"},
      {"apps.v1alpha1.ListClusterWorkloadsRequest",
       "1 cluster string; 2 page int32; 3 page_size int32; 4 name string; 5 phase WorkloadState; "
       "8 sort_by SortBy; 9 sort_dir SortDir; 10 label_selector string; 11 field_selector string; "
       "12 fuzzy_name string"},
      {"apps.v1alpha1.GetWorkloadJSONRequest",
       "1 cluster string; 2 namespace string; 3 kind WorkloadKind; 4 name string; 5 stable bool"},
      {"apps.v1alpha1.ListServicesByWorkloadNameResponse", "1 data repeated Service"},
      // No field 4.
      {"addon.v1alpha1.RepoStatus",
       "1 phase RepoPhase; 2 index_config_map_name string; 3 index_config_map_namespace string; "
       "5 download_time int64; 6 url string; 7 conditions repeated Condition"},
      {"addon.v1alpha1.CreateHelmRepoRequest",
       "1 cluster string; 2 name string; 3 description string; 4 url string; 5 verification_method "
       "VerificationMethod; 6 user_name string; 7 password string; 8 token string; 9 labels map<string,string>; "
       "10 annotations map<string,string>"},
      {"addon.v1alpha1.ListHelmChartsResponse.CategoryItem",
       "1 others_nums int32; 2 storage_nums int32; 3 network_nums int32; 4 monitor_nums int32; "
       "5 database_nums int32; 6 dataService_nums int32; 7 infra_nums int32; 8 security_nums int32; "
       "9 ecoapp_nums int32; 10 bigdata_nums int32; 11 iotedge_nums int32"},
      {"addon.v1alpha1.ListHelmChartsResponse",
       "1 data repeated HelmChartVersion; 2 categories CategoryItem; 3 pagination Pagination"},
      {"addon.v1alpha1.ListClusterInstalledHelmChartResponse", "1 entries map<string,HelmChartVersions>"},
      {"addon.v1alpha1.CreateHelmReleaseRequest",
       "1 cluster string; 2 namespace string; 3 repo string; 4 timeout string; 5 wait bool; 6 atomic bool; "
       "7 debug bool; 8 disable_hooks bool; 9 disable_open_api_validation bool; 10 create_namespace bool; "
       "11 check_release_name BoolValue; 12 charts repeated HelmChartInstall"},
      // No field 12.
      {"addon.v1alpha1.UpdateHelmReleaseRequest",
       "1 cluster string; 2 namespace string; 3 name string; 4 repo string; 5 timeout string; 6 wait bool; "
       "7 atomic bool; 8 debug bool; 9 disable_hooks bool; 10 disable_open_api_validation bool; 11 force bool; "
       "13 max_history int32; 14 install bool; 15 cleanup_on_fail bool; 16 charts repeated HelmChartUpgrade"},
      // From 2, 7 skipped.
      {"addon.v1alpha1.HelmOperationStatus",
       "2 action string; 3 chart string; 4 version string; 5 release string; 6 namespace string; 8 token string; "
       "9 command repeated string; 10 job_name string; 11 job_namespace string; 12 job_created bool; "
       "13 phase Phase; 14 pod_created bool; 15 conditions repeated Condition"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("trevik.io.api.") + c.message;
    SCOPED_TRACE(name);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    // Comparing the table as one string catches a field that was renamed, renumbered, retyped,
    // moved, added or dropped. The failure message then shows both tables side by side.
    EXPECT_EQ(Fields(d), c.fields);
  }
  // The wrapper's full name, and the chart map's value type, from their own
  // packages.
  const auto* check = addon::CreateHelmReleaseRequest::descriptor()->FindFieldByName("check_release_name");
  // The table shows just "BoolValue". Comparing descriptor pointers proves that it is the
  // well-known wrapper and not another type with that short name.
  EXPECT_EQ(check->message_type(), pb::BoolValue::descriptor());
  // Several messages have a nested enum called Phase, and the table prints them alike. The pointer
  // settles which one it is. field(0) counts in declaration order, not by field number.
  EXPECT_EQ(core::PersistentVolumeClaimStatus::descriptor()->field(0)->enum_type(),
            core::PersistentVolumeClaimStatus::Phase_descriptor());
  // Index 6 is the seventh declared field. With the numbers declared as 1, 2, 3, 8, 9, 10, 4, that
  // is number 4, phase, whose enum comes from PodStatus in the core package.
  EXPECT_EQ(apps::ListPodsByDaemonSetRequest::descriptor()->field(6)->enum_type(), core::PodStatus::Phase_descriptor());
}

// JSON names follow protobuf's rule: each underscore is dropped and the letter after it becomes
// upper case, while other letters keep their case. So dataService_nums becomes dataServiceNums,
// IP_families becomes IPFamilies, and a name without an underscore, such as clusterIPs, stays the
// same.
TEST(TrevikResourceSchema, JsonNames) {
  struct Case {
    const pb::Descriptor* d;
    const char* field;
    const char* json;
  };
  // Some pairs show that different fields can share a JSON name. ready_replicas of a stateful set
  // and readyReplicas of a deployment both give readyReplicas, though their C++ accessors differ.
  const std::vector<Case> cases = {
      {core::ServiceSpec::descriptor(), "IP_families", "IPFamilies"},
      {core::ServiceSpec::descriptor(), "load_balancerIP", "loadBalancerIP"},
      {core::ServiceSpec::descriptor(), "clusterIPs", "clusterIPs"},
      {core::ServiceSpec::descriptor(), "session_affinity", "sessionAffinity"},
      {core::ListServiceAccountsRequest::descriptor(), "namesapce", "namesapce"},
      {core::Event::descriptor(), "lastTimestamp", "lastTimestamp"},
      {core::Event::descriptor(), "involved_object", "involvedObject"},
      {core::LimitRangeItem::descriptor(), "default", "default"},
      {core::LimitRangeItem::descriptor(), "max_limit_request_ratio", "maxLimitRequestRatio"},
      {core::ConfigMap::descriptor(), "binary_data", "binaryData"},
      {core::Secret::descriptor(), "string_data", "stringData"},
      {apps::StatefulSetSpec::descriptor(), "revisionHistory_limit", "revisionHistoryLimit"},
      {apps::StatefulSetStatus::descriptor(), "ready_replicas", "readyReplicas"},
      {apps::DeploymentStatus::descriptor(), "readyReplicas", "readyReplicas"},
      {apps::RestartStatefulSetResponse::descriptor(), "stateful_set", "statefulSet"},
      {apps::RestartDaemonSetResponse::descriptor(), "daemon_set", "daemonSet"},
      {apps::ListRevisionsByDaemonSetRequest::descriptor(), "daemonset", "daemonset"},
      {addon::ListHelmChartsResponse::CategoryItem::descriptor(), "dataService_nums", "dataServiceNums"},
      {addon::ListHelmReleaseResourcesRequest::descriptor(), "helmrelease", "helmrelease"},
      {addon::CreateHelmReleaseRequest::descriptor(), "check_release_name", "checkReleaseName"},
      {addon::CreateHelmReleaseRequest::descriptor(), "disable_open_api_validation", "disableOpenApiValidation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d->full_name() + "." + c.field);
    // The lookup takes the name from the schema, not the JSON name, so a field renamed in the
    // schema fails here before the JSON name is compared.
    const pb::FieldDescriptor* f = c.d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->json_name(), c.json);
  }
}

TEST(TrevikResourceSchema, EnumValues) {
  // values lists NAME=number pairs, separated by spaces.
  struct Case {
    const pb::EnumDescriptor* e;
    const char* values;
  };
  // Enums with the same name do not share numbers. StatefulSet is 2 in the Kind of
  // ListEventsRequest and of ListServicesRequest but 1 in that of ListControllerRevisionsRequest,
  // so a number must not be carried from one to the other. The numbers of Category don't follow
  // the fields of CategoryItem either: CATEGORY_INFRA is 11 while infra_nums is field 7.
  const std::vector<Case> cases = {
      {core::EventType_descriptor(), "EVENT_TYPE_UNSPECIFIED=0 Normal=1 Warning=2"},
      {core::ListEventsRequest::Kind_descriptor(),
       "KIND_UNSPECIFIED=0 Deployment=1 StatefulSet=2 DaemonSet=3 Pod=4 Service=5 Ingress=6 Job=7 CronJob=8 "
       "HorizontalPodAutoscaler=9 ReplicaSet=10 CronHPA=11 PersistentVolumeClaim=12"},
      {core::PersistentVolumeMode_descriptor(), "PERSISTENT_VOLUME_MODE_UNSPECIFIED=0 Block=1 Filesystem=2"},
      {core::PersistentVolumeReclaimPolicy_descriptor(),
       "PERSISTENT_VOLUME_RECLAIM_POLICY_UNSPECIFIED=0 Recycle=1 Delete=2 Retain=3"},
      {core::PersistentVolumeAccessMode_descriptor(),
       "PERSISTENT_VOLUME_ACCESS_MODE_UNSPECIFIED=0 ReadWriteOnce=1 ReadOnlyMany=2 ReadWriteMany=3 "
       "ReadWriteOncePod=4"},
      {core::PersistentVolumeStatus::Phase_descriptor(),
       "PHASE_UNSPECIFIED=0 Pending=1 Available=2 Bound=3 Released=4 Failed=5"},
      {core::PersistentVolumeClaimSpec::VolumeMode_descriptor(), "VOLUME_MODE_UNSPECIFIED=0 Block=1 Filesystem=2"},
      {core::PersistentVolumeClaimStatus::Phase_descriptor(), "PHASE_UNSPECIFIED=0 Pending=1 Bound=2 Lost=3"},
      {core::ServiceType_descriptor(),
       "SERVICE_TYPE_UNSPECIFIED=0 ClusterIP=1 NodePort=2 LoadBalancer=3 ExternalName=4"},
      {core::ListServicesRequest::Kind_descriptor(), "KIND_UNSPECIFIED=0 Deployment=1 StatefulSet=2 DaemonSet=3"},
      {apps::ListControllerRevisionsRequest::Kind_descriptor(), "KIND_UNSPECIFIED=0 StatefulSet=1 DaemonSet=2"},
      {apps::ListReplicaSetsRequest::Kind_descriptor(), "KIND_UNSPECIFIED=0 Deployment=1"},
      {apps::WorkloadKind_descriptor(),
       "deployments=0 statefulsets=1 daemonsets=2 jobs=3 cronjobs=4 pods=5 replicasets=6"},
      {addon::RepoPhase_descriptor(), "REPOSITORY_PHASE_UNSPECIFIED=0 UNKNOWN=1 ACTIVE=2"},
      {addon::VerificationMethod_descriptor(), "VERIFICATION_METHOD_UNSPECIFIED=0 None=1 BasicAuth=2"},
      {addon::Category_descriptor(),
       "CATEGORY_UNSPECIFIED=0 CATEGORY_OTHERS=1 CATEGORY_STORAGE=2 CATEGORY_NETWORKING=3 CATEGORY_MONITORING=4 "
       "CATEGORY_DATABASE=5 CATEGORY_DATASERVICE=6 CATEGORY_ECOAPP=7 CATEGORY_BIGDATA=8 CATEGORY_SECURITY=9 "
       "CATEGORY_IOTEDGE=10 CATEGORY_INFRA=11"},
      {addon::ReleasePhase_descriptor(),
       "RELEASE_PHASE_UNSPECIFIED=0 unknown=1 deployed=2 uninstalled=3 superseded=4 failed=5 uninstalling=6 "
       "pending_install=7 pending_upgrade=8 pending_rollback=9"},
      {addon::ResourcePhase_descriptor(),
       "RESOURCE_PHASE_UNSPECIFIED=0 InProgress=1 Failed=2 Current=3 Terminating=4 Unknown=5"},
      {addon::HelmOperationStatus::Phase_descriptor(),
       "PHASE_UNSPECIFIED=0 Running=1 Succeeded=2 Failed=3 Blocked=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(Values(c.e), c.values);
  }
}

// An index path locates a type within its file. A top-level type has one index; a nested one has
// the index of its outer message followed by its own. Messages and enums are counted separately,
// so the first enum of a file is {0} although the first message is {0} too.
TEST(TrevikResourceSchema, IndexPaths) {
  using oskel::proto::IndexPath;
  // got is computed while the table is being built, so each row pairs a finished result with its
  // expected path, and messages and enums fit in one list.
  struct Case {
    const char* what;
    std::vector<int> got;
    std::vector<int> want;
  };
  // The indexes agree with the declaration orders tested above. ListEventsRequest is the eighth
  // message of its file and Kind its first enum, which gives {7, 0}. HelmInstallConfig is the last
  // of 32 messages, so its path is {31}. A path alone doesn't identify a type: {1, 0} occurs for
  // several, each in its own file.
  const std::vector<Case> cases = {
      {"ListEventsRequest.Kind", IndexPath(core::ListEventsRequest::Kind_descriptor()), {7, 0}},
      {"EventType", IndexPath(core::EventType_descriptor()), {0}},
      {"PersistentVolumeAccessMode", IndexPath(core::PersistentVolumeAccessMode_descriptor()), {2}},
      {"PersistentVolumeStatus.Phase", IndexPath(core::PersistentVolumeStatus::Phase_descriptor()), {3, 0}},
      {"PersistentVolumeClaimSpec.VolumeMode", IndexPath(core::PersistentVolumeClaimSpec::VolumeMode_descriptor()),
       {1, 0}},
      {"UpdatePersistentVolumeClaimResponse", IndexPath(core::UpdatePersistentVolumeClaimResponse::descriptor()),
       {27}},
      {"ListServicesRequest.Kind", IndexPath(core::ListServicesRequest::Kind_descriptor()), {9, 0}},
      {"DeleteSecretRequest", IndexPath(core::DeleteSecretRequest::descriptor()), {12}},
      {"ControlleRrevision", IndexPath(apps::ControlleRrevision::descriptor()), {0}},
      {"ListControllerRevisionsRequest.Kind", IndexPath(apps::ListControllerRevisionsRequest::Kind_descriptor()),
       {1, 0}},
      {"ListReplicaSetsRequest.Kind", IndexPath(apps::ListReplicaSetsRequest::Kind_descriptor()), {6, 0}},
      {"WorkloadKind", IndexPath(apps::WorkloadKind_descriptor()), {0}},
      {"WorkloadJSON", IndexPath(apps::WorkloadJSON::descriptor()), {15}},
      {"ListRevisionsByDaemonSetRequest", IndexPath(apps::ListRevisionsByDaemonSetRequest::descriptor()), {5}},
      {"PatchStatefulSetResponse", IndexPath(apps::PatchStatefulSetResponse::descriptor()), {21}},
      {"RepoSpec.SecretReference", IndexPath(addon::RepoSpec::SecretReference::descriptor()), {1, 0}},
      {"VerificationMethod", IndexPath(addon::VerificationMethod_descriptor()), {1}},
      {"ListHelmChartsResponse.CategoryItem", IndexPath(addon::ListHelmChartsResponse::CategoryItem::descriptor()),
       {6, 0}},
      {"HelmOperationStatus.Phase", IndexPath(addon::HelmOperationStatus::Phase_descriptor()), {1, 0}},
      {"HelmChartInstall", IndexPath(addon::HelmChartInstall::descriptor()), {12}},
      {"HelmInstallConfig", IndexPath(addon::HelmInstallConfig::descriptor()), {31}},
      {"ResourcePhase", IndexPath(addon::ResourcePhase_descriptor()), {1}},
  };
  // There is no scoped trace here, so the name is added to the failure output; two differing
  // number lists would not say which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Names the registry knows and does not know.
TEST(TrevikResourceSchema, RegistryNames) {
  // found says whether the full name must resolve. Rows with false guard against a corrected
  // spelling or a wrongly placed enum value.
  struct Case {
    const char* name;
    bool message;  // else an enum value
    bool found;
  };
  // Protobuf places an enum value beside its enum, not inside it, so the enum's own name is
  // missing from the path. Warning of the top-level EventType is core.v1alpha1.Warning, and
  // Deployment of a nested Kind is ListReplicaSetsRequest.Deployment. This is also why two
  // top-level enums of one package can't share a value name: addon.v1alpha1.Failed belongs to
  // ResourcePhase, and ReleasePhase has failed in lower case.
  const std::vector<Case> cases = {
      {"apps.v1alpha1.ControlleRrevision", true, true},
      {"apps.v1alpha1.ControllerRevision", true, false},
      {"apps.v1alpha1.ListReplicaSetsRequest.Deployment", false, true},
      {"apps.v1alpha1.ListControllerRevisionsRequest.StatefulSet", false, true},
      {"apps.v1alpha1.deployments", false, true},
      {"apps.v1alpha1.replicasets", false, true},
      {"core.v1alpha1.ListEventsRequest.CronHPA", false, true},
      {"core.v1alpha1.Warning", false, true},
      {"core.v1alpha1.ReadWriteOncePod", false, true},
      {"core.v1alpha1.ClusterIP", false, true},
      // Nested values stay inside their message.
      {"core.v1alpha1.Lost", false, false},
      {"addon.v1alpha1.HelmOperationStatus.Blocked", false, true},
      {"addon.v1alpha1.Blocked", false, false},
      {"addon.v1alpha1.Failed", false, true},
      {"addon.v1alpha1.pending_install", false, true},
      {"addon.v1alpha1.None", false, true},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("trevik.io.api.") + c.name;
    // Messages and enum values have separate lookups, and each gives nullptr for an unknown name.
    // Comparing that outcome with found lets one line check both expected hits and expected
    // misses.
    if (c.message) {
      EXPECT_EQ(Pool()->FindMessageTypeByName(name) != nullptr, c.found) << name;
    } else {
      EXPECT_EQ(Pool()->FindEnumValueByName(name) != nullptr, c.found) << name;
    }
  }
  // Both revision lists, the general one and that of a daemon set, use the same message with the
  // odd spelling. Renaming it would affect both responses.
  EXPECT_EQ(apps::ListControllerRevisionsResponse::descriptor()->field(0)->message_type(),
            apps::ControlleRrevision::descriptor());
  EXPECT_EQ(apps::ListRevisionsByDaemonSetResponse::descriptor()->field(0)->message_type(),
            apps::ControlleRrevision::descriptor());
  // The stateful set file declares its own VolumeClaimTemplatesSpec, yet this field holds the
  // claim type of the core package. Code that fills the templates has to build core claims.
  EXPECT_EQ(apps::StatefulSetSpec::descriptor()->FindFieldByName("volume_claim_templates")->message_type(),
            core::PersistentVolumeClaim::descriptor());
}

// Numbers a message leaves unassigned: a field arriving under one is kept
// as unknown, never read into a declared field, and written back unchanged.
TEST(TrevikResourceSchema, UnassignedNumbersSurviveAsUnknownFields) {
  // The prototype is the immutable default instance of a generated class, which exists for the
  // whole program, so a raw pointer to it is fine. It serves to create fresh messages without
  // naming their class.
  struct Case {
    const pb::Message* prototype;
    int number;
  };
  // The numbers are the gaps of the field tables, such as 3 in the claim request or 1 and 2 in
  // ReplicaSet. Giving one of them to a new field makes its row fail.
  const std::vector<Case> cases = {
      {&core::CreatePersistentVolumeClaimRequest::default_instance(), 3},
      {&core::LimitRange::default_instance(), 3},
      {&apps::ReplicaSet::default_instance(), 1},
      {&apps::ReplicaSet::default_instance(), 2},
      {&apps::ListClusterDeploymentsRequest::default_instance(), 6},
      {&apps::ListClusterDeploymentsRequest::default_instance(), 7},
      {&apps::ListClusterStatefulSetsRequest::default_instance(), 7},
      {&apps::ListReplicaSetsRequest::default_instance(), 6},
      {&apps::ListPodsByDaemonSetRequest::default_instance(), 5},
      {&apps::ListPodsByDaemonSetRequest::default_instance(), 6},
      {&apps::ListClusterWorkloadsRequest::default_instance(), 6},
      {&addon::RepoStatus::default_instance(), 4},
      {&addon::UpdateHelmReleaseRequest::default_instance(), 12},
      {&addon::HelmOperationStatus::default_instance(), 1},
      {&addon::HelmOperationStatus::default_instance(), 7},
  };
  // The input is two bytes, a tag and the value 5. The tag is the number shifted left by 3 with
  // wire type 0 for a varint: number 12 gives 0x60. One byte is enough up to number 15, which
  // gives 0x78; a row with 16 or more would need a longer tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prototype->GetDescriptor()->full_name() + " #" + std::to_string(c.number));
    // Confirms first that the number really is free. If it were declared, the checks below would
    // fail in ways that hide the cause.
    ASSERT_EQ(c.prototype->GetDescriptor()->FindFieldByNumber(c.number), nullptr);
    // The field as a varint 5.
    const std::string wire = std::string(1, static_cast<char>(c.number << 3)) + '\x05';
    // New() returns a mutable message of the prototype's own class, and the caller owns it, hence
    // the unique_ptr.
    std::unique_ptr<pb::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(wire));
    // ListFields reports the declared fields that are populated. An empty list proves that the
    // value was not taken for a neighbouring field.
    std::vector<const pb::FieldDescriptor*> present;
    m->GetReflection()->ListFields(*m, &present);
    EXPECT_TRUE(present.empty());
    ASSERT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field(0).number(), c.number);
    // Byte equality holds because the unknown field is the only content. A program with an older
    // schema can therefore pass on a message from a newer one without losing data.
    EXPECT_EQ(m->SerializeAsString(), wire);
  }
}

// The same names under other numbers and types across look-alike messages.
TEST(TrevikResourceSchema, WireFormsOfLookalikes) {
  // kind is an enum here and a string in the cluster-wide request below. 0x18 is field 3 as a
  // varint (3 * 8 + 0) and 01 is Deployment.
  core::ListEventsRequest events;
  events.set_kind(core::ListEventsRequest::Deployment);
  EXPECT_EQ(Hex(events.SerializeAsString()), "18 01");  // enum, field 3
  // 0x3a is field 7 with a length (7 * 8 + 2 = 58), followed by the length 3 and the letters of
  // "Pod". Code shared by the two requests can't treat kind alike.
  core::ListClusterEventsRequest cluster_events;
  cluster_events.set_kind("Pod");
  EXPECT_EQ(Hex(cluster_events.SerializeAsString()), "3a 03 50 6f 64");  // text, field 7

  // name is field 1 in the first request and field 4 in the second, so the tags are 0x0a and 0x22.
  // Bytes of the first, read as the second, would put "n" into cluster without any parse error.
  apps::GetWorkloadRequest get;
  get.set_name("n");
  apps::GetWorkloadJSONRequest get_json;
  get_json.set_name("n");
  EXPECT_EQ(Hex(get.SerializeAsString()), "0a 01 6e");
  EXPECT_EQ(Hex(get_json.SerializeAsString()), "22 01 6e");

  // data is field 4 because number 3 is skipped, which gives the tag 0x22. The snapshot request,
  // which looks the same, has data at 3.
  core::CreatePersistentVolumeClaimRequest create_claim;
  create_claim.set_data("x");
  EXPECT_EQ(Hex(create_claim.SerializeAsString()), "22 01 78");

  // port is a number and target_port is text. 80 is sent as the varint 0x50 after the tag 0x20,
  // while "80" takes the tag 0x2a, the length 2 and the two characters 38 30.
  core::ServicePort port;
  port.set_port(80);
  port.set_target_port("80");
  EXPECT_EQ(Hex(port.SerializeAsString()), "20 50 2a 02 38 30");

  // Enum lists are written packed and read in either form.
  core::ListClusterServicesRequest services;
  // Packed means one tag for the whole list: 0x3a for field 7 with a length, then 2 bytes of
  // content, then ClusterIP = 1 and NodePort = 2.
  services.add_type(core::ClusterIP);
  services.add_type(core::NodePort);
  EXPECT_EQ(Hex(services.SerializeAsString()), "3a 02 01 02");
  // The unpacked form repeats the tag 0x38, field 7 as a varint, before each value: 3 is
  // LoadBalancer and 4 is ExternalName. Parsing clears the message first, so the two values added
  // before are gone and the size is 2, not 4.
  ASSERT_TRUE(services.ParseFromString(Unhex("38 03 38 04")));
  // This must stop the test on failure, because reading type(1) from a shorter list would be out
  // of range.
  ASSERT_EQ(services.type_size(), 2);
  EXPECT_EQ(services.type(1), core::ExternalName);

  // The revision list of a daemon set reads daemonset from field 1 although
  // it is declared third.
  apps::ListRevisionsByDaemonSetRequest revisions;
  // The bytes carry field 2 with "c" (0x63) first and field 1 with "d" (0x64) after it. Fields may
  // arrive in any order, since the tag and not the position decides where a value goes.
  ASSERT_TRUE(revisions.ParseFromString(Unhex("12 01 63 0a 01 64")));
  EXPECT_EQ(revisions.cluster(), "c");
  EXPECT_EQ(revisions.daemonset(), "d");
  // Index 0 is the first declared field, cluster, with number 2. Code that walks descriptors must
  // not take the index for the number.
  EXPECT_EQ(apps::ListRevisionsByDaemonSetRequest::descriptor()->field(0)->number(), 2);

  // A claim's data-source reference numbers api_group 1, kind 2, name 3.
  core::TypedLocalObjectReference ref;
  // The tags 0x0a, 0x12 and 0x1a are fields 1, 2 and 3, holding "g", "k" and "n". Joining them in
  // that order reveals a swap of any two.
  ASSERT_TRUE(ref.ParseFromString(Unhex("0a 01 67 12 01 6b 1a 01 6e")));
  EXPECT_EQ(ref.api_group() + ref.kind() + ref.name(), "gkn");

  // A present but empty metadata costs two bytes.
  core::ServiceAccount account;
  EXPECT_EQ(account.SerializeAsString(), "");
  // Calling the mutable accessor is enough to make the sub-message present, even if nothing is set
  // in it. The two bytes are the tag of field 1 and the length 0. Use the const getter when a read
  // must not change what is sent.
  account.mutable_metadata();
  EXPECT_EQ(Hex(account.SerializeAsString()), "0a 00");
}

// Numbers without a name stay in the field, encode unchanged and print as
// numbers.
TEST(TrevikResourceSchema, UnnamedEnumNumbersSurvive) {
  // wire is written in the form that Hex produces, so it serves both as the input and as the
  // expected output.
  struct Case {
    const pb::Message* prototype;
    const char* wire;
    const char* json;
  };
  // The values lie outside the named ones of their enums: 13 follows PersistentVolumeClaim = 12, 7
  // follows replicasets = 6, 5 follows Blocked = 4, and 10 follows pending_rollback = 9. The first
  // row uses the packed list form, where 12 is the tag of field 2 and 01 the length.
  const std::vector<Case> cases = {
      {&core::PersistentVolumeSpec::default_instance(), "12 01 07", R"({"accessModes":[7]})"},
      {&core::ServiceSpec::default_instance(), "28 07", R"({"type":7})"},
      {&core::ListEventsRequest::default_instance(), "18 0d", R"({"kind":13})"},
      {&apps::CreateWorkloadByJSONRequest::default_instance(), "18 07", R"({"kind":7})"},
      {&apps::DeploymentStatus::default_instance(), "20 04", R"({"state":4})"},
      {&apps::ListControllerRevisionsRequest::default_instance(), "18 03", R"({"kind":3})"},
      {&addon::HelmOperationStatus::default_instance(), "68 05", R"({"phase":5})"},
      {&addon::Summary::default_instance(), "08 0a", R"({"state":10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prototype->GetDescriptor()->full_name());
    std::unique_ptr<pb::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(Unhex(c.wire)));
    // These enums are open: a number without a name is stored in the field itself. It must not end
    // up among the unknown fields, where the normal getter would not see it, so a switch over such
    // an enum needs a default branch.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    EXPECT_EQ(Hex(m->SerializeAsString()), c.wire);
    EXPECT_EQ(Json(*m), c.json);
  }
  // The same holds for a value set in code. The cast is needed because no constant for 4 exists,
  // and EnumText then falls back to the decimal number.
  apps::DeploymentStatus status;
  status.set_state(static_cast<trevik::api::types::WorkloadState>(4));
  EXPECT_EQ(oskel::proto::EnumText(status.state()), "4");
}

// JSON readers take the JSON name or the field name, enums by name, 64-bit
// numbers as strings or numbers, bytes as base64.
TEST(TrevikResourceSchema, JsonReading) {
  // text is the expected message in protobuf's text form, which uses the schema's field names and
  // so shows into which field a JSON key was read.
  struct Case {
    const pb::Message* prototype;
    const char* json;
    const char* text;  // nullptr for a refused input
  };
  // The correctly spelled "namespace" is refused for service accounts because the parser rejects
  // unknown keys by default. The base64 "AAH/" decodes to the bytes 0, 1 and 255, printed as
  // \000\001\377. For the wrapper field, false creates a present but empty message, while null
  // leaves the field unset and the text empty. Output order comes from the schema, not from the
  // JSON: first_deployed is printed before status although it arrived second.
  const std::vector<Case> cases = {
      {&apps::StatefulSetSpec::default_instance(), R"({"revisionHistoryLimit":3})", "revisionHistory_limit: 3"},
      {&apps::StatefulSetSpec::default_instance(), R"({"revisionHistory_limit":3})", "revisionHistory_limit: 3"},
      {&addon::ListHelmChartsResponse::CategoryItem::default_instance(), R"({"dataServiceNums":2})",
       "dataService_nums: 2"},
      {&addon::ListHelmChartsResponse::CategoryItem::default_instance(), R"({"dataService_nums":2})",
       "dataService_nums: 2"},
      {&core::ServiceSpec::default_instance(),
       R"({"clusterIP":"10.0.0.1","loadBalancerIP":"1.2.3.4","IPFamilies":["IPv4"]})",
       R"(clusterIP: "10.0.0.1" load_balancerIP: "1.2.3.4" IP_families: "IPv4")"},
      {&core::ServiceSpec::default_instance(), R"({"load_balancerIP":"1.2.3.4","IP_families":["IPv6"]})",
       R"(load_balancerIP: "1.2.3.4" IP_families: "IPv6")"},
      {&core::ListServiceAccountsRequest::default_instance(), R"({"namesapce":"ns"})", R"(namesapce: "ns")"},
      {&core::ListServiceAccountsRequest::default_instance(), R"({"namespace":"ns"})", nullptr},
      {&core::Event::default_instance(), R"({"involvedObject":{"kind":"Pod"},"lastTimestamp":"5","type":"Warning"})",
       R"(involved_object { kind: "Pod" } lastTimestamp: 5 type: Warning)"},
      {&core::ListEventsRequest::default_instance(), R"({"kind":"CronHPA","type":["Warning","Normal"]})",
       "kind: CronHPA type: Warning type: Normal"},
      {&core::ListServicesRequest::default_instance(), R"({"kind":"StatefulSet"})", "kind: StatefulSet"},
      {&core::LimitRangeItem::default_instance(), R"({"default":{"cpu":"1"}})", R"(default { key: "cpu" value: "1" })"},
      {&core::ConfigMap::default_instance(), R"({"binaryData":{"k":"AAH/"}})",
       R"(binary_data { key: "k" value: "\000\001\377" })"},
      {&apps::GetWorkloadJSONRequest::default_instance(), R"({"kind":"cronjobs"})", "kind: cronjobs"},
      {&apps::GetWorkloadJSONRequest::default_instance(), R"({"name":"x"})", R"(name: "x")"},
      {&addon::RepoStatus::default_instance(), R"({"phase":"ACTIVE","downloadTime":"12"})",
       "phase: ACTIVE download_time: 12"},
      {&addon::RepoStatus::default_instance(), R"({"downloadTime":12})", "download_time: 12"},
      {&addon::ReleaseInfo::default_instance(), R"({"status":"pending_install","firstDeployed":7})",
       "first_deployed: 7 status: pending_install"},
      {&addon::CreateHelmReleaseRequest::default_instance(), R"({"checkReleaseName":false})",
       "check_release_name { }"},
      {&addon::CreateHelmReleaseRequest::default_instance(), R"({"checkReleaseName":null})", ""},
      {&addon::HelmOperationStatus::default_instance(), R"({"phase":"Blocked"})", "phase: Blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::unique_ptr<pb::Message> m(c.prototype->New());
    const bool ok = pb::util::JsonStringToMessage(c.json, m.get()).ok();
    // For a refused input just the status counts. The message may be partly filled after a failed
    // parse, so its content is not compared.
    if (c.text == nullptr) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(m->ShortDebugString(), c.text);
  }
}

// The flag is a wrapper message and not a plain bool, so unset, false and true can be told apart.
// Follow has_check_release_name() to see the difference; the value alone reads false in two of the
// three states.
TEST(TrevikResourceSchema, CheckReleaseNameHasThreeStates) {
  addon::CreateHelmReleaseRequest req;
  EXPECT_FALSE(req.has_check_release_name());
  // Reading through an absent sub-message gives its default instance, so this returns false
  // without creating anything. The next line confirms that nothing would be sent.
  EXPECT_FALSE(req.check_release_name().value());
  EXPECT_EQ(req.SerializeAsString(), "");
  EXPECT_EQ(Json(req), "{}");

  // The mutable call makes the wrapper present; its false is a default and is not written. That
  // leaves 5a for field 11 with a length (11 * 8 + 2 = 90) and the length 0.
  req.mutable_check_release_name()->set_value(false);
  EXPECT_TRUE(req.has_check_release_name());
  EXPECT_EQ(Hex(req.SerializeAsString()), "5a 00");
  EXPECT_EQ(Json(req), R"({"checkReleaseName":false})");

  // Now the wrapper has content: length 2, then 08 for its field 1 and 01 for true.
  req.mutable_check_release_name()->set_value(true);
  EXPECT_EQ(Hex(req.SerializeAsString()), "5a 02 08 01");
  EXPECT_EQ(Json(req), R"({"checkReleaseName":true})");

  // The plain flags have two states only.
  req.Clear();
  // Setting a plain bool to false is the same as never setting it. The receiver can't know that
  // the sender chose false.
  req.set_wait(false);
  EXPECT_EQ(req.SerializeAsString(), "");
}

TEST(TrevikResourceSchema, BinaryDataIsBase64AndSecretDataIsText) {
  // The sample bytes begin with a zero byte, so the string needs its explicit length of 3. Built
  // from the bare literal it would be empty.
  core::ConfigMap cm;
  (*cm.mutable_binary_data())["k"] = std::string("\x00\x01\xff", 3);
  (*cm.mutable_data())["t"] = "v";
  // The two maps are checked as separate parts of the text, so the test doesn't depend on the
  // order in which they are printed.
  std::string json = Json(cm);
  EXPECT_NE(json.find(R"("binaryData":{"k":"AAH/"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("data":{"t":"v"})"), std::string::npos) << json;
  core::ConfigMap back;
  // Reading the JSON back must restore the exact bytes, including the zero byte at the front and
  // 0xff, which is not valid UTF-8 text.
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.binary_data().at("k"), std::string("\x00\x01\xff", 3));

  // Secret data is declared as text, so JSON carries the very characters that were stored and no
  // encoding takes place. If a value has to be base64, the code that fills the map must encode it,
  // and readers must decode it themselves.
  core::Secret secret;
  (*secret.mutable_data())["k"] = "AAH/";
  EXPECT_EQ(Json(secret), R"({"data":{"k":"AAH/"}})");
}

// This enum has no "unspecified" value at zero. A request that leaves kind out therefore means
// deployments, and a receiver can't detect a forgotten kind.
TEST(TrevikResourceSchema, WorkloadKindZeroIsDeployments) {
  apps::CreateWorkloadByJSONRequest req;
  EXPECT_EQ(req.kind(), apps::deployments);
  EXPECT_EQ(oskel::proto::EnumText(req.kind()), "deployments");
  // Setting the zero value explicitly changes nothing on the wire. The first kind that shows up in
  // the output is statefulsets, with the number 1.
  req.set_kind(apps::deployments);
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_kind(apps::statefulsets);
  EXPECT_EQ(Json(req), R"({"kind":"statefulsets"})");
}

// The apps files' compressed descriptors: made once, the same bytes every
// time, and the registered descriptor when unpacked.
TEST(TrevikResourceSchema, CompressedDescriptorsOfTheAppsFiles) {
  // The names are completed to full paths below. They are the six files of the apps package whose
  // declaration order is tested at the top.
  for (const char* name : {"controllerrevision", "daemonset", "deployment", "replicaset", "request", "statefulset"}) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* f =
        Pool()->FindFileByName(std::string("trevik.io/api/apps/v1alpha1/") + name + ".proto");
    ASSERT_NE(f, nullptr);
    // Both results are bound as references. The address comparison proves that the second call
    // returns the stored string and doesn't compress again; with copies it would fail.
    const std::string& first = oskel::proto::CompressedFileDescriptor(f);
    const std::string& second = oskel::proto::CompressedFileDescriptor(f);
    EXPECT_EQ(&first, &second);
    ASSERT_GE(first.size(), 2u);
    // 1f 8b is the two-byte mark at the start of gzip data, so the content is gzip and not a bare
    // deflate stream.
    EXPECT_EQ(Hex(first.substr(0, 2)), "1f 8b");
    // The file as the schema compiler describes it, JSON names included.
    pb::FileDescriptorProto plain;
    // The order matters: CopyTo fills the description but leaves out JSON names, and
    // CopyJsonNameTo adds them to the fields already there.
    f->CopyTo(&plain);
    f->CopyJsonNameTo(&plain);
    // The comparison is made on the unpacked bytes, because the compressed ones may differ between
    // compressor versions and settings for the same content.
    EXPECT_EQ(oskel::proto::Gunzip(first), plain.SerializeAsString());
  }
  // A description pairs the compressed file with the index path inside it, and together they
  // identify the type. The address check shows that compressed refers to the shared string and is
  // no copy of its own.
  const auto ref = oskel::proto::Describe<apps::ControlleRrevision>();
  EXPECT_EQ(ref.path, std::vector<int>{0});
  EXPECT_EQ(&ref.compressed, &oskel::proto::CompressedFileDescriptor(apps::ControlleRrevision::descriptor()->file()));
  // The enum has the path {0} as well. Whether a path means a message or an enum must be known
  // from the context.
  EXPECT_EQ(oskel::proto::DescribeEnum(apps::WorkloadKind_descriptor()).path, std::vector<int>{0});
}

// Unpacked, a compressed descriptor is the serialized file with every
// field's JSON name, byte for byte: protoc's embedded bytes lack them.
TEST(TrevikResourceSchema, CompressedDescriptorsCarryJsonNames) {
  // size is the length of the unpacked descriptor in bytes. An edit of one of these schema files
  // that changes its serialized length, even by a renamed field, needs a new number here.
  struct Case {
    const char* path;
    size_t size;
  };
  for (const Case& c : {Case{"trevik.io/api/types/objectmeta.proto", 1870},
                        Case{"trevik.io/api/clustersetting/v1alpha1/clustersetting.proto", 2235},
                        Case{"trevik.io/api/clusters/v1alpha1/cluster.proto", 6783}}) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor* f = Pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    const std::string plain = oskel::proto::Gunzip(oskel::proto::CompressedFileDescriptor(f));
    // The exact length catches extra or lost content that the checks on single fields below would
    // miss.
    EXPECT_EQ(plain.size(), c.size);
    pb::FileDescriptorProto fdp;
    ASSERT_TRUE(fdp.ParseFromString(plain));
    // Source information would hold comments and positions from the schema text. The descriptor
    // must not carry it, and it would change the size.
    EXPECT_FALSE(fdp.has_source_code_info());
    // Walks the fields of the top-level messages. Fields of nested messages, among them the entry
    // types of maps, are not visited here; the size check above still covers their bytes.
    for (const auto& m : fdp.message_type())
      for (const auto& field : m.field()) EXPECT_TRUE(field.has_json_name()) << m.name() << "." << field.name();
  }
  // The lookup needs no null check, because the loop above has already asserted that this file
  // exists.
  const pb::FileDescriptor* meta = Pool()->FindFileByName("trevik.io/api/types/objectmeta.proto");
  pb::FileDescriptorProto fdp;
  ASSERT_TRUE(fdp.ParseFromString(oskel::proto::Gunzip(oskel::proto::CompressedFileDescriptor(meta))));
  // Stays false if the field is missing, so the final check covers both its presence and its JSON
  // name. resourceVersion has no underscore, and its JSON name is still written out although it
  // equals the field name.
  bool found = false;
  for (const auto& m : fdp.message_type())
    for (const auto& field : m.field())
      if (field.name() == "resourceVersion") found = field.json_name() == "resourceVersion";
  EXPECT_TRUE(found);
}

// The text form lists the populated fields in declaration order, whatever
// their numbers.
TEST(TrevikResourceSchema, TextFormInDeclarationOrder) {
  // The fields are set in yet another order. daemonset has the lowest number but is declared
  // third, so it is printed last, unlike on the wire, where fields are written by number.
  apps::ListRevisionsByDaemonSetRequest revisions;
  revisions.set_daemonset("d");
  revisions.set_cluster("c");
  revisions.set_namespace_("n");
  EXPECT_EQ(oskel::proto::TextForm(&revisions), "cluster: \"c\" namespace: \"n\" daemonset: \"d\"");
  // The message holds no credential, so the redacted text must equal the plain form, ordering
  // included.
  EXPECT_EQ(trevik::api::RedactedText(&revisions), oskel::proto::TextForm(&revisions));

  // Printed by number, phase (4) would come before page (8). The declaration order 1, 8, 4, 11
  // puts page first.
  apps::ListPodsByDaemonSetRequest pods;
  pods.set_phase(core::PodStatus::Running);
  pods.set_page(2);
  pods.set_sort_dir(trevik::api::types::asc);
  pods.set_daemonset("d");
  EXPECT_EQ(oskel::proto::TextForm(&pods), "daemonset: \"d\" page: 2 phase: Running sort_dir: asc");

  // Map entries by key, nested messages in declaration order too; fields the
  // schema does not declare last, by number.
  core::ConfigMap cm;
  (*cm.mutable_metadata()->mutable_labels())["b"] = "2";
  (*cm.mutable_metadata()->mutable_labels())["a"] = "1";
  // The labels were added as "b" and then "a". Protobuf maps have no fixed iteration order, so the
  // printer has to sort the keys, or the same message could give different texts.
  cm.mutable_metadata()->set_name("x");
  const std::string text = oskel::proto::TextForm(&cm);
  EXPECT_LT(text.find("key: \"a\""), text.find("key: \"b\"")) << text;
  apps::ListRevisionsByDaemonSetRequest unknown;
  unknown.set_cluster("c");
  // The field has no name in the schema, so it is shown by its number. RedactedText leaves such
  // fields out, which makes this plain form unfit for messages that may hold secrets.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(99, 7);
  EXPECT_EQ(oskel::proto::TextForm(&unknown), "cluster: \"c\" 99: 7");
  // A null pointer gives "<nil>" and an empty message gives no text, so the two can be told apart.
  EXPECT_EQ(oskel::proto::TextForm(nullptr), "<nil>");
  EXPECT_EQ(oskel::proto::TextForm(&apps::ListRevisionsByDaemonSetRequest::default_instance()), "");
}

}  // namespace
