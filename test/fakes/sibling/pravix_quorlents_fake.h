/*
 * Serves the single ListQuorlents method from a script, so a test decides the module list that a
 * client receives.
 */
#pragma once

#include "test/fakes/sibling/sibling_fake.h"
#include "v1alpha1/quorlent.grpc.pb.h"

namespace oskel::fakes {

// Fake of the global-management service's registered-module service.
class FakePravixQuorlents final : public v1alpha1::quorlent::Quorlents::Service, public SiblingFake {
 public:
  struct Scripts : ScriptRegistry {
    UnaryScript<v1alpha1::quorlent::ListQuorlentsRequest, v1alpha1::quorlent::ListQuorlentsResponse> ListQuorlents{this};
  };

  // Has to outlive the server's running calls, since they are answered from it.
  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }

  OSKEL_FAKE_UNARY(ListQuorlents, v1alpha1::quorlent::ListQuorlentsRequest, v1alpha1::quorlent::ListQuorlentsResponse)
};

}  // namespace oskel::fakes
