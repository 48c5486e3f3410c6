#include "trevik-api/v1alpha1/apiextensions_client.h"

#include <utility>

#include "trevik.io/api/v1alpha1/trevik.grpc.pb.h"

namespace trevik::io::api::v1alpha1 {
namespace {

class apiextensionsClient final : public ApiextensionsClient {
 public:
  explicit apiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : stub_(Apiextensions::NewStub(std::move(channel))) {}

#define TREVIK_APIEXTENSIONS_CLIENT_DEFINE(Method, Request, Response)                               \
  CallResult<Response> Method(grpc::ClientContext* context, const Request& request) override { \
    return CallUnary<Response>(                                                                 \
        [&](Response* response) { return stub_->Method(context, request, response); });        \
  }
  TREVIK_APIEXTENSIONS_METHODS(TREVIK_APIEXTENSIONS_CLIENT_DEFINE)
#undef TREVIK_APIEXTENSIONS_CLIENT_DEFINE

 private:
  std::unique_ptr<Apiextensions::Stub> stub_;
};

}  // namespace

std::unique_ptr<ApiextensionsClient> NewApiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<apiextensionsClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
