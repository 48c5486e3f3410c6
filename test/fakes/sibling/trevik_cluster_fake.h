#pragma once

#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace oskel::fakes {

// Fake of the container-management Cluster service: the methods the
// collector calls are scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikCluster final : public trevik::io::api::v1alpha1::Cluster::Service, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::clusters::v1alpha1::T
  struct Scripts : ScriptRegistry {
    S<OSKEL_C(ListClustersRequest), OSKEL_C(ListClustersResponse)> ListClusters{this};
  };

  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }

  OSKEL_FAKE_UNARY(ListClusters, OSKEL_C(ListClustersRequest), OSKEL_C(ListClustersResponse))
#undef OSKEL_C
};

}  // namespace oskel::fakes
