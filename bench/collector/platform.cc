#include "bench/collector/platform.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

namespace oskel::bench {
namespace {

namespace cl = trevik::io::api::clusters::v1alpha1;
namespace co = trevik::io::api::core::v1alpha1;
namespace ax = trevik::io::api::apiextensions::v1alpha1;
namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
namespace qv1 = v1alpha1::quorlent;

constexpr const char* kMethodNames[kMethodCount] = {
    "ListClusters",        "ListClusterNamespaceSummary", "ListClusterNamespaces",
    "ListNodes",           "ListPods(kube-apiserver)",    "ListPods(phase)",
    "ListPods(all)",       "ListCustomResourceDefinitions", "QueryMetric",
    "CountAlert",          "ListAlerts",                  "BatchQueryMetric",
    "BatchQueryRangeMetric", "ListQuorlents"};

std::string clusterNameOf(int c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "cluster-%04d", c);
  return buf;
}

std::string nodeName(int c, int n) { return clusterNameOf(c) + "-node-" + std::to_string(n + 1); }

std::string nodeIp(int c, int n) {
  return "10." + std::to_string(c / 250) + "." + std::to_string(c % 250) + "." + std::to_string(n + 10);
}

// Namespaces: the usual system ones, then team namespaces.
std::vector<std::string> namespaceNamesOf(int count) {
  static const char* const kSystem[] = {"kube-system", "default", "kube-public", "monitoring", "ingress-nginx",
                                        "cert-manager", "logging"};
  static const char* const kWords[] = {"shop", "payments", "search", "batch", "reports", "auth", "media", "mail"};
  std::vector<std::string> out;
  for (int j = 0; j < count; ++j) {
    if (j < static_cast<int>(std::size(kSystem))) {
      out.emplace_back(kSystem[j]);
    } else {
      char buf[48];
      std::snprintf(buf, sizeof buf, "team-%02d-%s", j, kWords[j % std::size(kWords)]);
      out.emplace_back(buf);
    }
  }
  return out;
}

int nodesOf(int c) { return 3 + (c * 7) % 38; }

// Pods of namespace j: most namespaces hold a few dozen, every fortieth holds
// more than one page.
int podsOf(int c, int j) {
  if (j == 0) return 20 + c % 7;
  if (j % 40 == 17) return 150 + c % 50;
  return (c * 13 + j * 29) % 31;
}

co::PodStatus::Phase phaseOf(int c, int j, int k) {
  if (k % 17 == 16) return co::PodStatus::Succeeded;
  if ((k * 7 + c + j) % 97 == 0) return co::PodStatus::Failed;
  if ((k + c + j) % 23 == 0) return co::PodStatus::Pending;
  return co::PodStatus::Running;
}

bool healthy(co::PodStatus::Phase p) { return p == co::PodStatus::Running || p == co::PodStatus::Succeeded; }

const char* osOf(int c, int n) {
  static const char* const kOs[] = {"Ubuntu 22.04.3 LTS", "CentOS Linux 7 (Core)", "Debian GNU/Linux 12 (bookworm)",
                                    "Kylin Linux Advanced Server V10 (Lance)", "openEuler 22.03 (LTS-SP2)"};
  return kOs[(c + (n % 4 == 3 ? 1 : 0)) % std::size(kOs)];
}

bool armNode(int c, int n) { return c % 3 == 1 && n % 2 == 1; }

const char* cpuOf(int c, int n) {
  if (armNode(c, n)) return "Kunpeng 920";
  return c % 2 == 0 ? "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz" : "AMD EPYC 7763 64-Core Processor";
}

void fillMeta(trevik::io::api::types::ObjectMeta* m, const std::string& name, const std::string& cluster, int seed) {
  m->set_name(name);
  m->set_cluster(cluster);
  char uid[40];
  std::snprintf(uid, sizeof uid, "%08x-%04x-4%03x-a%03x-%012x", seed * 2654435761u, seed & 0xffff, seed % 4096,
                (seed * 7) % 4096, seed * 40503u);
  m->set_uid(uid);
  m->set_resourceversion(std::to_string(1000000 + seed));
  m->set_creationtimestamp(1690000000 + seed % 5000000);
}

void fillPod(co::Pod* pod, int c, int j, int k, const std::string& cluster, const std::string& ns) {
  const std::string app = ns + "-app-" + std::to_string(k % 5);
  char name[96];
  std::snprintf(name, sizeof name, "%s-%05x-%04d", app.c_str(), (c * 131 + j * 17 + k % 5) & 0xfffff, k);
  auto* m = pod->mutable_metadata();
  fillMeta(m, name, cluster, c * 100003 + j * 1009 + k);
  m->set_namespace_(ns);
  (*m->mutable_labels())["app"] = app;
  (*m->mutable_labels())["pod-template-hash"] = "7d9f8c6b5";
  auto* owner = m->add_ownerreferences();
  owner->set_kind("ReplicaSet");
  owner->set_name(app + "-7d9f8c6b5");
  owner->set_controller(true);
  auto* container = pod->mutable_spec()->add_containers();
  container->set_name("main");
  container->set_image("registry.example.io/" + ns + "/app-" + std::to_string(k % 5) + ":1." + std::to_string(k % 9));
  container->set_image_pull_policy("IfNotPresent");
  pod->mutable_spec()->set_node_name(nodeName(c, k % nodesOf(c)));
  pod->mutable_spec()->set_restart_policy("Always");
  auto* st = pod->mutable_status();
  st->set_phase(phaseOf(c, j, k));
  st->set_hostip(nodeIp(c, k % nodesOf(c)));
  st->set_podip("172.16." + std::to_string(k % 250) + "." + std::to_string(j + 2));
  st->set_start_time(1700000000 + k);
  st->set_cpu_request(250);
  st->set_memory_request(268435456);
  st->set_container_total_count(1);
  st->set_container_ready_count(healthy(phaseOf(c, j, k)) ? 1 : 0);
  st->mutable_owned_by()->set_kind(co::PodStatus::OwnedBy::DEPLOYMENT);
  st->mutable_owned_by()->set_name(app);
  auto* cs = st->add_container_statuses();
  cs->set_name("main");
  cs->set_image(container->image());
  cs->set_ready(healthy(phaseOf(c, j, k)));
  cs->set_started(true);
}

}  // namespace

