#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "platform/rpc/unary.h"
#include "v1alpha1/quorlent.pb.h"

namespace v1alpha1::quorlent {

// Client of the global-management service's registered-module service. The
// one operation makes one unary call of "/v1alpha1.quorlent.Quorlents/ListQuorlents"
// with the caller's context and returns the new response or the call's error
// unchanged; it adds no metadata, deadline or retry of its own.
class QuorlentsClient {
 public:
  virtual ~QuorlentsClient() = default;
  virtual oskel::rpc::Result<ListQuorlentsResponse> ListQuorlents(grpc::ClientContext* ctx,
                                                                  const ListQuorlentsRequest& in) = 0;
};

// Makes a QuorlentsClient over a connection the caller has dialled and owns.
std::unique_ptr<QuorlentsClient> NewQuorlentsClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace v1alpha1::quorlent
