// The registered-module client against the in-process fake of the
// global-management service, over real gRPC on loopback.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pravix-api/protogen/v1alpha1/quorlent/quorlents_client.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace {

namespace qv1 = v1alpha1::quorlent;

// The registered-module client against the global-management fake.
class QuorlentsClientTest : public ::testing::Test {
 protected:
  // The fake starts first, so that the channel is made from the address of a running server.
  void SetUp() override {
    pravixFake_.Start();
    quorlentClient_ =
        qv1::NewQuorlentsClient(grpc::CreateChannel(pravixFake_.Address(), grpc::InsecureChannelCredentials()));
  }

  // The references below bind to parts of this object, so it must be declared before them. Members
  // are destroyed in reverse order, so the client goes before the server it talks to.
  oskel::fakes::PravixServerFake pravixFake_;
  oskel::fakes::SiblingServer& pravix_ = pravixFake_.server;
  oskel::fakes::FakePravixQuorlents& quorlents_ = pravixFake_.quorlents;
  std::unique_ptr<qv1::QuorlentsClient> quorlentClient_;
};

// No reply is scripted, so the fake's default answer must be OK. The log must hold exactly one
// call, under its full gRPC name.
TEST_F(QuorlentsClientTest, ListQuorlentsReachesItsMethod) {
  grpc::ClientContext c6;
  ASSERT_TRUE(quorlentClient_->ListQuorlents(&c6, qv1::ListQuorlentsRequest()).ok());
  EXPECT_EQ(pravix_.Methods(), (std::vector<std::string>{"/v1alpha1.quorlent.Quorlents/ListQuorlents"}));
}

TEST_F(QuorlentsClientTest, RepliesPassThroughUntouched) {
  qv1::ListQuorlentsResponse list;
  for (const char* id : {"pravix", "oskel", "zorbek-kafka"}) {
    auto* q = list.add_data();
    q->set_id(id);
    q->set_title(std::string("title of ") + id);
    q->set_url("http://127.0.0.1/" + std::string(id));
    q->set_ui_assets_url("http://127.0.0.1/ui");
  }
  // The reply must be scripted before the call that is to receive it.
  quorlents_.script.ListQuorlents.Reply(list);

  grpc::ClientContext c1;
  auto got = quorlentClient_->ListQuorlents(&c1, {});
  ASSERT_TRUE(got.ok());
  // Comparing serialized bytes covers all three items, their order and every field at once.
  EXPECT_EQ(got.response()->SerializeAsString(), list.SerializeAsString());
}

TEST_F(QuorlentsClientTest, AReplyAboveTheDefaultReceiveLimitFails) {
  // The observability and global-management connections keep the
  // transport's default receive limit (4 MiB).
  qv1::ListQuorlentsResponse big;
  // One 5 MiB string puts the message over the limit, and the call fails with a status instead of
  // a shortened reply.
  big.add_data()->set_ui_assets_url(std::string(5 * 1024 * 1024, 'x'));
  quorlents_.script.ListQuorlents.Reply(big);
  grpc::ClientContext c1;
  auto res = quorlentClient_->ListQuorlents(&c1, {});
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // At 3 MiB the reply fits, and the same client still works after the failure. A ClientContext
  // serves one call only, hence the second one.
  qv1::ListQuorlentsResponse fits;
  fits.add_data()->set_ui_assets_url(std::string(3 * 1024 * 1024, 'y'));
  quorlents_.script.ListQuorlents.Reply(fits);
  grpc::ClientContext c2;
  auto ok = quorlentClient_->ListQuorlents(&c2, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.response()->data(0).ui_assets_url().size(), 3u * 1024 * 1024);
}

}  // namespace
