#pragma once

#include "test/fakes/sibling/named_service.h"
#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/clusters/v1alpha1/cluster.pb.h"

namespace oskel::fakes {

// Fake of the container-management Cluster service: the methods the
// collector calls are scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikCluster final : public NamedUnaryService, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::clusters::v1alpha1::T
  struct Scripts : ScriptRegistry {
    S<OSKEL_C(ListClustersRequest), OSKEL_C(ListClustersResponse)> ListClusters{this};
  };
#undef OSKEL_C

  Scripts script;

  FakeTrevikCluster() { AddUnary("/trevik.io.api.v1alpha1.Cluster/ListClusters", script.ListClusters); }

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }
};

}  // namespace oskel::fakes
