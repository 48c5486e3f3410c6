#pragma once

#include "test/fakes/sibling/lumarch_alert_fake.h"
#include "test/fakes/sibling/lumarch_metric_fake.h"
#include "test/fakes/sibling/sibling_server.h"

namespace oskel::fakes {

// The observability service as the collector sees it: Alert and Metric on
// one loopback port. Script `alert` and `metric`, dial `server.Address()`.
struct LumarchServerFake {
  LumarchServerFake() {
    server.Add(alert);
    server.Add(metric);
  }
  void Start() { server.Start(); }
  const std::string& Address() const { return server.Address(); }

  FakeLumarchAlert alert;
  FakeLumarchMetric metric;
  SiblingServer server;  // declared last: stops before the fakes go
};

}  // namespace oskel::fakes
