/*
 * Generates three fakes from method lists instead of writing out a script and a method line by
 * hand. OSKEL_PRAVIX_FAKE expands a service's list twice, first into script members and then into
 * the methods that serve them, so the two cannot drift apart. A method added to a list gets both
 * parts here without an edit.
 */
#pragma once

#include "pravix-api/protogen/v1alpha1/group/group_methods.h"
#include "pravix-api/protogen/v1alpha1/user/users_methods.h"
#include "pravix-api/protogen/v1alpha1/workspace/workspace_methods.h"
#include "test/fakes/sibling/sibling_fake.h"
#include "v1alpha1/group.grpc.pb.h"
#include "v1alpha1/user.grpc.pb.h"
#include "v1alpha1/workspace.grpc.pb.h"

namespace oskel::fakes {

// The fake of the global-management service `Svc` of package v1alpha1.`pkg`:
// a script for every method that `METHODS(X)` lists as X(Method, Request,
// Response) with the short names of the package.
#define OSKEL_PRAVIX_FAKE(Fake, pkg, Svc, METHODS)                                    \
  class Fake final : public v1alpha1::pkg::Svc::Service, public SiblingFake {          \
   public:                                                                             \
    struct Scripts : ScriptRegistry {                                                  \
      METHODS(OSKEL_PRAVIX_SCRIPT_##pkg)                                               \
    };                                                                                 \
    Scripts script;                                                                    \
    grpc::Service* GrpcService() override { return this; }                            \
    ScriptRegistry& Registry() override { return script; }                            \
    METHODS(OSKEL_PRAVIX_METHOD_##pkg)                                                 \
  };

// `{this}` registers the script with the enclosing Scripts object. For example (user, M, A, B)
// gives UnaryScript<v1alpha1::user::A, v1alpha1::user::B> M{this};
#define OSKEL_PRAVIX_SCRIPT(pkg, Method, Req, Resp) UnaryScript<v1alpha1::pkg::Req, v1alpha1::pkg::Resp> Method{this};
// A method list passes three arguments and no package, so the package is carried in the macro's
// name. OSKEL_PRAVIX_FAKE pastes `pkg` onto the prefix to pick the right one, and a new package
// needs its own pair of SCRIPT and METHOD macros.
#define OSKEL_PRAVIX_SCRIPT_workspace(Method, Req, Resp) OSKEL_PRAVIX_SCRIPT(workspace, Method, Req, Resp)
#define OSKEL_PRAVIX_SCRIPT_user(Method, Req, Resp) OSKEL_PRAVIX_SCRIPT(user, Method, Req, Resp)
#define OSKEL_PRAVIX_SCRIPT_group(Method, Req, Resp) OSKEL_PRAVIX_SCRIPT(group, Method, Req, Resp)
// Picked by the same name pasting, in the second expansion of the list. These helpers may follow
// OSKEL_PRAVIX_FAKE because macros are looked up where they are used, not where they are
// mentioned.
#define OSKEL_PRAVIX_METHOD_workspace(Method, Req, Resp) \
  OSKEL_FAKE_UNARY(Method, v1alpha1::workspace::Req, v1alpha1::workspace::Resp)
#define OSKEL_PRAVIX_METHOD_user(Method, Req, Resp) OSKEL_FAKE_UNARY(Method, v1alpha1::user::Req, v1alpha1::user::Resp)
#define OSKEL_PRAVIX_METHOD_group(Method, Req, Resp) OSKEL_FAKE_UNARY(Method, v1alpha1::group::Req, v1alpha1::group::Resp)

// Fakes of the global-management service's Workspace, Users and Group services.
OSKEL_PRAVIX_FAKE(FakePravixWorkspace, workspace, Workspace, PRAVIX_WORKSPACE_METHODS)
OSKEL_PRAVIX_FAKE(FakePravixUsers, user, Users, PRAVIX_USERS_METHODS)
OSKEL_PRAVIX_FAKE(FakePravixGroup, group, Group, PRAVIX_GROUP_METHODS)

#undef OSKEL_PRAVIX_FAKE
#undef OSKEL_PRAVIX_SCRIPT
#undef OSKEL_PRAVIX_SCRIPT_workspace
#undef OSKEL_PRAVIX_SCRIPT_user
#undef OSKEL_PRAVIX_SCRIPT_group
#undef OSKEL_PRAVIX_METHOD_workspace
#undef OSKEL_PRAVIX_METHOD_user
#undef OSKEL_PRAVIX_METHOD_group

}  // namespace oskel::fakes
