#pragma once

#include "test/fakes/sibling/sibling_server.h"
#include "test/fakes/sibling/trevik_apiextensions_fake.h"
#include "test/fakes/sibling/trevik_cluster_fake.h"
#include "test/fakes/sibling/trevik_core_fake.h"

namespace oskel::fakes {

// The container-management service as the collector sees it: Cluster, Core
// and Apiextensions on one loopback port.
struct TrevikServerFake {
  TrevikServerFake() {
    server.Add(cluster);
    server.Add(core);
    server.Add(apiextensions);
  }
  void Start() { server.Start(); }
  const std::string& Address() const { return server.Address(); }

  FakeTrevikCluster cluster;
  FakeTrevikCore core;
  FakeTrevikApiextensions apiextensions;
  SiblingServer server;  // declared last: stops before the fakes go
};

}  // namespace oskel::fakes
