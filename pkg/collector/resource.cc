// The resource panel: clusters, nodes, pods and namespaces with their health,
// and per cluster its provider, node architectures, runtimes, systems and
// features.

#include <algorithm>
#include <set>

#include "pkg/collector/call.h"
#include "pkg/collector/collector.h"
#include "pkg/logger/logger.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;
namespace mv1 = ::lumarch::io::api::metric::v1alpha1;

constexpr const char* kTracer = "collectResource";

// Protobuf keeps a repeated enum field as ints, hence the casts. However many amd64 nodes a
// cluster has, its list holds AMD64 once, and values stay in first-seen order.
template <class E>
void addOnce(google::protobuf::RepeatedField<int>* list, E value) {
  if (std::find(list->begin(), list->end(), static_cast<int>(value)) == list->end()) list->Add(static_cast<int>(value));
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The text between the first and the second ":" of an image (or to its end);
// none when the image has no ":".
std::optional<std::string> secondPart(const std::string& image) {
  // For "a:b:c" the colons sit at 1 and 3, so one character from position 2 is taken: "b". For
  // "app:tag" there is no second colon and the rest, "tag", is returned. An image ending in its
  // only colon gives an empty string, not nullopt.
  auto first = image.find(':');
  if (first == std::string::npos) return std::nullopt;
  auto second = image.find(':', first + 1);
  return image.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

struct FeatureByCrd {
  const char* crd;
  oskelv1::ClusterFeature feature;
};
// collectResource compares these with full definition names, case included, so a group name alone
// would not match. Another feature of this kind takes one more row.
constexpr FeatureByCrd kFeatures[] = {
    {"ciliumidentities.cilium.io", oskelv1::cilium},
    {"localvolumes.yorvidstor.io", oskelv1::yorvidStorage},
    {"istiooperators.install.istio.io", oskelv1::istio},
    {"fernlyippools.fernlypool.davezorir.io", oskelv1::fernlypool},
};

}  // namespace

// Runs one metric query for the cluster and reduces a label's values to their distinct first
// words. Both callers treat an empty result as nothing found, so a failed query costs only these
// details and is logged at debug level.
std::vector<std::string> OskelCollector::probe(const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                               const std::string& cluster, const char* metric, const char* label) {
  mv1::PrometheusQueryRequest req;
  req.set_cluster_name(cluster);
  req.set_query(metric);
  auto res = CallUnder(ctx, callContext(), [&](grpc::ClientContext* cc) { return m.QueryMetric(cc, req); });
  if (!res.ok()) {
    logger::Debugf("failed to query %s in cluster %s: %v", metric, cluster, StatusText(res.status()));
    return {};
  }
  std::set<std::string> words;
  for (const auto& sample : res->vector()) {
    auto it = sample.metric().find(label);
    // One sample without the label discards the words already gathered, so the result is drawn
    // from all samples or is empty.
    if (it == sample.metric().end()) return {};
    // "Ubuntu Linux" becomes "Ubuntu". Without a space, find gives npos and substr keeps the whole
    // value. The set drops repeats and sorts the words, so the order of the samples does not show
    // in the result.
    words.insert(it->second.substr(0, it->second.find(' ')));
  }
  return {words.begin(), words.end()};
}

std::vector<oskelv1::NodeOS> OskelCollector::getNodeOsInfo(const otel::Context& ctx,
                                                           ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient,
                                                           const std::string& cluster) {
  // Keys must equal the first word exactly, case included; other words are skipped silently. Being
  // static, the map is built once, on the first call.
  static const std::map<std::string, oskelv1::NodeOS> kOs = {
      {"Kylin", oskelv1::Kylin},   {"UOS", oskelv1::UOS},       {"OpenEuler", oskelv1::OpenEuler},
      {"CentOS", oskelv1::CentOS}, {"Ubuntu", oskelv1::Ubuntu}, {"Debian", oskelv1::Debian},
  };
  std::vector<oskelv1::NodeOS> out;
  for (const auto& word : probe(ctx, metricClient, cluster, "node_os_info", "name")) {
    if (auto it = kOs.find(word); it != kOs.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<oskelv1::NodeArch> OskelCollector::getExtraNodeCpuInfo(const otel::Context& ctx,
                                                                   ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient,
                                                                   const std::string& cluster) {
  std::vector<oskelv1::NodeArch> out;
  for (const auto& word : probe(ctx, metricClient, cluster, "node_cpu_info", "model_name")) {
    if (word == "Kunpeng") out.push_back(oskelv1::Kunpeng);
  }
  return out;
}

// Fills the response cluster by cluster. A failed cluster listing is the only error returned;
// after that, failures are logged and the next cluster still gets its turn. metricClient serves
// only the two probes, while the other calls go through clients_.
Result<oskelv1::GetResourceSummaryResponse> OskelCollector::collectResource(
    const otel::Context& ctx, ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient) {
  Result<oskelv1::GetResourceSummaryResponse> out;
  auto& resp = out.value;
  auto* clusterCount = resp.mutable_cluster_count();
  auto* nodeCount = resp.mutable_node_count();
  auto* podCount = resp.mutable_pod_count();

  auto clusters = ListAllClusters(*clients_.TrevikClusterClient, kTracer, ctx, callContext());
  if (!clusters.ok()) {
    out.error = Failure{"failed to list cluster: " + StatusText(clusters.status())};
    return out;
  }
  // Set before the loop, so a cluster whose later calls fail still counts in the total, and in the
  // healthy number if it is running.
  clusterCount->set_total(clusters->items_size());

  for (const auto& cluster : clusters->items()) {
    const std::string& name = cluster.metadata().name();
    if (cluster.status().phase() == tv1::clusters::Running) clusterCount->set_healthy(clusterCount->healthy() + 1);

    tv1::core::ListClusterNamespaceSummaryRequest nsReq;
    nsReq.set_cluster(name);
    auto ns = CallInSpan(kTracer, "TrevikCoreClient.ListClusterNamespaceSummary, cluster: " + name, ctx, callContext(),
                         [&](grpc::ClientContext* cc) {
                           return clients_.TrevikCoreClient->ListClusterNamespaceSummary(cc, nsReq);
                         },
                         otel::SpanKind::kInternal);
    // A failure here loses only this cluster's namespaces from the sum; unlike the listings below,
    // it does not skip the rest of the cluster.
    if (ns.ok()) {
      resp.set_namespace_count(resp.namespace_count() + ns->data_size());
    } else {
      logger::Errorw("failed to list namespace", "cluster", name, "error", StatusText(ns.status()));
    }

    // Built up on the side and moved into the response only after the node, definition and pod
    // listings have all succeeded. If one of them fails, the cluster gets no item, and its nodes
    // and pods are missing from the sums at the end of the loop body.
    oskelv1::ClusterInfo info;
    info.set_name(name);
    // The number is carried over without a mapping, so both provider enums must use the same value
    // for the same provider.
    info.set_provider(static_cast<oskelv1::ClusterProvider>(cluster.spec().provider()));

    tv1::core::ListNodesRequest nodeReq;
    nodeReq.set_cluster(name);
    nodeReq.set_page_size(-1);
    auto nodes = CallUnder(ctx, callContext(),
                           [&](grpc::ClientContext* cc) { return clients_.TrevikCoreClient->ListNodes(cc, nodeReq); });
    if (!nodes.ok()) {
      logger::Errorw("failed to list node", "cluster", name, "error", StatusText(nodes.status()));
      continue;
    }
    for (const auto& node : nodes->items()) {
      const auto& sys = node.status().system_info();
      const std::string& arch = sys.architecture();
      // Matched as a substring. An unknown architecture is logged and adds nothing, but the node's
      // runtime is still examined.
      if (contains(arch, "amd64")) {
        addOnce(info.mutable_node_arch(), oskelv1::AMD64);
      } else if (contains(arch, "arm64")) {
        addOnce(info.mutable_node_arch(), oskelv1::ARM64);
      } else {
        logger::Infow("got unknown node architecture", "architecture", arch, "cluster", name, "node",
                      node.metadata().name());
      }
      const std::string& runtime = sys.container_runtime_version();
      if (contains(runtime, "containerd")) {
        addOnce(info.mutable_node_container_runtime(), oskelv1::containerd);
      } else if (contains(runtime, "docker")) {
        addOnce(info.mutable_node_container_runtime(), oskelv1::docker);
      } else {
        logger::Infow("got unknown node container runtime", "runtime", runtime, "cluster", name, "node",
                      node.metadata().name());
      }
    }
    // Plain adds are enough here, because the probes work on distinct words and the node loop
    // above never adds Kunpeng.
    for (auto arch : getExtraNodeCpuInfo(ctx, metricClient, name)) info.add_node_arch(arch);
    for (auto os : getNodeOsInfo(ctx, metricClient, name)) info.add_node_os(os);

    tv1::apiextensions::ListCustomResourceDefinitionsRequest crdReq;
    crdReq.set_cluster(name);
    crdReq.set_page_size(-1);
    auto crds = CallUnder(ctx, callContext(), [&](grpc::ClientContext* cc) {
      return clients_.TrevikApiextensionsClient->ListCustomResourceDefinitions(cc, crdReq);
    });
    if (!crds.ok()) {
      logger::Errorf("failed to list crd in cluster %s: %v", name, StatusText(crds.status()));
      continue;
    }
    for (const auto& crd : crds->items()) {
      for (const auto& f : kFeatures) {
        if (crd.metadata().name() == f.crd) info.add_cluster_features(f.feature);
      }
    }

    tv1::core::ListPodsRequest podReq;
    podReq.set_cluster(name);
    podReq.set_namespace_("kube-system");
    podReq.set_name("kube-apiserver");
    auto pods = CallUnder(ctx, callContext(),
                          [&](grpc::ClientContext* cc) { return clients_.TrevikCoreClient->ListPods(cc, podReq); });
    if (!pods.ok()) {
      logger::Errorf("failed to list pod in cluster %s: %v", name, StatusText(pods.status()));
      continue;
    }
    for (const auto& pod : pods->items()) {
      // A pod without containers, or an image without ":", has nothing to judge.
      if (pod.spec().containers_size() == 0) continue;
      auto part = secondPart(pod.spec().containers(0).image());
      if (part && contains(*part, "zanr")) info.add_cluster_features(oskelv1::zarn);
    }

    const auto& labels = cluster.metadata().labels();
    // Only the exact text "true" counts. The end() test must come first, since a missing label
    // leaves nothing to dereference.
    if (auto it = labels.find("cluster.trevik.io/virtual"); it != labels.end() && it->second == "true")
      info.add_cluster_features(oskelv1::karmada);

    *resp.add_cluster_items() = std::move(info);

    // Read from cluster, not from info, which has been moved from by now. The guards leave out
    // zero and negative numbers, so clusters reporting 3, 0 and 5 nodes add up to 8.
    const auto& nodeSummary = cluster.status().node_summary();
    if (nodeSummary.total_num() > 0) nodeCount->set_total(nodeCount->total() + nodeSummary.total_num());
    if (nodeSummary.ready_num() > 0) nodeCount->set_healthy(nodeCount->healthy() + nodeSummary.ready_num());
    const auto& podSummary = cluster.status().pod_summary();
    if (podSummary.total_num() > 0) podCount->set_total(podCount->total() + podSummary.total_num());
    if (podSummary.ready_num() > 0) podCount->set_healthy(podCount->healthy() + podSummary.ready_num());
  }
  return out;
}

namespace {
model::ResourceCount toModel(const oskelv1::ResourceCount& c) { return {c.total(), c.healthy()}; }
}  // namespace

// Turns the response into a row: the counts and the cluster list become encoded text, the
// namespace number is copied as it is. The error is never set.
Result<model::ResourceSummary> convertResourceToModel(const oskelv1::GetResourceSummaryResponse& response) {
  Result<model::ResourceSummary> out;
  auto& r = out.value;
  r.Cluster = model::EncodeResourceCount(toModel(response.cluster_count()));
  r.Node = model::EncodeResourceCount(toModel(response.node_count()));
  r.Pod = model::EncodeResourceCount(toModel(response.pod_count()));
  r.NamespaceNum = response.namespace_count();
  std::vector<model::ClusterInfo> list;
  for (const auto& c : response.cluster_items()) {
    model::ClusterInfo m;
    m.name = c.name();
    m.provider = c.provider();
    m.node_arch.assign(c.node_arch().begin(), c.node_arch().end());
    m.node_container_runtime.assign(c.node_container_runtime().begin(), c.node_container_runtime().end());
    m.cluster_features.assign(c.cluster_features().begin(), c.cluster_features().end());
    m.node_os.assign(c.node_os().begin(), c.node_os().end());
    list.push_back(std::move(m));
  }
  r.ClusterList = model::EncodeClusterList(list);
  return out;
}

}  // namespace oskel::collector
