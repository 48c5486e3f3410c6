#include "trevik-api/v1alpha1/apiextensions_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

// Calls each method by its full name on the shared channel, the only thing
// the client holds.
class apiextensionsClient final : public ApiextensionsClient {
 public:
  explicit apiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

#define TREVIK_APIEXTENSIONS_CLIENT_DEFINE(Method, Request, Response)                                    \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return ::oskel::rpc::CallUnaryByName<Response>(                                            \
        *channel_, "/trevik.io.api.v1alpha1.Apiextensions/" #Method, context, request);                  \
  }
  TREVIK_APIEXTENSIONS_METHODS(TREVIK_APIEXTENSIONS_CLIENT_DEFINE)
#undef TREVIK_APIEXTENSIONS_CLIENT_DEFINE

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace

std::unique_ptr<ApiextensionsClient> NewApiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<apiextensionsClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
