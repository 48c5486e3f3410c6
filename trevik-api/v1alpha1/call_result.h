#pragma once

// The outcome of one unary call: either the response or the call's error,
// never both. The container-management clients share the call result of the
// other sibling clients.

#include "platform/rpc/result.h"
#include "platform/rpc/unary.h"

namespace trevik::io::api::v1alpha1 {

template <typename Response>
using CallResult = ::oskel::rpc::Result<Response>;

using ::oskel::rpc::CallUnary;

}  // namespace trevik::io::api::v1alpha1
