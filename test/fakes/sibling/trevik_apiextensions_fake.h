#pragma once

#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace oskel::fakes {

// Fake of the container-management Apiextensions service: the method the
// collector calls is scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikApiextensions final : public trevik::io::api::v1alpha1::Apiextensions::Service, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::apiextensions::v1alpha1::T
  struct Scripts : ScriptRegistry {
    S<OSKEL_C(ListCustomResourceDefinitionsRequest), OSKEL_C(ListCustomResourceDefinitionsResponse)>
        ListCustomResourceDefinitions{this};
  };

  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }

  OSKEL_FAKE_UNARY(ListCustomResourceDefinitions, OSKEL_C(ListCustomResourceDefinitionsRequest),
                   OSKEL_C(ListCustomResourceDefinitionsResponse))
#undef OSKEL_C
};

}  // namespace oskel::fakes
