/*
 * Gives each test its own fake API server and a real clientset connected to it by URL, so the
 * client code under test sends actual requests. SetUp registers the custom resources before it
 * builds the client. Tests then put bare JSON objects made by Obj into the server and watch what
 * the client side makes of them.
 */
#pragma once

#include <gtest/gtest.h>

#include "pravix-api/crd/client/clientset/versioned/clientset.h"
#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/eventually.h"

namespace crdtest {

namespace kube = oskel::kube;
namespace fake = oskel::fakes::kube;
using oskel::testing::Eventually;

inline void RegisterPravix(fake::FakeApiServer& s) {
  struct R {
    const char *plural, *kind;
    bool ns;
  };
  for (R r : {R{"workspaces", "Workspace", false}, R{"pravixroleses", "PravixRoles", true},
              R{"membersroleses", "MembersRoles", false}, R{"foldersauthzes", "FoldersAuthz", true},
              R{"foldertrees", "FolderTree", true}, R{"pravixconfigs", "PravixConfig", false},
              R{"pravixpredefinedroles", "PravixPredefinedRole", false},
              R{"quorlentnavigators", "QuorlentNavigator", false}, R{"quorlentproxies", "QuorlentProxy", false},
              R{"quorlentresources", "QuorlentResource", false},
              R{"quorlentresourcepermissionses", "QuorlentResourcePermissions", false},
              R{"quorlentversions", "QuorlentVersion", false}})
    s.AddResource("pravix.io", "v1alpha1", r.plural, r.kind, r.ns);
}

// An empty ns leaves the namespace key out instead of storing "", so Obj("Workspace", "", "1") has
// only a name in its metadata.
inline kube::Json Obj(const std::string& kind, const std::string& ns, const std::string& name) {
  kube::Json m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  return kube::Json{{"apiVersion", "pravix.io/v1alpha1"}, {"kind", kind}, {"metadata", m}, {"spec", kube::Json::object()}};
}

class PravixServer : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterPravix(server);
    kube::Config c;
    c.Host = server.URL();
    ASSERT_FALSE(oskel::pravix::versioned::Clientset::NewForConfig(c, &clientset));
  }
  // Declared before clientset, so it is destroyed after the fixture's reference to the client that
  // talks to it.
  fake::FakeApiServer server;
  std::shared_ptr<oskel::pravix::versioned::Clientset> clientset;
};

}  // namespace crdtest
