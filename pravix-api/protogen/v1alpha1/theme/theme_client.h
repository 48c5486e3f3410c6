#pragma once

// Client of the global-management service's theme service: one operation a
// method of the service, in its order, each one unary call of
// "/v1alpha1.theme.Theme/<operation>" (the shape of platform/rpc/client.h).

#include <grpcpp/channel.h>

#include <memory>

#include "google/api/httpbody.pb.h"
#include "platform/rpc/client.h"
#include "v1alpha1/theme.pb.h"

// X(Method, Request, Response) for each method of v1alpha1.theme.Theme, in the
// service's order (11 methods). Names as seen from ::v1alpha1::theme.
#define PRAVIX_THEME_METHODS(X)                                                          \
  X(GetThemeCSS, GetThemeCSSRequest, google::api::HttpBody)                              \
  X(GetThemeConfig, GetThemeConfigRequest, GetThemeConfigResponse)                       \
  X(SetThemeConfig, SetThemeConfigRequest, SetThemeConfigResponse)                       \
  X(ResetThemeConfig, ResetThemeConfigRequest, ResetThemeConfigResponse)                 \
  X(GetLoginThemeCSS, GetLoginThemeCSSRequest, google::api::HttpBody)                    \
  X(GetLoginThemeConfig, GetLoginThemeConfigRequest, GetLoginThemeConfigResponse)        \
  X(SetLoginThemeConfig, SetLoginThemeConfigRequest, SetLoginThemeConfigResponse)        \
  X(ResetLoginThemeConfig, ResetLoginThemeConfigRequest, ResetLoginThemeConfigResponse)  \
  X(GetFooterThemeConfig, GetFooterThemeConfigRequest, GetFooterThemeConfigResponse)     \
  X(SetFooterThemeConfig, SetFooterThemeConfigRequest, SetFooterThemeConfigResponse)     \
  X(ResetFooterThemeConfig, ResetFooterThemeConfigRequest, ResetFooterThemeConfigResponse)

namespace v1alpha1::theme {

class ThemeClient {
 public:
  virtual ~ThemeClient() = default;
  PRAVIX_THEME_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// Makes a ThemeClient over a connection the caller has dialled and owns.
std::unique_ptr<ThemeClient> NewThemeClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace v1alpha1::theme
