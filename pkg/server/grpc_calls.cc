#include "pkg/server/grpc_calls.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/rpc/context.h"
#include "platform/rpc/deadline.h"
#include "platform/rpc/service.h"

namespace oskel::server {
namespace {

namespace pb = google::protobuf;

// The request type of a full method name ("/package.Service/Method").
const pb::Descriptor* RequestType(const std::string& method) {
  const pb::MethodDescriptor* m = rpc::FindMethod(method);
  if (m == nullptr || m->client_streaming() || m->server_streaming()) return nullptr;
  return m->input_type();
}

// One unary call: read the request, invoke, write the reply and finish.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(grpc::GenericCallbackServerContext* ctx, LoopCalls& invoker, ConnectionStreams& streams)
      : ctx_(ctx), invoker_(invoker), streams_(streams), stream_key_(streams.Began(ctx->peer())),
        cancel_(std::make_shared<gateway::CancelSignal>()) {
    type_ = RequestType(ctx_->method());
    if (type_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the call ended before its request"));
      return;
    }
    std::unique_ptr<pb::Message> message(pb::MessageFactory::generated_factory()->GetPrototype(type_)->New());
    grpc::Slice slice;
    std::string bytes;
    if (!request_.DumpToSingleSlice(&slice).ok()) {
      Finish(rpc::DecodeError());
      return;
    }
    if (!message->ParseFromArray(slice.begin(), static_cast<int>(slice.size()))) {
      Finish(rpc::DecodeError());
      return;
    }
    gateway::Metadata metadata;
    for (const auto& [k, v] : ctx_->client_metadata()) metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // No deadline: the call waits as long as its caller does.
    std::optional<std::chrono::nanoseconds> timeout = std::chrono::nanoseconds::max();
    if (auto deadline = rpc::ServerDeadline(*ctx_)) timeout = rpc::TimeLeft(*deadline, std::chrono::system_clock::now());
    // The calls of one connection ("fd:N") go to one loop.
    invoker_.CallOn(std::hash<std::string>()(ctx_->peer()), ctx_->method(), std::move(message), std::move(metadata), timeout,
                  [this](grpc::Status status, std::shared_ptr<const rpc::Reply> reply) { Answer(status, std::move(reply)); },
                  cancel_);
  }

  void OnWriteDone(bool) override {}
  void OnCancel() override { cancel_->Cancel(); }
  void OnDone() override {
    streams_.Ended(stream_key_);
    delete this;
  }

 private:
  // The reply's bytes go out as they are: the slice keeps the reply alive.
  void Answer(const grpc::Status& status, std::shared_ptr<const rpc::Reply> reply) {
    if (!status.ok() || !reply) {
      Finish(status.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "no reply") : status);
      return;
    }
    auto* keep = new std::shared_ptr<const rpc::Reply>(std::move(reply));
    const std::string& bytes = *(*keep)->Bytes();
    grpc::Slice slice(const_cast<char*>(bytes.data()), bytes.size(),
                      [](void* p) { delete static_cast<std::shared_ptr<const rpc::Reply>*>(p); }, keep);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* ctx_;
  LoopCalls& invoker_;
  ConnectionStreams& streams_;
  const int stream_key_;
  std::shared_ptr<gateway::CancelSignal> cancel_;
  const pb::Descriptor* type_ = nullptr;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

grpc::ServerGenericBidiReactor* GrpcCalls::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new UnaryReactor(ctx, invoker_, streams_);
}

}  // namespace oskel::server