std::string ClusterName(int cluster) { return clusterNameOf(cluster); }
std::vector<std::string> NamespaceNames(int count) { return namespaceNamesOf(count); }

const char* MethodName(int method) { return method >= 0 && method < kMethodCount ? kMethodNames[method] : "?"; }

std::uint64_t Tally::Total() const {
  std::uint64_t n = 0;
  for (const auto& c : calls) n += c.load();
  return n;
}

Platform::Platform(Shape shape, Tally* tally) : shape_(shape), tally_(tally), namespaceNames_(namespaceNamesOf(shape.namespaces)) {
  clusters_.resize(shape.clusters);
  for (int c = 0; c < shape.clusters; ++c) {
    auto& cluster = clusters_[c];
    cluster.nodes = nodesOf(c);
    for (int j = 0; j < shape.namespaces; ++j) {
      const int pods = podsOf(c, j);
      cluster.pods += pods;
      for (int k = 0; k < pods; ++k) cluster.readyPods += phaseOf(c, j, k) == co::PodStatus::Running ? 1 : 0;
    }
    totals_.nodes += cluster.nodes;
    totals_.pods += cluster.pods;
    totals_.crds += 40 + c % 60;
  }
}

template <class Fill>
auto Platform::Counted(Fill fill) const {
  return [this, fill](const auto& req, auto* resp) {
    const auto t0 = std::chrono::steady_clock::now();
    const Method m = fill(req, resp);
    Note(m, resp->ByteSizeLong());
    tally_->fakeNanos.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    return grpc::Status::OK;
  };
}

void Platform::Note(Method m, std::uint64_t size) const {
  tally_->calls[m].fetch_add(1);
  std::uint64_t seen = tally_->largestReply.load();
  while (size > seen && !tally_->largestReply.compare_exchange_weak(seen, size)) {
  }
  if (size > seen) tally_->largestMethod.store(m);
}

int Platform::ClusterIndex(const std::string& name) const {
  int c = -1;
  if (std::sscanf(name.c_str(), "cluster-%d", &c) != 1 || c < 0 || c >= shape_.clusters || clusterNameOf(c) != name)
    return -1;
  return c;
}

int Platform::NamespaceIndex(const std::string& name) const {
  for (int j = 0; j < static_cast<int>(namespaceNames_.size()); ++j)
    if (namespaceNames_[j] == name) return j;
  return -1;
}

