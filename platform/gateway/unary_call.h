// A generic unary gRPC call over one channel: method by full name, request
// and response as serialized bytes. Asynchronous: the completion runs on a
// gRPC thread, never on the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include "platform/gateway/http.h"
#include "platform/gateway/invoker.h"
#include "platform/gateway/metadata.h"

namespace oskel::gateway {

inline constexpr int kDefaultMaxReceiveMessageSize = 20 * 1024 * 1024;  // 20 MiB

struct DialOptions {
  // Transport credentials; plaintext when null.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Further channel arguments (stats handlers, user agent, ...).
  grpc::ChannelArguments arguments;
  // Client interceptors of the channel (tracing, for one); called once per dial.
  std::function<std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>()>
      interceptors;
  // Largest response message accepted, for every call.
  int max_receive_message_size = kDefaultMaxReceiveMessageSize;
  // Calls wait for the channel to become ready instead of failing at once
  // during a connection back-off; their deadline bounds the wait.
  bool wait_for_ready = true;
  // Deadline of a call whose request carries no Grpc-Timeout.
  std::chrono::milliseconds default_timeout = std::chrono::seconds(60);
};

class CallsInFlight;

class UnaryCaller : public UnaryInvoker, public std::enable_shared_from_this<UnaryCaller> {
 public:
  // Makes the channel; nothing is dialled until the first call. An endpoint
  // of the form ":<port>" means the loopback address 127.0.0.1.
  static std::shared_ptr<UnaryCaller> Dial(const std::string& endpoint, DialOptions options,
                                           grpc::Status* error);
  UnaryCaller(std::shared_ptr<grpc::Channel> channel, DialOptions options);
  // Cancels the calls still in flight and waits until each has ended and let
  // go of its context. A call's context holds the channel too, and gRPC must
  // not release a channel on one of its own completion threads; this way the
  // channel is released here, on the owner's thread. So never destroy a
  // caller from inside the completion of one of its calls.
  ~UnaryCaller() override;
  UnaryCaller(const UnaryCaller&) = delete;
  UnaryCaller& operator=(const UnaryCaller&) = delete;

  // Starts one call. `done` runs exactly once, on a gRPC thread. A call does
  // not keep its caller alive (see the destructor). When `cancel` fires
  // first, the call ends with CANCELLED.
  void Call(const std::string& method, std::string request, const Metadata& metadata,
            std::optional<std::chrono::nanoseconds> timeout, Done done,
            std::shared_ptr<CancelSignal> cancel = nullptr) override;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  DialOptions options_;
  grpc::GenericStub stub_;
  std::shared_ptr<CallsInFlight> in_flight_;
};

}  // namespace oskel::gateway
