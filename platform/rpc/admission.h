#pragma once
// Admission of a server call: whether it may run at all, decided before its
// method runs, possibly later than it was asked (a decision may wait for
// something that answers on another thread). An admission knows the call's
// context and method name, nothing of what the method does; it may attach
// values to the context for the method (the caller's identity, say).

#include <grpcpp/support/status.h>

#include <functional>
#include <string>

#include "platform/rpc/context.h"

namespace oskel::rpc {

// Runs exactly once: OK admits the call, any other status refuses it with
// that status.
using Admitted = std::function<void(grpc::Status)>;

// Decides on one call of `method` ("/package.Service/Method"); `admitted`
// may run inside this call or later on any thread. `ctx` stays valid until
// `admitted` has run.
using Admission = std::function<void(CallContext& ctx, const std::string& method, Admitted admitted)>;

}  // namespace oskel::rpc
