// What a route hands its bound request to: a unary call by full method name,
// request and response as serialized bytes (UnaryCaller makes it over a gRPC
// channel), or as messages when a server answers inside its own process.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include <google/protobuf/message.h>

#include "platform/gateway/http.h"
#include "platform/gateway/metadata.h"
#include "platform/rpc/reply.h"

namespace oskel::gateway {

class UnaryInvoker {
 public:
  using Done = std::function<void(grpc::Status status, std::string response, ServerMetadata md)>;
  virtual ~UnaryInvoker() = default;
  // Starts one call; `done` runs exactly once, possibly on another thread
  // and possibly before Call returns. `timeout` absent: the invoker's
  // default deadline. When `cancel` fires first, the call ends CANCELLED.
  virtual void Call(const std::string& method, std::string request, const Metadata& metadata,
                    std::optional<std::chrono::nanoseconds> timeout, Done done,
                    std::shared_ptr<CancelSignal> cancel = nullptr) = 0;
};

// The same inside one process, without serialization: the bound request
// message goes in, a finished shared reply comes out (its JSON made once and
// kept with it).
class MessageInvoker {
 public:
  using Done = std::function<void(grpc::Status status, std::shared_ptr<const rpc::Reply> reply)>;
  virtual ~MessageInvoker() = default;
  // As UnaryInvoker::Call; `done` gets a reply exactly when the status is OK.
  // The metadata is handed over, not copied.
  virtual void Call(const std::string& method, std::unique_ptr<google::protobuf::Message> request,
                    Metadata metadata, std::optional<std::chrono::nanoseconds> timeout, Done done,
                    std::shared_ptr<CancelSignal> cancel = nullptr) = 0;
};

}  // namespace oskel::gateway
