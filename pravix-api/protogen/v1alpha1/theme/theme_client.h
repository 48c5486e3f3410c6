#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "google/api/httpbody.pb.h"
#include "platform/rpc/unary.h"
#include "v1alpha1/theme.pb.h"

namespace v1alpha1::theme {

// Client of the global-management service's theme service. Each operation
// makes one unary call of "/v1alpha1.theme.Theme/<operation>" with the
// caller's context and returns the new response or the call's error
// unchanged; it adds no metadata, deadline or retry of its own.
class ThemeClient {
 public:
  template <class T>
  using Result = oskel::rpc::Result<T>;
  using ClientContext = grpc::ClientContext;

  virtual ~ThemeClient() = default;

  virtual Result<google::api::HttpBody> GetThemeCSS(ClientContext* ctx, const GetThemeCSSRequest& in) = 0;
  virtual Result<GetThemeConfigResponse> GetThemeConfig(ClientContext* ctx, const GetThemeConfigRequest& in) = 0;
  virtual Result<SetThemeConfigResponse> SetThemeConfig(ClientContext* ctx, const SetThemeConfigRequest& in) = 0;
  virtual Result<ResetThemeConfigResponse> ResetThemeConfig(ClientContext* ctx, const ResetThemeConfigRequest& in) = 0;
  virtual Result<google::api::HttpBody> GetLoginThemeCSS(ClientContext* ctx, const GetLoginThemeCSSRequest& in) = 0;
  virtual Result<GetLoginThemeConfigResponse> GetLoginThemeConfig(ClientContext* ctx, const GetLoginThemeConfigRequest& in) = 0;
  virtual Result<SetLoginThemeConfigResponse> SetLoginThemeConfig(ClientContext* ctx, const SetLoginThemeConfigRequest& in) = 0;
  virtual Result<ResetLoginThemeConfigResponse> ResetLoginThemeConfig(ClientContext* ctx, const ResetLoginThemeConfigRequest& in) = 0;
  virtual Result<GetFooterThemeConfigResponse> GetFooterThemeConfig(ClientContext* ctx, const GetFooterThemeConfigRequest& in) = 0;
  virtual Result<SetFooterThemeConfigResponse> SetFooterThemeConfig(ClientContext* ctx, const SetFooterThemeConfigRequest& in) = 0;
  virtual Result<ResetFooterThemeConfigResponse> ResetFooterThemeConfig(ClientContext* ctx, const ResetFooterThemeConfigRequest& in) = 0;
};

// Makes a ThemeClient over a connection the caller has dialled and owns.
std::unique_ptr<ThemeClient> NewThemeClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace v1alpha1::theme
