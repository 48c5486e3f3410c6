/*
 * Implements the client by expanding the method list over a stub client, so a method added to that
 * list is also defined here; callers see just the interface.
 */
#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"

#include <utility>

#include "v1alpha1/quorlent.grpc.pb.h"

namespace v1alpha1::quorlent {
namespace {

class quorlentsClient final : public oskel::rpc::StubClient<QuorlentsClient, Quorlents> {
 public:
  using StubClient::StubClient;
  PRAVIX_QUORLENTS_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<QuorlentsClient> NewQuorlentsClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<quorlentsClient>(std::move(cc));
}

}  // namespace v1alpha1::quorlent
