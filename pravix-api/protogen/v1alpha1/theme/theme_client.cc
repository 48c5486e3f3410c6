/*
 * Implements the theme client by expanding the header's method list into stub calls, so a method
 * added to that list needs no edit here.
 */
#include "pravix-api/protogen/v1alpha1/theme/theme_client.h"

#include <utility>

#include "v1alpha1/theme.grpc.pb.h"

namespace v1alpha1::theme {
namespace {

class themeClient final : public oskel::rpc::StubClient<ThemeClient, Theme> {
 public:
  using StubClient::StubClient;
  PRAVIX_THEME_METHODS(OSKEL_RPC_STUB_CALL)
};

}  // namespace

std::unique_ptr<ThemeClient> NewThemeClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<themeClient>(std::move(cc));
}

}  // namespace v1alpha1::theme
