#pragma once

#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace oskel::fakes {

// Fake of the container-management Core service: the methods the collector
// calls are scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikCore final : public trevik::io::api::v1alpha1::Core::Service, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::core::v1alpha1::T
  struct Scripts : ScriptRegistry {
    S<OSKEL_C(ListNodesRequest), OSKEL_C(ListNodesResponse)> ListNodes{this};
    S<OSKEL_C(ListPodsRequest), OSKEL_C(ListPodsResponse)> ListPods{this};
    S<OSKEL_C(ListClusterNamespacesRequest), OSKEL_C(ListClusterNamespacesResponse)> ListClusterNamespaces{this};
    S<OSKEL_C(ListClusterNamespaceSummaryRequest), OSKEL_C(ListClusterNamespaceSummaryResponse)>
        ListClusterNamespaceSummary{this};
  };

  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }

  OSKEL_FAKE_UNARY(ListNodes, OSKEL_C(ListNodesRequest), OSKEL_C(ListNodesResponse))
  OSKEL_FAKE_UNARY(ListPods, OSKEL_C(ListPodsRequest), OSKEL_C(ListPodsResponse))
  OSKEL_FAKE_UNARY(ListClusterNamespaces, OSKEL_C(ListClusterNamespacesRequest), OSKEL_C(ListClusterNamespacesResponse))
  OSKEL_FAKE_UNARY(ListClusterNamespaceSummary, OSKEL_C(ListClusterNamespaceSummaryRequest),
                   OSKEL_C(ListClusterNamespaceSummaryResponse))
#undef OSKEL_C
};

}  // namespace oskel::fakes
