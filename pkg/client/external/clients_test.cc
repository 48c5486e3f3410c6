/*
 * Checks that building a client does not depend on the service being up, and that a built theme
 * stub completes a real call against a fake server in this process.
 */
#include "pkg/client/external/clients.h"

#include <gtest/gtest.h>

#include "test/fakes/sibling/pravix_server_fake.h"

namespace {

namespace ext = oskel::external;

// Sets an absolute deadline and returns the pointer, so that it can be used inside the call's
// argument list. A ClientContext serves one call only, so each call needs a fresh one.
grpc::ClientContext* Deadline(grpc::ClientContext& c, int ms) {
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
  return &c;
}

TEST(SiblingClients, BuildingAgainstServicesThatAreDownSucceeds) {
  // Nothing listens on port 1; every builder still returns a client, and
  // calls then fail with the transport's error.
  const std::string down = "127.0.0.1:1";
  auto cluster = ext::NewClusterClient(down);
  auto core = ext::NewCoreClient(down);
  auto crd = ext::NewApiextensionsClient(down);
  auto alert = ext::NewAlertClient(down);
  auto metric = ext::NewMetricClient(down);
  auto products = ext::NewPravixProductsClient(down);
  auto theme = ext::NewPravixThemeStub(down);
  for (bool ok : {cluster.ok(), core.ok(), crd.ok(), alert.ok(), metric.ok(), products.ok(), theme.ok()}) EXPECT_TRUE(ok);
  grpc::ClientContext c;
  ::v1alpha1::theme::GetFooterThemeConfigResponse reply;
  // The call does not wait for readiness, so the refused connection should give UNAVAILABLE well
  // before the two seconds are over.
  grpc::Status st = theme->GetFooterThemeConfig(Deadline(c, 2000), ::v1alpha1::theme::GetFooterThemeConfigRequest(), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(SiblingClients, ThemeClientReachesTheService) {
  oskel::fakes::PravixServerFake fake;
  ::v1alpha1::theme::GetFooterThemeConfigResponse reply;
  reply.set_css("footer{}");
  // The reply is scripted before the server starts, so it is in place when the call arrives.
  fake.theme.script.GetFooterThemeConfig.Reply(reply);
  fake.Start();
  auto theme = ext::NewPravixThemeStub(fake.Address());
  ASSERT_TRUE(theme.ok());
  grpc::ClientContext c;
  // Lets the call wait for the connection instead of failing on a first attempt that does not
  // succeed; the deadline of ten seconds bounds that wait.
  c.set_wait_for_ready(true);
  ::v1alpha1::theme::GetFooterThemeConfigResponse got;
  grpc::Status st = theme->GetFooterThemeConfig(Deadline(c, 10000), ::v1alpha1::theme::GetFooterThemeConfigRequest(), &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.css(), "footer{}");
}

}  // namespace