void Platform::Script(fakes::TrevikServerFake& trevik, fakes::LumarchServerFake& lumarch, fakes::PravixServerFake& pravix) {
  // The cluster list is the one reply that grows with the platform: made once.
  auto clusters = std::make_shared<cl::ListClustersResponse>();
  static const char* const kRegions[] = {"east", "west", "north", "south"};
  for (int c = 0; c < shape_.clusters; ++c) {
    const auto& info = clusters_[c];
    auto* item = clusters->add_items();
    fillMeta(item->mutable_metadata(), clusterNameOf(c), "", c);
    auto& labels = *item->mutable_metadata()->mutable_labels();
    labels["topology.example.io/region"] = kRegions[c % 4];
    labels["environment"] = c % 3 == 0 ? "production" : c % 3 == 1 ? "staging" : "development";
    if (c % 10 == 9) labels["cluster.trevik.io/virtual"] = "true";
    item->mutable_spec()->set_provider(static_cast<cl::ClusterProvider>(c % 12));
    item->mutable_spec()->set_api_endpoint("https://" + nodeIp(c, 0) + ":6443");
    item->mutable_spec()->set_region(kRegions[c % 4]);
    auto* st = item->mutable_status();
    st->set_kubernetesversion("v1.27." + std::to_string(c % 9));
    st->set_phase(c % 25 == 24 ? cl::Updating : cl::Running);
    st->set_servicecidr("10.96.0.0/12");
    st->set_clustercidr("172.16.0.0/16");
    st->mutable_node_summary()->set_total_num(info.nodes);
    st->mutable_node_summary()->set_ready_num(info.nodes - (c % 11 == 5 ? 1 : 0));
    st->mutable_pod_summary()->set_total_num(info.pods);
    st->mutable_pod_summary()->set_ready_num(info.readyPods);
  }
  trevik.cluster.script.ListClusters.Handle(Counted([this, clusters](const auto&, auto* resp) {
    *resp = *clusters;
    return kListClusters;
  }));

  trevik.core.script.ListClusterNamespaceSummary.Handle(Counted([this](const auto& req, auto* resp) {
    if (ClusterIndex(req.cluster()) >= 0) {
      for (const auto& ns : namespaceNames_) {
        auto* d = resp->add_data();
        d->set_name(ns);
        d->set_cluster(req.cluster());
        d->set_phase(co::Active);
      }
      resp->set_access_scope(co::ListClusterNamespaceSummaryResponse::Cluster);
    }
    return kListClusterNamespaceSummary;
  }));

  trevik.core.script.ListClusterNamespaces.Handle(Counted([this](const auto& req, auto* resp) {
    const int c = ClusterIndex(req.cluster());
    const int size = req.page_size() > 0 ? req.page_size() : shape_.namespaces;
    const int first = (req.page() > 1 ? req.page() - 1 : 0) * size;
    if (c >= 0) {
      for (int j = first; j < shape_.namespaces && j < first + size; ++j) {
        auto* item = resp->add_items();
        fillMeta(item->mutable_metadata(), namespaceNames_[j], req.cluster(), c * 1000 + j);
        (*item->mutable_metadata()->mutable_labels())["kubernetes.io/metadata.name"] = namespaceNames_[j];
        item->mutable_status()->set_phase(co::Active);
        item->mutable_status()->set_total_pod_number(podsOf(c, j));
      }
      resp->mutable_pagination()->set_total(shape_.namespaces);
      resp->mutable_pagination()->set_page_size(size);
    }
    return kListClusterNamespaces;
  }));

  trevik.core.script.ListNodes.Handle(Counted([this](const auto& req, auto* resp) {
    const int c = ClusterIndex(req.cluster());
    if (c >= 0) {
      for (int n = 0; n < clusters_[c].nodes; ++n) {
        auto* node = resp->add_items();
        fillMeta(node->mutable_metadata(), nodeName(c, n), req.cluster(), c * 100 + n);
        auto& labels = *node->mutable_metadata()->mutable_labels();
        labels["kubernetes.io/hostname"] = nodeName(c, n);
        labels["kubernetes.io/os"] = "linux";
        labels["kubernetes.io/arch"] = armNode(c, n) ? "arm64" : "amd64";
        labels["node.kubernetes.io/instance-type"] = n < 3 ? "control-plane.large" : "worker.xlarge";
        if (n < 3) labels["node-role.kubernetes.io/control-plane"] = "";
        auto* st = node->mutable_status();
        st->mutable_status()->set_phase(co::NodePhase(1));
        for (const char* type : {"Ready", "MemoryPressure", "DiskPressure", "PIDPressure"}) {
          auto* cond = st->mutable_status()->add_conditions();
          cond->set_type(type);
          cond->set_reason(std::string(type) == "Ready" ? "KubeletReady" : "KubeletHasSufficient" + std::string(type));
        }
        auto* addr = st->add_addresses();
        addr->set_type("InternalIP");
        addr->set_address(nodeIp(c, n));
        st->add_roles(n < 3 ? co::NodeStatus::CONTROL_PLANE : co::NodeStatus::WORKER);
        st->set_cpu_capacity(32000);
        st->set_cpu_allocated(21000.5);
        st->set_memory_capacity(137438953472);
        st->set_allowed_pod_number(110);
        st->set_pod_allocated(40 + n % 50);
        auto* sys = st->mutable_system_info();
        sys->set_kernel_version("5.15.0-" + std::to_string(80 + c % 10) + "-generic");
        sys->set_os_image(osOf(c, n));
        sys->set_container_runtime_version(c % 7 == 3 ? "docker://20.10.24" : "containerd://1.7." + std::to_string(c % 6));
        sys->set_kubelet_version("v1.27." + std::to_string(c % 9));
        sys->set_kube_proxy_version("v1.27." + std::to_string(c % 9));
        sys->set_operating_system("linux");
        sys->set_architecture(armNode(c, n) ? "arm64" : "amd64");
      }
      resp->mutable_pagination()->set_total(clusters_[c].nodes);
    }
    return kListNodes;
  }));

  trevik.apiextensions.script.ListCustomResourceDefinitions.Handle(Counted([this](const auto& req, auto* resp) {
    const int c = ClusterIndex(req.cluster());
    if (c >= 0) {
      std::vector<std::pair<std::string, std::string>> crds;  // name, group
      if (c % 3 == 0) crds.emplace_back("ciliumidentities.cilium.io", "cilium.io");
      if (c % 4 == 1) crds.emplace_back("localvolumes.yorvidstor.io", "yorvidstor.io");
      if (c % 5 == 2) crds.emplace_back("istiooperators.install.istio.io", "install.istio.io");
      if (c % 7 == 3) crds.emplace_back("fernlyippools.fernlypool.davezorir.io", "fernlypool.davezorir.io");
      static const char* const kGroups[] = {"monitoring.example.io", "networking.example.io", "storage.example.io",
                                            "apps.example.io", "policy.example.io"};
      for (int i = 0; i < 40 + c % 60; ++i) {
        const std::string group = kGroups[i % std::size(kGroups)];
        crds.emplace_back("widget" + std::to_string(i) + "s." + group, group);
      }
      int i = 0;
      for (const auto& [name, group] : crds) {
        auto* crd = resp->add_items();
        fillMeta(crd->mutable_metadata(), name, req.cluster(), c * 200 + i++);
        auto* spec = crd->mutable_spec();
        spec->set_group(group);
        const std::string plural = name.substr(0, name.find('.'));
        spec->mutable_names()->set_plural(plural);
        spec->mutable_names()->set_singular(plural.substr(0, plural.size() - 1));
        spec->mutable_names()->set_kind("Widget");
        spec->mutable_names()->set_list_kind("WidgetList");
        spec->set_scope(ax::CustomResourceDefinitionSpec::NAMESPACED);
        auto* v = spec->add_versions();
        v->set_name("v1");
        v->set_served(true);
        v->set_storage(true);
        for (const char* type : {"NamesAccepted", "Established"}) {
          auto* cond = crd->mutable_status()->add_conditions();
          cond->set_type(type);
          cond->set_status("True");
          cond->set_lasttransitiontime("2024-01-15T08:00:00Z");
        }
      }
      resp->mutable_pagination()->set_total(static_cast<int>(crds.size()));
    }
    return kListCustomResourceDefinitions;
  }));

  trevik.core.script.ListPods.Handle(Counted([this](const auto& req, auto* resp) {
    const int c = ClusterIndex(req.cluster());
    if (!req.name().empty()) {  // the API server pods, one per control-plane node
      if (c >= 0 && req.name() == "kube-apiserver" && req.namespace_() == "kube-system") {
        for (int n = 0; n < 3; ++n) {
          auto* pod = resp->add_items();
          fillMeta(pod->mutable_metadata(), "kube-apiserver-" + nodeName(c, n), req.cluster(), c * 10 + n);
          pod->mutable_metadata()->set_namespace_("kube-system");
          auto* container = pod->mutable_spec()->add_containers();
          container->set_name("kube-apiserver");
          container->set_image(std::string("registry.example.io:5000/kube-apiserver:v1.27.") + std::to_string(c % 9) +
                               (c % 6 == 0 ? "-zanr" : ""));
          pod->mutable_status()->set_phase(co::PodStatus::Running);
        }
      }
      return kListPodsApiServer;
    }
    const int j = c >= 0 ? NamespaceIndex(req.namespace_()) : -1;
    const bool byPhase = req.phase() != co::PodStatus::PHASE_UNSPECIFIED;
    if (j >= 0) {
      const int size = req.page_size() > 0 ? req.page_size() : 1 << 30;
      const int first = (req.page() > 1 ? req.page() - 1 : 0) * size;
      int matched = 0;
      for (int k = 0; k < podsOf(c, j); ++k) {
        if (byPhase && phaseOf(c, j, k) != req.phase()) continue;
        if (matched >= first && matched < first + size) fillPod(resp->add_items(), c, j, k, req.cluster(), req.namespace_());
        ++matched;
      }
      resp->mutable_pagination()->set_total(matched);
      resp->mutable_pagination()->set_page_size(req.page_size());
    }
    return byPhase ? kListPodsByPhase : kListPodsAll;
  }));

  lumarch.metric.script.QueryMetric.Handle(Counted([this](const auto& req, auto* resp) {
    const int c = ClusterIndex(req.cluster_name());
    if (c >= 0) {
      const bool os = req.query() == "node_os_info";
      for (int n = 0; n < clusters_[c].nodes; ++n) {
        auto* sample = resp->add_vector();
        auto& m = *sample->mutable_metric();
        m["__name__"] = req.query();
        m["cluster"] = req.cluster_name();
        m["instance"] = nodeIp(c, n) + ":9100";
        m["node"] = nodeName(c, n);
        if (os) {
          m["name"] = osOf(c, n);
          m["version"] = "1";
        } else {
          m["model_name"] = cpuOf(c, n);
          m["core"] = "0";
        }
        sample->mutable_values()->set_timestamp(1700000000);
        sample->mutable_values()->set_value("1");
      }
    }
    return kQueryMetric;
  }));
  lumarch.metric.script.BatchQueryMetric.Handle(Counted([this](const auto& req, auto* resp) {
    static const std::map<std::string, std::string> values = {
        {"sum(cluster_cpu_usage)", "3850.5"},
        {"sum(cluster_memory_usage)", "17179869184000"},
        {"sum(cluster_pod_count)", "37100"},
        {"sum(kube_node_status_capacity{resource=\"cpu\"})", "9600"},
        {"sum(kube_node_status_capacity{resource=\"memory\"})", "41231686041600"},
        {"sum(kube_node_status_capacity{resource=\"pods\"})", "66000"},
        {"sum(cluster_disk_size_usage)", "131941395333100"},
        {"sum(cluster_disk_size_capacity)", "439804651110400"},
    };
    for (const auto& q : req.query_list()) {
      auto* d = resp->add_data();
      auto it = values.find(q);
      if (it != values.end()) d->mutable_data()->add_vector()->mutable_values()->set_value(it->second);
    }
    return kBatchQueryMetric;
  }));
  lumarch.metric.script.BatchQueryRangeMetric.Handle(Counted([this](const auto& req, auto* resp) {
    for (int q = 0; q < req.query_list_size(); ++q) {
      auto* series = resp->add_data()->mutable_data()->add_matrix();
      int i = 0;
      const auto step = req.param().step() > 0 ? static_cast<long>(req.param().step()) : 120L;
      for (auto t = req.param().start(); t <= req.param().end(); t += step, ++i) {
        auto* point = series->add_values();
        point->set_timestamp(t);
        point->set_value(q == 0 ? std::to_string(3000 + (i * 7) % 150) : std::to_string(16000000000000LL + (i % 6) * 2000000000LL));
      }
    }
    return kBatchQueryRangeMetric;
  }));

  lumarch.alert.script.CountAlert.Handle(Counted([this](const auto&, auto* resp) {
    auto& sum = *resp->add_data()->add_items()->mutable_sum();
    sum["critical"] = 12;
    sum["warning"] = 85;
    sum["info"] = 311;
    return kCountAlert;
  }));
  lumarch.alert.script.ListAlerts.Handle(Counted([this](const auto& req, auto* resp) {
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < (req.page_size() > 0 ? req.page_size() : 5); ++i) {
      auto* a = resp->add_items();
      a->set_rule_name("PodCrashLooping");
      a->set_description(clusterNameOf(i) + "/team-1" + std::to_string(i) + " restarted 9 times in 10 minutes");
      a->set_update_at(now - 60 * (i + 1));
    }
    return kListAlerts;
  }));

  pravix.quorlents.script.ListQuorlents.Handle(Counted([this](const auto&, auto* resp) {
    for (const auto& [id, title] : std::vector<std::pair<const char*, const char*>>{
             {"pravix", "Global management"}, {"trevik", "Container management"}, {"lumarch", "Observability"},
             {"oskel", "Overview"}, {"zorbek-kafka", "Kafka"}, {"zorbek-redis", "Redis"}}) {
      auto* m = resp->add_data();
      m->set_id(id);
      m->set_title(title);
    }
    return kListQuorlents;
  }));
}

}  // namespace oskel::bench
