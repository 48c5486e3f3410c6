/*
 * Builds typed gRPC clients for the sibling services, all through the one template Build. Each
 * builder supplies the client type, a receive limit and a function that makes the client from a
 * channel; Build creates the channel and wraps the client or an error in a Result. A service that
 * is down is not an error here: it shows in the status of the calls made later.
 */
#include "pkg/client/external/clients.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/otel/grpc_tracing.h"

namespace oskel::external {
namespace {

// A connection of its own, dialled in the background; `limit` (bytes) bounds
// replies when positive.
template <typename Client, typename Make>
rpc::Result<Client> Build(const std::string& address, int limit, Make make) {
  grpc::ChannelArguments args;
  // With a limit of 0 the argument stays unset and gRPC's own default of 4 MiB applies.
  if (limit > 0) args.SetMaxReceiveMessageSize(limit);
  // Interceptors are fixed when the channel is created, so the tracing hook has to be passed here
  // to cover the calls made through the client.
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      address, grpc::InsecureChannelCredentials(), args, otel::grpctrace::ClientInterceptors());
  if (!channel)
    return rpc::Result<Client>::Err(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "failed to dial " + address));
  // The channel is reference-counted, so a client that holds its pointer keeps the channel alive
  // after this function returns.
  return rpc::Result<Client>::Ok(make(channel));
}

}  // namespace

// This builder and the next two raise the receive limit to maxMsgSize, 12582912 bytes.
rpc::Result<::trevik::io::api::v1alpha1::ClusterClient> NewClusterClient(const std::string& address) {
  return Build<::trevik::io::api::v1alpha1::ClusterClient>(address, maxMsgSize,
                                                           ::trevik::io::api::v1alpha1::NewClusterClient);
}

rpc::Result<::trevik::io::api::v1alpha1::CoreClient> NewCoreClient(const std::string& address) {
  return Build<::trevik::io::api::v1alpha1::CoreClient>(address, maxMsgSize, ::trevik::io::api::v1alpha1::NewCoreClient);
}

rpc::Result<::trevik::io::api::v1alpha1::ApiextensionsClient> NewApiextensionsClient(const std::string& address) {
  return Build<::trevik::io::api::v1alpha1::ApiextensionsClient>(address, maxMsgSize,
                                                                 ::trevik::io::api::v1alpha1::NewApiextensionsClient);
}

// From here on the builders pass 0 and keep the default receive limit.
rpc::Result<::lumarch::io::api::lumarch::v1alpha1::AlertClient> NewAlertClient(const std::string& address) {
  return Build<::lumarch::io::api::lumarch::v1alpha1::AlertClient>(address, 0,
                                                                   ::lumarch::io::api::lumarch::v1alpha1::NewAlertClient);
}

rpc::Result<::lumarch::io::api::lumarch::v1alpha1::MetricClient> NewMetricClient(const std::string& address) {
  return Build<::lumarch::io::api::lumarch::v1alpha1::MetricClient>(
      address, 0, ::lumarch::io::api::lumarch::v1alpha1::NewMetricClient);
}

rpc::Result<::v1alpha1::quorlent::QuorlentsClient> NewPravixProductsClient(const std::string& address) {
  return Build<::v1alpha1::quorlent::QuorlentsClient>(address, 0, ::v1alpha1::quorlent::NewQuorlentsClient);
}

rpc::Result<::v1alpha1::theme::Theme::Stub> NewPravixThemeStub(const std::string& address) {
  // The lambda is needed because the generated NewStub has a second, defaulted parameter, and a
  // default is lost when a function is passed as a pointer.
  return Build<::v1alpha1::theme::Theme::Stub>(
      address, 0, [](std::shared_ptr<grpc::Channel> channel) { return ::v1alpha1::theme::Theme::NewStub(channel); });
}

}  // namespace oskel::external
