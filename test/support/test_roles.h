#pragma once

// The workspace SDK's kinds on a fake Kubernetes API server, holding the
// global roles of the members given: what tests and benchmarks of
// authentication start from.

#include <string>
#include <vector>

#include "test/fakes/kube/fake_apiserver.h"

namespace oskel::pravix::wssdk::testing {

struct GlobalMember {
  std::string user;
  std::vector<std::string> roles;
};

inline void ServeGlobalRoles(oskel::fakes::kube::FakeApiServer& kube, const std::vector<GlobalMember>& members) {
  using oskel::fakes::kube::Json;
  kube.AddResource("pravix.io", "v1alpha1", "workspaces", "Workspace", false);
  kube.AddResource("pravix.io", "v1alpha1", "pravixroleses", "PravixRoles", true);
  kube.AddResource("pravix.io", "v1alpha1", "membersroleses", "MembersRoles", false);
  Json list = Json::array();
  for (const auto& m : members) list.push_back({{"memberType", "user"}, {"memberName", m.user}, {"roles", m.roles}});
  kube.Add("membersroleses", Json{{"apiVersion", "pravix.io/v1alpha1"},
                                  {"kind", "MembersRoles"},
                                  {"metadata", {{"name", "global"}}},
                                  {"spec", Json::object()},
                                  {"status", {{"members", list}}}});
}

}  // namespace oskel::pravix::wssdk::testing
