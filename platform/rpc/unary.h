#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <utility>

#include "platform/rpc/result.h"

namespace oskel::rpc {

// Runs one unary call into a freshly made response and returns the response
// or the call's error, never both. `invoke` has the shape
// grpc::Status(Response*).
template <class Response, class Invoke>
Result<Response> CallUnary(Invoke&& invoke) {
  auto response = std::make_unique<Response>();
  grpc::Status status = std::forward<Invoke>(invoke)(response.get());
  return Result<Response>::From(std::move(status), std::move(response));
}

}  // namespace oskel::rpc
