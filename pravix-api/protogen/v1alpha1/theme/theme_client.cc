#include "pravix-api/protogen/v1alpha1/theme/theme_client.h"

#include <utility>

#include "v1alpha1/theme.grpc.pb.h"

namespace v1alpha1::theme {
namespace {

#define OSKEL_THEME_CALL(Method, Req, Resp)                                                 \
  Result<Resp> Method(ClientContext* ctx, const Req& in) override {                         \
    return oskel::rpc::CallUnary<Resp>([&](Resp* out) { return stub_->Method(ctx, in, out); }); \
  }

class themeClient final : public ThemeClient {
 public:
  explicit themeClient(std::shared_ptr<grpc::ChannelInterface> cc) : cc_(std::move(cc)), stub_(Theme::NewStub(cc_)) {}

  OSKEL_THEME_CALL(GetThemeCSS, GetThemeCSSRequest, google::api::HttpBody)
  OSKEL_THEME_CALL(GetThemeConfig, GetThemeConfigRequest, GetThemeConfigResponse)
  OSKEL_THEME_CALL(SetThemeConfig, SetThemeConfigRequest, SetThemeConfigResponse)
  OSKEL_THEME_CALL(ResetThemeConfig, ResetThemeConfigRequest, ResetThemeConfigResponse)
  OSKEL_THEME_CALL(GetLoginThemeCSS, GetLoginThemeCSSRequest, google::api::HttpBody)
  OSKEL_THEME_CALL(GetLoginThemeConfig, GetLoginThemeConfigRequest, GetLoginThemeConfigResponse)
  OSKEL_THEME_CALL(SetLoginThemeConfig, SetLoginThemeConfigRequest, SetLoginThemeConfigResponse)
  OSKEL_THEME_CALL(ResetLoginThemeConfig, ResetLoginThemeConfigRequest, ResetLoginThemeConfigResponse)
  OSKEL_THEME_CALL(GetFooterThemeConfig, GetFooterThemeConfigRequest, GetFooterThemeConfigResponse)
  OSKEL_THEME_CALL(SetFooterThemeConfig, SetFooterThemeConfigRequest, SetFooterThemeConfigResponse)
  OSKEL_THEME_CALL(ResetFooterThemeConfig, ResetFooterThemeConfigRequest, ResetFooterThemeConfigResponse)

 private:
  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<Theme::Stub> stub_;
};

#undef OSKEL_THEME_CALL

}  // namespace

std::unique_ptr<ThemeClient> NewThemeClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<themeClient>(std::move(cc));
}

}  // namespace v1alpha1::theme
