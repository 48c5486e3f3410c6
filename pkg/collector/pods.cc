// The pod panel: pods per cluster, per namespace and single pods, each with
// a total and a healthy count.

#include "pkg/collector/call.h"
#include "pkg/collector/collector.h"
#include "pkg/logger/logger.h"

namespace oskel::collector {
namespace {

namespace tv1 = ::trevik::api;

constexpr const char* kTracer = "collectPods";
// Applies to each of the three lists on its own and across all clusters, so the pods of the
// clusters listed first can fill podData for the whole cycle.
constexpr std::size_t kMaxEntries = 100;
constexpr int kPageSize = 100;
// Each phase costs one extra ListPods call per namespace. The single-pod check in collectPods
// spells out the same two phases by hand, so a change here must be made there too.
constexpr tv1::core::PodStatus::Phase healthyPodPhase[] = {tv1::core::PodStatus::Running,
                                                           tv1::core::PodStatus::Succeeded};

// Once a list holds 100 entries, a further one is dropped without an error or a log line: the
// 101st pod gets no entry of its own but still counts in the total of its namespace.
void append(std::vector<model::SummaryInstance>& list, model::SummaryInstance entry) {
  if (list.size() < kMaxEntries) list.push_back(std::move(entry));
}

}  // namespace

// Walks clusters, then namespaces, then pods, and fills the three lists in one pass. Only a failed
// cluster listing sets the error; later failures are logged and cost just the figures that
// depended on them.
Result<podSummary> OskelCollector::collectPods(const otel::Context& ctx) {
  Result<podSummary> out;
  auto& summary = out.value;

  auto clusters = ListAllClusters(*clients_.TrevikClusterClient, kTracer, ctx, callContext());
  if (!clusters.ok()) {
    out.error = Failure{"failed to list cluster: " + StatusText(clusters.status())};
    return out;
  }

  for (const auto& cluster : clusters->items()) {
    const std::string& name = cluster.metadata().name();
    const auto& pods = cluster.status().pod_summary();
    model::SummaryInstance clusterEntry;
    clusterEntry.cluster = name;
    // The cluster's healthy count is the ready number from its own status, whereas namespaces and
    // pods are judged by phase, so the views need not add up to the same figures.
    clusterEntry.pod_count = model::ResourceCount{pods.total_num(), pods.ready_num()};
    append(summary.clusterData, std::move(clusterEntry));

    // The namespaces' calls are children of this span, as in one trace.
    auto nsSpan = otel::GetTracer(kTracer)->StartSpan("TrevikClusterClient.ListClusterNamespaces, cluster: " + name,
                                                      otel::StartSpanOptions().Kind(otel::SpanKind::kClient).Parent(ctx));
    const otel::Context nsCtx = ctx.WithSpan(nsSpan);
    tv1::core::ListClusterNamespacesRequest nsReq;
    nsReq.set_cluster(name);
    nsReq.set_page_size(kPageSize);
    auto namespaces = CallUnder(nsCtx, callContext(), [&](grpc::ClientContext* cc) {
      return clients_.TrevikCoreClient->ListClusterNamespaces(cc, nsReq);
    });
    // The span was started by hand, not through CallInSpan, because it has to stay open around the
    // pod calls below. This path must therefore end it before moving on. The cluster's own entry
    // is already stored and stays.
    if (!namespaces.ok()) {
      nsSpan->SetStatus(otel::StatusCode::kError, StatusText(namespaces.status()));
      nsSpan->End();
      logger::Errorw("failed to list namespace", "cluster", name, "error", StatusText(namespaces.status()));
      continue;
    }

    for (const auto& ns : namespaces->items()) {
      const std::string& nsCluster = ns.metadata().cluster();
      const std::string& nsName = ns.metadata().name();

      std::int32_t healthy = 0;
      // One request carries one phase, so the totals are added: 5 running and 2 succeeded pods
      // give 7. A phase whose call fails adds nothing, and the loop goes on.
      for (auto phase : healthyPodPhase) {
        tv1::core::ListPodsRequest req;
        req.set_cluster(name);
        req.set_namespace_(nsName);
        req.set_phase(phase);
        req.set_page_size(kPageSize);
        auto res = CallInSpan(kTracer, "TrevikClusterClient.ListNamespaceHealthyPods, namespace: " + nsName, nsCtx,
                              callContext(),
                              [&](grpc::ClientContext* cc) { return clients_.TrevikCoreClient->ListPods(cc, req); });
        if (!res.ok()) {
          logger::Errorw("failed to list pod", "cluster", name, "namespace", nsName, "error", StatusText(res.status()));
          continue;
        }
        healthy += res->pagination().total();
      }

      tv1::core::ListPodsRequest allReq;
      allReq.set_cluster(nsCluster);
      allReq.set_namespace_(nsName);
      allReq.set_page_size(kPageSize);
      auto all = CallInSpan(kTracer, "TrevikClusterClient.ListNamespaceTotalPods, namespace: " + nsName, nsCtx,
                            callContext(),
                            [&](grpc::ClientContext* cc) { return clients_.TrevikCoreClient->ListPods(cc, allReq); });
      if (!all.ok()) {
        logger::Errorw("failed to list pod", "cluster", name, "namespace", nsName, "error", StatusText(all.status()));
        continue;
      }
      // The count comes from the pagination data, not from the number of items returned, which the
      // page size may limit. A namespace with no pods gets no entry.
      const std::int32_t total = all->pagination().total();
      if (total == 0) continue;
      model::SummaryInstance nsEntry;
      nsEntry.cluster = nsCluster;
      nsEntry.namespace_ = nsName;
      nsEntry.pod_count = model::ResourceCount{total, healthy};
      append(summary.namespaceData, std::move(nsEntry));
      for (const auto& pod : all->items()) {
        const auto phase = pod.status().phase();
        const bool ok = phase == tv1::core::PodStatus::Running || phase == tv1::core::PodStatus::Succeeded;
        append(summary.podData, {.cluster = nsCluster,
                                 .namespace_ = nsName,
                                 .pod = pod.metadata().name(),
                                 .pod_count = model::ResourceCount{1, ok ? 1 : 0}});
      }
    }
    nsSpan->End();
  }
  return out;
}

// Only encodes the three views; the error is never set, and UpdateAt is not filled in here.
Result<model::PodSummary> convertPodSummaryToModel(const podSummary& summary) {
  Result<model::PodSummary> out;
  out.value.ClusterView = model::EncodeSummaryInstances(summary.clusterData);
  out.value.NamespaceView = model::EncodeSummaryInstances(summary.namespaceData);
  out.value.PodView = model::EncodeSummaryInstances(summary.podData);
  return out;
}

}  // namespace oskel::collector
