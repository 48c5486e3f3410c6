#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"

#include <utility>

#include "v1alpha1/quorlent.grpc.pb.h"

namespace v1alpha1::quorlent {
namespace {

class quorlentsClient final : public QuorlentsClient {
 public:
  explicit quorlentsClient(std::shared_ptr<grpc::ChannelInterface> cc)
      : cc_(std::move(cc)), stub_(Quorlents::NewStub(cc_)) {}

  oskel::rpc::Result<ListQuorlentsResponse> ListQuorlents(grpc::ClientContext* ctx,
                                                          const ListQuorlentsRequest& in) override {
    return oskel::rpc::CallUnary<ListQuorlentsResponse>(
        [&](ListQuorlentsResponse* out) { return stub_->ListQuorlents(ctx, in, out); });
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<Quorlents::Stub> stub_;
};

}  // namespace

std::unique_ptr<QuorlentsClient> NewQuorlentsClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<quorlentsClient>(std::move(cc));
}

}  // namespace v1alpha1::quorlent
