/*
 * Answers the theme service's methods from scripts, for three groups of settings: the main theme,
 * the login theme and the footer theme. A test sets a reply or failure on the member of `script`
 * named after the method, and the method line of that name serves it to the client. The scripts
 * register with the Scripts object that holds them, which is what Registry() returns for acting on
 * the whole service.
 */
#pragma once

#include "test/fakes/sibling/sibling_fake.h"
#include "v1alpha1/theme.grpc.pb.h"

namespace oskel::fakes {

// Fake of the global-management service's theme service.
class FakePravixTheme final : public v1alpha1::theme::Theme::Service, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;
  using Body = google::api::HttpBody;

 public:
// The macro parameter is also called T, but just the argument is substituted:
// OSKEL_T(GetThemeCSSRequest) becomes v1alpha1::theme::GetThemeCSSRequest.
#define OSKEL_T(T) v1alpha1::theme::T
  struct Scripts : ScriptRegistry {
    // The CSS methods answer with google.api.HttpBody, which carries raw bytes and a content type,
    // and not with a message of the theme package. The script and the method line both need Body
    // for that reason.
    S<OSKEL_T(GetThemeCSSRequest), Body> GetThemeCSS{this};
    S<OSKEL_T(GetThemeConfigRequest), OSKEL_T(GetThemeConfigResponse)> GetThemeConfig{this};
    S<OSKEL_T(SetThemeConfigRequest), OSKEL_T(SetThemeConfigResponse)> SetThemeConfig{this};
    S<OSKEL_T(ResetThemeConfigRequest), OSKEL_T(ResetThemeConfigResponse)> ResetThemeConfig{this};
    S<OSKEL_T(GetLoginThemeCSSRequest), Body> GetLoginThemeCSS{this};
    S<OSKEL_T(GetLoginThemeConfigRequest), OSKEL_T(GetLoginThemeConfigResponse)> GetLoginThemeConfig{this};
    S<OSKEL_T(SetLoginThemeConfigRequest), OSKEL_T(SetLoginThemeConfigResponse)> SetLoginThemeConfig{this};
    S<OSKEL_T(ResetLoginThemeConfigRequest), OSKEL_T(ResetLoginThemeConfigResponse)> ResetLoginThemeConfig{this};
    // The footer has no separate CSS method; its CSS travels as a field of the config response.
    S<OSKEL_T(GetFooterThemeConfigRequest), OSKEL_T(GetFooterThemeConfigResponse)> GetFooterThemeConfig{this};
    S<OSKEL_T(SetFooterThemeConfigRequest), OSKEL_T(SetFooterThemeConfigResponse)> SetFooterThemeConfig{this};
    S<OSKEL_T(ResetFooterThemeConfigRequest), OSKEL_T(ResetFooterThemeConfigResponse)> ResetFooterThemeConfig{this};
  };

  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  // Converts to the registry base, so a caller can act on the scripts together without knowing
  // their message types.
  ScriptRegistry& Registry() override { return script; }

  OSKEL_FAKE_UNARY(GetThemeCSS, OSKEL_T(GetThemeCSSRequest), Body)
  OSKEL_FAKE_UNARY(GetThemeConfig, OSKEL_T(GetThemeConfigRequest), OSKEL_T(GetThemeConfigResponse))
  OSKEL_FAKE_UNARY(SetThemeConfig, OSKEL_T(SetThemeConfigRequest), OSKEL_T(SetThemeConfigResponse))
  OSKEL_FAKE_UNARY(ResetThemeConfig, OSKEL_T(ResetThemeConfigRequest), OSKEL_T(ResetThemeConfigResponse))
  OSKEL_FAKE_UNARY(GetLoginThemeCSS, OSKEL_T(GetLoginThemeCSSRequest), Body)
  OSKEL_FAKE_UNARY(GetLoginThemeConfig, OSKEL_T(GetLoginThemeConfigRequest), OSKEL_T(GetLoginThemeConfigResponse))
  OSKEL_FAKE_UNARY(SetLoginThemeConfig, OSKEL_T(SetLoginThemeConfigRequest), OSKEL_T(SetLoginThemeConfigResponse))
  OSKEL_FAKE_UNARY(ResetLoginThemeConfig, OSKEL_T(ResetLoginThemeConfigRequest), OSKEL_T(ResetLoginThemeConfigResponse))
  OSKEL_FAKE_UNARY(GetFooterThemeConfig, OSKEL_T(GetFooterThemeConfigRequest), OSKEL_T(GetFooterThemeConfigResponse))
  OSKEL_FAKE_UNARY(SetFooterThemeConfig, OSKEL_T(SetFooterThemeConfigRequest), OSKEL_T(SetFooterThemeConfigResponse))
  OSKEL_FAKE_UNARY(ResetFooterThemeConfig, OSKEL_T(ResetFooterThemeConfigRequest), OSKEL_T(ResetFooterThemeConfigResponse))
#undef OSKEL_T
};

}  // namespace oskel::fakes
