#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include "test/fakes/sibling/unary_script.h"

namespace oskel::fakes {

// One fake sibling service: the generated gRPC service it implements and the
// scripts of its methods.
class SiblingFake {
 public:
  virtual ~SiblingFake() = default;
  virtual grpc::Service* GrpcService() = 0;
  virtual ScriptRegistry& Registry() = 0;
};

}  // namespace oskel::fakes
