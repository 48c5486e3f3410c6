#pragma once

// A large platform served by the sibling fakes for the collector benchmark:
// `clusters` clusters of `namespaces` namespaces each, with nodes, pods,
// custom-resource definitions and node metrics in proportion. Every reply is
// made from the cluster and namespace indexes, so nothing grows with the
// number of calls. Each call is counted, and the largest reply is noted, in
// a Tally that may live in memory shared with another process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/sibling/trevik_server_fake.h"

namespace oskel::bench {

// The calls the collector makes, one counter each.
enum Method : int {
  kListClusters,
  kListClusterNamespaceSummary,
  kListClusterNamespaces,
  kListNodes,
  kListPodsApiServer,
  kListPodsByPhase,
  kListPodsAll,
  kListCustomResourceDefinitions,
  kQueryMetric,
  kCountAlert,
  kListAlerts,
  kBatchQueryMetric,
  kBatchQueryRangeMetric,
  kListQuorlents,
  kMethodCount
};
const char* MethodName(int method);

// "cluster-0042": the name of cluster 42.
std::string ClusterName(int cluster);
// The names of the first `count` namespaces of every cluster, in list order.
std::vector<std::string> NamespaceNames(int count);

// Plain atomics only: the tally is placed in memory shared by the process
// serving the fakes and the one measuring the collector.
struct Tally {
  std::atomic<std::uint64_t> calls[kMethodCount];
  std::atomic<std::uint64_t> largestReply;  // serialised bytes
  std::atomic<int> largestMethod;
  std::atomic<std::uint64_t> fakeNanos;  // time the fakes spent making replies

  std::uint64_t Total() const;
};

struct Shape {
  int clusters = 10;
  int namespaces = 100;
};

// What the platform holds in total (for the benchmark's description).
struct Totals {
  std::int64_t nodes = 0;
  std::int64_t pods = 0;
  std::int64_t crds = 0;
};

class Platform {
 public:
  Platform(Shape shape, Tally* tally);
  // Scripts the three fakes (which must outlive their use) with the platform.
  void Script(fakes::TrevikServerFake& trevik, fakes::LumarchServerFake& lumarch, fakes::PravixServerFake& pravix);
  Totals totals() const { return totals_; }

 private:
  struct Cluster {
    int nodes = 0;
    int pods = 0;
    int readyPods = 0;
  };
  // A handler that fills the reply and names the method it answered, wrapped
  // to count the call, note the reply's size and time the fake's own work.
  template <class Fill>
  auto Counted(Fill fill) const;
  void Note(Method m, std::uint64_t replyBytes) const;
  // The cluster index of a name, or -1.
  int ClusterIndex(const std::string& name) const;
  int NamespaceIndex(const std::string& name) const;

  Shape shape_;
  Tally* tally_;
  std::vector<Cluster> clusters_;
  std::vector<std::string> namespaceNames_;
  Totals totals_;
};

}  // namespace oskel::bench
