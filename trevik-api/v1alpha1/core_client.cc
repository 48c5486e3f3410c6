#include "trevik-api/v1alpha1/core_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

// Calls each method by its full name on the shared channel, the only thing
// the client holds.
class coreClient final : public CoreClient {
 public:
  explicit coreClient(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

#define TREVIK_CORE_CLIENT_DEFINE(Method, Request, Response)                                    \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return ::oskel::rpc::CallUnaryByName<Response>(                                            \
        *channel_, "/trevik.io.api.v1alpha1.Core/" #Method, context, request);                  \
  }
  TREVIK_CORE_METHODS(TREVIK_CORE_CLIENT_DEFINE)
#undef TREVIK_CORE_CLIENT_DEFINE

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace

std::unique_ptr<CoreClient> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<coreClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
