#include "trevik-api/v1alpha1/core_client.h"

#include <utility>

#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace trevik::io::api::v1alpha1 {
namespace {

class coreClient final : public CoreClient {
 public:
  explicit coreClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Core::NewStub(std::move(channel))) {}

#define TREVIK_CORE_CLIENT_DEFINE(Method, Request, Response)                               \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return CallUnary<Response>(                                                                 \
        [&](Response* response) { return stub_->Method(context, request, response); });        \
  }
  TREVIK_CORE_METHODS(TREVIK_CORE_CLIENT_DEFINE)
#undef TREVIK_CORE_CLIENT_DEFINE

 private:
  std::unique_ptr<Core::Stub> stub_;
};

}  // namespace

std::unique_ptr<CoreClient> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<coreClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
