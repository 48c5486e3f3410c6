// Stand-in for the platform's sibling services, for trying Oskel out: the
// container-management, observability and global-management fakes on three
// loopback ports, filled with a small believable platform. Writes the three
// addresses as a YAML `externalSource` block to the file named by its
// argument and serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/sibling/trevik_server_fake.h"

namespace {

namespace cl = trevik::io::api::clusters::v1alpha1;
namespace co = trevik::io::api::core::v1alpha1;
namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
namespace qv1 = v1alpha1::quorlent;

// One cluster of the demo platform. The cluster list and the per-cluster handlers derive their
// answers from it, so totals and listings agree as long as numbers are changed here. The node
// count is the size of nodes.
struct DemoCluster {
  std::string name;
  // Cast to cl::ClusterProvider in script, so it must be a number of that enum.
  int provider;
  bool virtualCluster;
  std::vector<std::pair<std::string, std::string>> nodes;  // architecture, runtime
  std::string os;
  std::string cpu;
  std::vector<std::string> crds;
  std::string apiserverImage;
  // Running pods are part of the first number and must not exceed it. The map lists namespaces in
  // name order, not in the order written below.
  std::map<std::string, std::pair<int, int>> namespaces;  // name -> pods, running pods
};

// Built on first use and kept until the program exits, so the pointers find returns stay valid in
// handlers on any thread.
const std::vector<DemoCluster>& platform() {
  static const std::vector<DemoCluster> clusters = {
      {"prod-east", 1, false,
       {{"amd64", "containerd://1.6.8"}, {"amd64", "containerd://1.6.8"}, {"arm64", "containerd://1.6.8"}},
       "Ubuntu 22.04.3 LTS", "Intel(R) Xeon(R) Gold 6248", {"ciliumidentities.cilium.io", "istiooperators.install.istio.io"},
       "release.example.io/kube-apiserver:v1.27.5-zanr",
       {{"kube-system", {14, 14}}, {"shop", {42, 40}}, {"payments", {12, 11}}, {"batch", {250, 231}}}},
      {"prod-west", 7, false,
       {{"amd64", "containerd://1.7.2"}, {"amd64", "docker://20.10.24"}},
       "CentOS Linux 7", "Kunpeng 920", {"localvolumes.yorvidstor.io"},
       "release.example.io/kube-apiserver:v1.26.9",
       {{"kube-system", {9, 9}}, {"shop", {30, 30}}}},
      {"edge-lab", 0, true,
       {{"arm64", "containerd://1.6.20"}},
       "Debian GNU/Linux 12", "Cortex-A72", {},
       "release.example.io/kube-apiserver:v1.28.2",
       {{"kube-system", {6, 5}}, {"sensors", {8, 3}}}},
  };
  return clusters;
}

// Returns null for an unknown name. The handlers then answer OK with an empty response instead of
// an error.
const DemoCluster* find(const std::string& name) {
  for (const auto& c : platform())
    if (c.name == name) return &c;
  return nullptr;
}

// Fills the three fakes: Reply for answers that are the same for every request, Handle for those
// that depend on the request or the clock. The lambdas capture nothing, so they can run long after
// this function has returned.
void script(oskel::fakes::TrevikServerFake& t, oskel::fakes::LumarchServerFake& l, oskel::fakes::PravixServerFake& p) {
  cl::ListClustersResponse clusters;
  for (const auto& c : platform()) {
    auto* item = clusters.add_items();
    item->mutable_metadata()->set_name(c.name);
    // Other clusters get no such label at all, rather than one that says "false".
    if (c.virtualCluster) (*item->mutable_metadata()->mutable_labels())["cluster.trevik.io/virtual"] = "true";
    item->mutable_spec()->set_provider(static_cast<cl::ClusterProvider>(c.provider));
    item->mutable_status()->set_phase(c.name == "edge-lab" ? cl::Updating : cl::Running);
    // Sums over the namespaces: edge-lab has 6 + 8 = 14 pods, of which 5 + 3 = 8 are running.
    int pods = 0, running = 0;
    for (const auto& [ns, counts] : c.namespaces) {
      pods += counts.first;
      running += counts.second;
    }
    // Total and ready are the same number, so every node counts as ready.
    item->mutable_status()->mutable_node_summary()->set_total_num(static_cast<int>(c.nodes.size()));
    item->mutable_status()->mutable_node_summary()->set_ready_num(static_cast<int>(c.nodes.size()));
    item->mutable_status()->mutable_pod_summary()->set_total_num(pods);
    item->mutable_status()->mutable_pod_summary()->set_ready_num(running);
  }
  t.cluster.script.ListClusters.Reply(clusters);

  t.core.script.ListClusterNamespaceSummary.Handle([](const auto& req, auto* resp) {
    // The entries are empty; just their number tells something, such as 4 for prod-east.
    if (const auto* c = find(req.cluster()))
      for (size_t i = 0; i < c->namespaces.size(); ++i) resp->add_data();
    return grpc::Status::OK;
  });
  t.core.script.ListClusterNamespaces.Handle([](const auto& req, auto* resp) {
    if (const auto* c = find(req.cluster()))
      for (const auto& [ns, counts] : c->namespaces) {
        auto* item = resp->add_items();
        item->mutable_metadata()->set_name(ns);
        item->mutable_metadata()->set_cluster(c->name);
      }
    return grpc::Status::OK;
  });
  t.core.script.ListNodes.Handle([](const auto& req, auto* resp) {
    if (const auto* c = find(req.cluster()))
      for (size_t i = 0; i < c->nodes.size(); ++i) {
        auto* n = resp->add_items();
        // Numbering starts at 1. The disk alert below names prod-east-node-2, so a change to this
        // pattern or to the node list should keep that name in existence.
        n->mutable_metadata()->set_name(c->name + "-node-" + std::to_string(i + 1));
        n->mutable_status()->mutable_system_info()->set_architecture(c->nodes[i].first);
        n->mutable_status()->mutable_system_info()->set_container_runtime_version(c->nodes[i].second);
      }
    return grpc::Status::OK;
  });
  t.apiextensions.script.ListCustomResourceDefinitions.Handle([](const auto& req, auto* resp) {
    if (const auto* c = find(req.cluster()))
      for (const auto& crd : c->crds) resp->add_items()->mutable_metadata()->set_name(crd);
    return grpc::Status::OK;
  });
  t.core.script.ListPods.Handle([](const auto& req, auto* resp) {
    const auto* c = find(req.cluster());
    if (!c) return grpc::Status::OK;
    // A request with a name skips the namespace and phase logic below. "kube-apiserver" gets three
    // pods that carry nothing but the image, and another name gets an empty list.
    if (!req.name().empty()) {  // the API server pods
      if (req.name() == "kube-apiserver")
        for (int i = 0; i < 3; ++i) resp->add_items()->mutable_spec()->add_containers()->set_image(c->apiserverImage);
      return grpc::Status::OK;
    }
    auto it = c->namespaces.find(req.namespace_());
    if (it == c->namespaces.end()) return grpc::Status::OK;
    const auto [total, running] = it->second;
    // For Running and Succeeded the answer is a total without items, so a caller can count pods by
    // phase but gets no list.
    if (req.phase() == co::PodStatus::Running) {
      resp->mutable_pagination()->set_total(running);
    } else if (req.phase() == co::PodStatus::Succeeded) {
      resp->mutable_pagination()->set_total(0);
    } else {
      resp->mutable_pagination()->set_total(total);
      // Lists at most 100 pods while the total stays complete: batch reports 250 and lists 100.
      // Running pods come first, so shop shows 40 Running and then 2 Pending, while the 100 listed
      // for batch are all Running.
      for (int i = 0; i < total && i < 100; ++i) {
        auto* pod = resp->add_items();
        pod->mutable_metadata()->set_name(req.namespace_() + "-" + std::to_string(i + 1));
        pod->mutable_status()->set_phase(i < running ? co::PodStatus::Running : co::PodStatus::Pending);
      }
    }
    return grpc::Status::OK;
  });

  l.metric.script.QueryMetric.Handle([](const auto& req, auto* resp) {
    if (const auto* c = find(req.cluster_name())) {
      // Any query other than node_os_info is answered with the CPU model.
      const bool os = req.query() == "node_os_info";
      (*resp->add_vector()->mutable_metric())[os ? "name" : "model_name"] = os ? c->os : c->cpu;
    }
    return grpc::Status::OK;
  });
  l.metric.script.BatchQueryMetric.Handle([](const auto& req, auto* resp) {
    // Looked up by the exact query text, so a different space or label order finds nothing. The
    // pod count must be kept in step with platform() by hand: 318 + 39 + 14 = 371.
    static const std::map<std::string, std::string> values = {
        {"sum(cluster_cpu_usage)", "38.5"},
        {"sum(cluster_memory_usage)", "171798691840"},
        {"sum(cluster_pod_count)", "371"},
        {"sum(kube_node_status_capacity{resource=\"cpu\"})", "96"},
        {"sum(kube_node_status_capacity{resource=\"memory\"})", "412316860416"},
        {"sum(kube_node_status_capacity{resource=\"pods\"})", "660"},
        {"sum(cluster_disk_size_usage)", "1319413953331"},
        {"sum(cluster_disk_size_capacity)", "4398046511104"},
    };
    for (const auto& q : req.query_list()) {
      // Added for unknown queries as well, so that the entry at each position belongs to the query
      // at the same position.
      auto* d = resp->add_data();
      auto it = values.find(q);
      if (it != values.end()) d->mutable_data()->add_vector()->mutable_values()->set_value(it->second);
    }
    return grpc::Status::OK;
  });
  l.metric.script.BatchQueryRangeMetric.Handle([](const auto& req, auto* resp) {
    for (int q = 0; q < req.query_list_size(); ++q) {
      auto* series = resp->add_data()->mutable_data()->add_matrix();
      int i = 0;
      // Both ends are included: start 0, end 120 and step 60 give points at 0, 60 and 120.
      for (auto t = req.param().start(); t <= req.param().end(); t += static_cast<long>(req.param().step()), ++i) {
        auto* point = series->add_values();
        point->set_timestamp(t);
        // The first query moves between 30 and 44 (30, 37, 44, 36, ...) and repeats after 15
        // points. The others climb from 160000000000 to 170000000000 in six points and start
        // again; LL is there because these values do not fit in 32 bits.
        point->set_value(q == 0 ? std::to_string(30 + (i * 7) % 15) : std::to_string(160000000000LL + (i % 6) * 2000000000LL));
      }
    }
    return grpc::Status::OK;
  });
  av1::CountAlertResponse counts;
  // A reference into counts, so the entries below land in the message that is handed to Reply.
  auto& sum = *counts.add_data()->add_items()->mutable_sum();
  sum["critical"] = 2;
  sum["warning"] = 5;
  sum["info"] = 11;
  l.alert.script.CountAlert.Reply(counts);
  l.alert.script.ListAlerts.Handle([](const auto&, auto* resp) {
    // Read on each call, so the alerts stay recent however long the program runs.
    const std::time_t now = std::time(nullptr);
    const std::pair<const char*, const char*> alerts[] = {
        {"NodeDiskPressure", "prod-east-node-2 disk usage above 85%"},
        {"PodCrashLooping", "batch/report-27 restarted 9 times in 10 minutes"},
        {"CertificateExpiry", "ingress certificate expires in 6 days"},
    };
    int i = 0;
    for (const auto& [rule, text] : alerts) {
      auto* a = resp->add_items();
      a->set_rule_name(rule);
      a->set_description(text);
      // The increment comes before the multiplication, which dates the alerts 300, 600 and 900
      // seconds back, newest first.
      a->set_update_at(now - 300 * ++i);
    }
    return grpc::Status::OK;
  });

  qv1::ListQuorlentsResponse modules;
  // A vector rather than a map, so the modules are sent in the order written here.
  for (const auto& [id, title] : std::vector<std::pair<const char*, const char*>>{
           {"pravix", "Global management"}, {"trevik", "Container management"}, {"lumarch", "Observability"},
           {"oskel", "Overview"}, {"zorbek-kafka", "Kafka"}, {"zorbek-redis", "Redis"}}) {
    auto* m = modules.add_data();
    m->set_id(id);
    m->set_title(title);
  }
  p.quorlents.script.ListQuorlents.Reply(modules);

  // The footer the platform's pages show, as an administrator set it.
  v1alpha1::theme::GetFooterThemeConfigResponse footer;
  footer.set_id("1");
  footer.set_name("footer");
  footer.set_css(
      ".footer{background:#1f2933;color:#cbd2d9;font-size:12px;padding:12px 24px}"
      ".footer a{color:#7cc4fa;text-decoration:none}.footer .copyright{opacity:.8}");
  footer.set_created_at("2024-03-18T09:42:11Z");
  footer.set_updated_at("2024-05-02T16:07:45Z");
  p.theme.script.GetFooterThemeConfig.Reply(footer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <file for the externalSource block>\n";
    return 2;
  }
  // Both signals are blocked before the fakes start, because new threads inherit the mask.
  // Otherwise a signal could reach a thread that does not block it and end the process before
  // sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  oskel::fakes::TrevikServerFake trevik;
  oskel::fakes::LumarchServerFake lumarch;
  oskel::fakes::PravixServerFake pravix;
  // Scripted before Start, so that no client can reach a fake that has no answers yet.
  script(trevik, lumarch, pravix);
  trevik.Start();
  lumarch.Start();
  pravix.Start();
  {
    // The inner scope closes the file and writes out its buffer. Without it the text could stay in
    // memory while main blocks in sigwait.
    std::ofstream out(argv[1]);
    out << "externalSource:\n  trevikApiserver: " << trevik.Address() << "\n  lumarchServer: " << lumarch.Address()
        << "\n  pravixServer: " << pravix.Address() << "\n";
  }
  std::cout << "sibling fakes: container management " << trevik.Address() << ", observability " << lumarch.Address()
            << ", global management " << pravix.Address() << std::endl;
  int sig = 0;
  // Blocks until one of the two signals arrives. Returning from main then destroys the fakes in
  // reverse order, which a default signal exit would skip.
  sigwait(&set, &sig);
  return 0;
}
