#pragma once

// Client of the global-management service's registered-module service: its
// one method, one unary call of "/v1alpha1.quorlent.Quorlents/ListQuorlents"
// (the shape of platform/rpc/client.h).

#include <grpcpp/channel.h>

#include <memory>

#include "platform/rpc/client.h"
#include "v1alpha1/quorlent.pb.h"

// X(Method, Request, Response) for each method of v1alpha1.quorlent.Quorlents.
#define PRAVIX_QUORLENTS_METHODS(X) X(ListQuorlents, ListQuorlentsRequest, ListQuorlentsResponse)

namespace v1alpha1::quorlent {

class QuorlentsClient {
 public:
  virtual ~QuorlentsClient() = default;
  PRAVIX_QUORLENTS_METHODS(OSKEL_RPC_CLIENT_OPERATION)
};

// Makes a QuorlentsClient over a connection the caller has dialled and owns.
std::unique_ptr<QuorlentsClient> NewQuorlentsClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace v1alpha1::quorlent
