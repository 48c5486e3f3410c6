/*
 * Answers ListCustomResourceDefinitions over gRPC from a script that the test sets, by binding the
 * method's full path to that script in the constructor.
 */
#pragma once

#include "test/fakes/sibling/named_service.h"
#include "test/fakes/sibling/sibling_fake.h"
#include "trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"

namespace oskel::fakes {

// Fake of the container-management Apiextensions service: the method the
// collector calls is scriptable, the others answer UNIMPLEMENTED.
class FakeTrevikApiextensions final : public NamedUnaryService, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
#define OSKEL_C(T) trevik::io::api::apiextensions::v1alpha1::T
  struct Scripts : ScriptRegistry {
    // Passing this enters the script in the registry base, which is how ReleaseAll reaches a call
    // waiting here.
    S<OSKEL_C(ListCustomResourceDefinitionsRequest), OSKEL_C(ListCustomResourceDefinitionsResponse)>
        ListCustomResourceDefinitions{this};
  };
#undef OSKEL_C

  Scripts script;

  FakeTrevikApiextensions() {
    // The path has no apiextensions segment, unlike the namespace of the messages, so it can't be
    // derived from them.
    AddUnary("/trevik.io.api.v1alpha1.Apiextensions/ListCustomResourceDefinitions",
             script.ListCustomResourceDefinitions);
  }

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }
};

}  // namespace oskel::fakes
