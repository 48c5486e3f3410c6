/*
 * Runs the header's method list through a call macro so that each Apiextensions method gets its
 * body, and hands the resulting class out only as the interface the header declares.
 */
#include "trevik-api/v1alpha1/apiextensions_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

// The prefix is the service part of the gRPC path; a misspelt one still compiles, and the calls
// then fail at run time.
#define TREVIK_APIEXTENSIONS_CALL(Method, Request, Response) \
  OSKEL_RPC_NAMED_CALL("/trevik.io.api.v1alpha1.Apiextensions/", Method, Request, Response)

class apiextensionsClient final : public ::oskel::rpc::NamedClient<ApiextensionsClient> {
 public:
  using NamedClient::NamedClient;
  TREVIK_APIEXTENSIONS_METHODS(TREVIK_APIEXTENSIONS_CALL)
};

#undef TREVIK_APIEXTENSIONS_CALL

}  // namespace

std::unique_ptr<ApiextensionsClient> NewApiextensionsClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<apiextensionsClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
