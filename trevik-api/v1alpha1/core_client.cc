/*
 * Implements the Core interface from the same list that declares it, so a new entry in the header
 * needs no edit here.
 */
#include "trevik-api/v1alpha1/core_client.h"

#include <utility>

namespace trevik::io::api::v1alpha1 {
namespace {

#define TREVIK_CORE_CALL(Method, Request, Response) \
  OSKEL_RPC_NAMED_CALL("/trevik.io.api.v1alpha1.Core/", Method, Request, Response)

// It differs from the interface CoreClient only in the case of its first letter, and the unnamed
// namespace keeps it private to this translation unit.
class coreClient final : public ::oskel::rpc::NamedClient<CoreClient> {
 public:
  using NamedClient::NamedClient;
  TREVIK_CORE_METHODS(TREVIK_CORE_CALL)
};

#undef TREVIK_CORE_CALL

}  // namespace

std::unique_ptr<CoreClient> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<coreClient>(std::move(channel));
}

}  // namespace trevik::io::api::v1alpha1
