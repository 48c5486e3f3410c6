#pragma once

#include "test/fakes/sibling/pravix_quorlents_fake.h"
#include "test/fakes/sibling/pravix_theme_fake.h"
#include "test/fakes/sibling/pravix_workspace_users_group_fake.h"
#include "test/fakes/sibling/sibling_server.h"

namespace oskel::fakes {

// The global-management service: its registered-module, theme, workspace,
// users and group services on one loopback port. Script `quorlents`,
// `theme`, `workspace`, `users` and `group`, dial `server.Address()`.
struct PravixServerFake {
  PravixServerFake() {
    server.Add(quorlents);
    server.Add(theme);
    server.Add(workspace);
    server.Add(users);
    server.Add(group);
  }
  void Start() { server.Start(); }
  const std::string& Address() const { return server.Address(); }

  FakePravixQuorlents quorlents;
  FakePravixTheme theme;
  FakePravixWorkspace workspace;
  FakePravixUsers users;
  FakePravixGroup group;
  SiblingServer server;  // declared last: stops before the fakes go
};

}  // namespace oskel::fakes
