// The theme client against the in-process fake of the global-management
// service, over real gRPC on loopback.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pravix-api/protogen/v1alpha1/theme/theme_client.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace {

namespace tv1 = v1alpha1::theme;

// The theme client against the global-management fake.
class ThemeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start comes first because the channel is dialled with the address the running fake reports.
    pravixFake_.Start();
    themeClient_ =
        tv1::NewThemeClient(grpc::CreateChannel(pravixFake_.Address(), grpc::InsecureChannelCredentials()));
  }

  // Order matters here: pravix_ and theme_ are references into pravixFake_, so it has to be
  // declared before them. themeClient_ comes last and is therefore destroyed first, which drops
  // the client before the server it talks to.
  oskel::fakes::PravixServerFake pravixFake_;
  oskel::fakes::SiblingServer& pravix_ = pravixFake_.server;
  oskel::fakes::FakePravixTheme& theme_ = pravixFake_.theme;
  std::unique_ptr<tv1::ThemeClient> themeClient_;
};

// Checks one call on its own: the fake must have recorded exactly one method path, so an extra or
// repeated call fails too.
TEST_F(ThemeClientTest, GetFooterThemeConfigReachesItsMethod) {
  grpc::ClientContext c7;
  ASSERT_TRUE(themeClient_->GetFooterThemeConfig(&c7, tv1::GetFooterThemeConfigRequest()).ok());
  EXPECT_EQ(pravix_.Methods(), (std::vector<std::string>{"/v1alpha1.theme.Theme/GetFooterThemeConfig"}));
}

TEST_F(ThemeClientTest, EveryThemeMethodUsesItsOwnName) {
  // A grpc::ClientContext serves a single call and cannot be reused, hence one for each of the 11
  // methods.
  grpc::ClientContext c[11];
  EXPECT_TRUE(themeClient_->GetThemeCSS(&c[0], {}).ok());
  EXPECT_TRUE(themeClient_->GetThemeConfig(&c[1], {}).ok());
  EXPECT_TRUE(themeClient_->SetThemeConfig(&c[2], {}).ok());
  EXPECT_TRUE(themeClient_->ResetThemeConfig(&c[3], {}).ok());
  EXPECT_TRUE(themeClient_->GetLoginThemeCSS(&c[4], {}).ok());
  EXPECT_TRUE(themeClient_->GetLoginThemeConfig(&c[5], {}).ok());
  EXPECT_TRUE(themeClient_->SetLoginThemeConfig(&c[6], {}).ok());
  EXPECT_TRUE(themeClient_->ResetLoginThemeConfig(&c[7], {}).ok());
  EXPECT_TRUE(themeClient_->GetFooterThemeConfig(&c[8], {}).ok());
  EXPECT_TRUE(themeClient_->SetFooterThemeConfig(&c[9], {}).ok());
  EXPECT_TRUE(themeClient_->ResetFooterThemeConfig(&c[10], {}).ok());
  // The expected paths stand in the order of the calls above. Two stubs swapped in the method list
  // would still return ok, and just this comparison of names would show it.
  std::vector<std::string> want;
  for (const char* m : {"GetThemeCSS", "GetThemeConfig", "SetThemeConfig", "ResetThemeConfig", "GetLoginThemeCSS",
                        "GetLoginThemeConfig", "SetLoginThemeConfig", "ResetLoginThemeConfig",
                        "GetFooterThemeConfig", "SetFooterThemeConfig", "ResetFooterThemeConfig"})
    want.push_back(std::string("/v1alpha1.theme.Theme/") + m);
  EXPECT_EQ(pravix_.Methods(), want);
}

// Nothing is scripted here, so the fake answers with its default. The caller still gets a response
// object to read, with its strings empty, rather than a missing one.
TEST_F(ThemeClientTest, AnEmptyReplyIsAPresentResponse) {
  grpc::ClientContext ctx;
  auto res = themeClient_->GetFooterThemeConfig(&ctx, {});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.response()->id(), "");
  EXPECT_EQ(res.response()->name(), "");
  EXPECT_EQ(res.response()->css(), "");
  EXPECT_EQ(res.response()->created_at(), "");
  EXPECT_EQ(res.response()->updated_at(), "");
}

TEST_F(ThemeClientTest, RepliesPassThroughUntouched) {
  tv1::GetFooterThemeConfigResponse footer;
  footer.set_id("1");
  footer.set_name("footer");
  footer.set_css(".f{color:red}");
  footer.set_created_at("2024-01-01");
  footer.set_updated_at("2024-01-02");
  // The script has to be set before the call it is meant to answer.
  theme_.script.GetFooterThemeConfig.Reply(footer);

  grpc::ClientContext c2;
  auto theme = themeClient_->GetFooterThemeConfig(&c2, {});
  ASSERT_TRUE(theme.ok());
  // Comparing serialized bytes covers the five fields at once, and would also show a field the
  // client added.
  EXPECT_EQ(theme.response()->SerializeAsString(), footer.SerializeAsString());
}

}  // namespace
