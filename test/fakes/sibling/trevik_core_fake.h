/*
 * Answers four list methods of one gRPC service, each from its own script, so a test can make
 * ListPods fail while ListNodes still replies.
 */
#pragma once

#include "test/fakes/sibling/named_service.h"
#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/core/v1alpha1/namespace.pb.h"
#include "trevik.io/api/core/v1alpha1/node.pb.h"
#include "trevik.io/api/core/v1alpha1/pod.pb.h"

namespace oskel::fakes {

// Fake of the container-management Core service: the methods the collector
// calls are scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikCore final : public NamedUnaryService, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::core::v1alpha1::T
  // The ScriptRegistry base is constructed before the members, so each script can register itself
  // through this in its initializer.
  struct Scripts : ScriptRegistry {
    S<OSKEL_C(ListNodesRequest), OSKEL_C(ListNodesResponse)> ListNodes{this};
    S<OSKEL_C(ListPodsRequest), OSKEL_C(ListPodsResponse)> ListPods{this};
    S<OSKEL_C(ListClusterNamespacesRequest), OSKEL_C(ListClusterNamespacesResponse)> ListClusterNamespaces{this};
    S<OSKEL_C(ListClusterNamespaceSummaryRequest), OSKEL_C(ListClusterNamespaceSummaryResponse)>
        ListClusterNamespaceSummary{this};
  };
#undef OSKEL_C

  Scripts script;

  FakeTrevikCore() {
    // A new method needs both a script above and a path bound here; the script alone would never
    // be reached by a call.
    AddUnary("/trevik.io.api.v1alpha1.Core/ListNodes", script.ListNodes);
    AddUnary("/trevik.io.api.v1alpha1.Core/ListPods", script.ListPods);
    AddUnary("/trevik.io.api.v1alpha1.Core/ListClusterNamespaces", script.ListClusterNamespaces);
    AddUnary("/trevik.io.api.v1alpha1.Core/ListClusterNamespaceSummary", script.ListClusterNamespaceSummary);
  }

  grpc::Service* GrpcService() override { return this; }
  // Exposes the four scripts as one registry, so a single ReleaseAll wakes calls waiting in any of
  // them.
  ScriptRegistry& Registry() override { return script; }
};

}  // namespace oskel::fakes
