#pragma once

#include "test/fakes/sibling/pravix_quorlents_fake.h"
#include "test/fakes/sibling/pravix_theme_fake.h"
#include "test/fakes/sibling/sibling_server.h"

namespace oskel::fakes {

// The global-management service's registered-module and theme services on
// one loopback port. Script `quorlents` and `theme`, dial `server.Address()`.
struct PravixServerFake {
  PravixServerFake() {
    server.Add(quorlents);
    server.Add(theme);
  }
  void Start() { server.Start(); }
  const std::string& Address() const { return server.Address(); }

  FakePravixQuorlents quorlents;
  FakePravixTheme theme;
  SiblingServer server;  // declared last: stops before the fakes go
};

}  // namespace oskel::fakes
