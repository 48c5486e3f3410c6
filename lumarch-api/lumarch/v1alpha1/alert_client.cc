/*
 * Expands the header's method list into a file-local stub class, so every Alert operation becomes
 * a stub call, and hands that class out as a plain AlertClient.
 */
#include "lumarch-api/lumarch/v1alpha1/alert_client.h"

#include <utility>

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"

namespace lumarch::io::api::lumarch::v1alpha1 {
namespace {

class alertClient final : public oskel::rpc::StubClient<AlertClient, Alert> {
 public:
  using StubClient::StubClient;
  LUMARCH_ALERT_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<AlertClient> NewAlertClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<alertClient>(std::move(cc));
}

}  // namespace lumarch::io::api::lumarch::v1alpha1
