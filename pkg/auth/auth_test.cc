/*
 * Drives the admission as the server would and checks the status code and text a caller receives.
 * Roles come first from an in-memory source; the last two tests use a fake Kubernetes API server
 * and so also cover client configuration and informers. Building an SDK publishes it process-wide,
 * and tests that read that handle set it back to null at their end.
 */
#include "pkg/auth/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/eventually.h"
#include "test/support/test_roles.h"
#include "test/support/test_tokens.h"

namespace {

namespace a = oskel::auth;
namespace w = oskel::pravix::wssdk;
using w::testing::SignedToken;
using w::testing::UserToken;

std::shared_ptr<const oskel::jwt::Verifier> Key() { return oskel::jwt::Verifier::FromSecret(w::testing::kTestSecret); }

// The server's authentication as a call meets it: a call of
// GetResourceSummary (or GetVersion) with the metadata gRPC hands over.
class Gate {
 public:
  Gate(bool skipAuth, std::shared_ptr<w::Interface> sdk) : admit_(a::AuthAdmission(skipAuth, Key(), std::move(sdk))) {}

  // Code and message of the decision.
  std::pair<grpc::StatusCode, std::string> Call(std::vector<std::pair<std::string, std::string>> md,
                                                bool version = false) {
    oskel::rpc::CallContext ctx;
    // Makes an empty list mean metadata without headers. Without it the "no token" case would end
    // as INVALID_ARGUMENT instead of UNAUTHENTICATED.
    ctx.SetMetadataPresent();
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    std::promise<grpc::Status> decided;
    admit_(ctx, version ? a::kVersionMethod : "/oskel.io.api.oskel.v1alpha1.Oskel/GetResourceSummary",
           [&decided](grpc::Status st) { decided.set_value(std::move(st)); });
    grpc::Status st = decided.get_future().get();
    return {st.error_code(), st.error_message()};
  }

 private:
  oskel::rpc::Admission admit_;
};

// Gives each user a different role outcome: root is admitted directly, owner holds only "viewer"
// and needs the owners group, and lower holds "admin", which differs from "Admin" in case.
// "nobody" has no entry.
void FillRoles(w::MemorySource& src) {
  src.PutRoles({"ns", "r", "1", {{"Admin", "platform", "internal", {"*.*.*"}}}});
  src.PutMembersRoles({"m", "1",
                       {{"user", "root", {"Admin"}},
                        {"user", "owner", {"viewer"}},
                        {"group", "owners", {"Trevik Owner", "Admin"}},
                        {"user", "lower", {"admin"}}}});
}

// Returns the SDK built and published but not started. A failure is reported with EXPECT because
// gtest's ASSERT macros return without a value and cannot be used here.
std::shared_ptr<w::Interface> NewSdk(std::shared_ptr<w::MemorySource> src) {
  std::string error;
  auto sdk = a::NewPravixSDKClient(src, "127.0.0.1:1", Key(), &error);
  EXPECT_TRUE(sdk) << error;
  return sdk;
}

TEST(AuthAdmission, StatusTable) {
  auto src = std::make_shared<w::MemorySource>();
  FillRoles(*src);
  auto sdk = NewSdk(src);
  ASSERT_EQ(sdk->Start(), nullptr);
  Gate srv(false, sdk);
  const long long past =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
  using C = grpc::StatusCode;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> md;
    C code;
    std::string message;
  };
  // The rows follow Decide from header to token to role. UNKNOWN covers both a failed verification
  // and a failed role lookup, so the message tells them apart. The lower-case "bearer" row passes
  // Decide's header rule and the verification, and is then refused by the SDK's own reading of the
  // header, which surfaces as a failed lookup.
  const std::vector<Case> cases = {
      {"no token", {}, C::UNAUTHENTICATED, "Request unauthenticated with bearer"},
      {"empty value", {{"authorization", ""}}, C::UNAUTHENTICATED, "Request unauthenticated with bearer"},
      {"other scheme", {{"authorization", "Basic abc"}}, C::UNAUTHENTICATED, "Request unauthenticated with bearer"},
      {"no blank", {{"authorization", "Bearer"}}, C::UNAUTHENTICATED, "Bad authorization string"},
      {"malformed", {{"authorization", "Bearer abc"}}, C::UNKNOWN, "token contains an invalid number of segments"},
      {"expired", {{"authorization", "Bearer " + SignedToken({{"preferred_username", "root"}, {"exp", past}})}},
       C::UNKNOWN, "token is expired"},
      {"tampered", {{"authorization", "Bearer " + SignedToken({{"preferred_username", "root"}}, "other-key")}},
       C::UNKNOWN, "signature is invalid"},
      {"alg none",
       {{"authorization",
         "Bearer " + [] {
           // Header, payload and an empty signature still make three segments, so the token gets
           // past the segment count and is refused for its algorithm.
           std::string in = oskel::jwt::Base64UrlEncode(R"({"alg":"none"})") + "." +
                            oskel::jwt::Base64UrlEncode(R"({"preferred_username":"root"})");
           return in + ".";
         }()}},
       C::UNKNOWN, "token is unverifiable: signing method is not HS256"},
      {"admin", {{"authorization", "Bearer " + UserToken("root")}}, C::OK, ""},
      {"owner through a group", {{"authorization", "Bearer " + UserToken("owner", {"owners"})}}, C::OK, ""},
      {"lower-case role only", {{"authorization", "Bearer " + UserToken("lower")}}, C::PERMISSION_DENIED,
       "method not allowed"},
      {"unknown user", {{"authorization", "Bearer " + UserToken("nobody")}}, C::PERMISSION_DENIED,
       "method not allowed"},
      {"lower-case scheme", {{"authorization", "bearer " + UserToken("root")}}, C::UNKNOWN,
       "failed to get pravix role for user root: SDK error: code: 3, message: bad authorization string"},
      {"version pattern on another method", {{"pattern", "/apis/oskel.io/v1alpha1/version"}}, C::UNAUTHENTICATED,
       "Request unauthenticated with bearer"},
  };
  for (const auto& c : cases) {
    auto [code, msg] = srv.Call(c.md);
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(msg, c.message) << c.what;
  }
  // The version method needs no token.
  EXPECT_EQ(srv.Call({}, true).first, C::OK);
  sdk->Stop();
}

TEST(AuthAdmission, MissingMetadataAndSkipAuth) {
  oskel::rpc::CallContext bare;  // no incoming metadata at all
  auto decide = [&bare](const oskel::rpc::Admission& admit, const std::string& method) {
    // An optional in place of a promise lets the helper check that the callback ran before the
    // admission returned. The INTERNAL fallback turns a missing decision into failed expectations
    // rather than an exception.
    std::optional<grpc::Status> decided;
    admit(bare, method, [&decided](grpc::Status st) { decided = std::move(st); });
    EXPECT_TRUE(decided) << "decided later";
    return decided.value_or(grpc::Status(grpc::StatusCode::INTERNAL, "undecided"));
  };
  // Uses the version method to pin the order of checks: missing metadata is refused before the
  // exemption applies.
  grpc::Status r = decide(a::AuthAdmission(false, Key(), nullptr), a::kVersionMethod);
  EXPECT_EQ(r.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(r.error_message(), "missing metadata");
  EXPECT_TRUE(decide(a::AuthAdmission(true, nullptr, nullptr), "/oskel.io.api.oskel.v1alpha1.Oskel/GetResourceSummary").ok());

  Gate srv(true, nullptr);
  EXPECT_EQ(srv.Call({}).first, grpc::StatusCode::OK);
}

TEST(AuthAdmission, SdkNotStartedOrStarting) {
  // Created unsynced, so Start blocks until SetSynced(true) and the test controls how long the SDK
  // stays in its starting state.
  auto src = std::make_shared<w::MemorySource>(false);
  FillRoles(*src);
  auto sdk = NewSdk(src);
  EXPECT_EQ(a::PravixSdk(), sdk);  // published for the server
  Gate srv(false, nullptr);      // reads the published handle
  const std::vector<std::pair<std::string, std::string>> root = {{"authorization", "Bearer " + UserToken("root")}};
  auto [code, msg] = srv.Call(root);
  EXPECT_EQ(code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(msg, "failed to get pravix role for user root: SDK error: code: 13, message: sdk has not been started");
  // A bad token is refused before the SDK is asked.
  EXPECT_EQ(srv.Call({{"authorization", "Bearer " + SignedToken({{"preferred_username", "root"}}, "x")}}).second,
            "signature is invalid");

  // While Start waits for the caches a call waits with it, then is answered.
  auto started = std::async(std::launch::async, [&] { a::StartPravixSDKClient(sdk); });
  // Start must already be waiting before the call is made; a call that got in earlier would be
  // refused with "sdk has not been started".
  src->WaitUntilSyncWaited();
  auto call = std::async(std::launch::async, [&] { return srv.Call(root); });
  EXPECT_EQ(srv.Call({}, true).first, grpc::StatusCode::OK);  // the version method keeps answering
  // Has to come before either get(), since both tasks may be waiting for the caches.
  src->SetSynced(true);
  started.get();
  EXPECT_EQ(call.get().first, grpc::StatusCode::OK);
  sdk->Stop();
  a::PublishPravixSdk(nullptr);
}

TEST(SetUpServerAuth, SkipNoKeyAndKubeconfig) {
  a::ServerAuth auth;
  std::string error;
  EXPECT_EQ(a::SetUpServerAuth(true, "x:1", nullptr, &auth, &error), a::SetUpFailure::None);
  EXPECT_FALSE(auth.sdk);
  EXPECT_EQ(a::SetUpServerAuth(false, "x:1", nullptr, &auth, &error), a::SetUpFailure::NoKey);

  namespace fake = oskel::fakes::kube;
  // Serves the three kinds the SDK's informers read, all empty, so the SDK can start with nobody
  // holding a role.
  fake::FakeApiServer kube;
  kube.AddResource("pravix.io", "v1alpha1", "workspaces", "Workspace", false);
  kube.AddResource("pravix.io", "v1alpha1", "pravixroleses", "PravixRoles", true);
  kube.AddResource("pravix.io", "v1alpha1", "membersroleses", "MembersRoles", false);
  const std::string path = ::testing::TempDir() + "/auth_kubeconfig";
  {
    // The inner scope closes the stream, which flushes the file before the configuration is loaded
    // from it.
    std::ofstream f(path);
    f << "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: c\n  cluster:\n    server: " << kube.URL()
      << "\ncontexts:\n- name: t\n  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user: {}\n";
  }
  const char* old = std::getenv("KUBECONFIG");
  // Copied because setenv may invalidate the text getenv points to; afterwards `old` serves only
  // to tell set from unset.
  std::string saved = old ? old : "";
  setenv("KUBECONFIG", (::testing::TempDir() + "/missing-kubeconfig").c_str(), 1);
  EXPECT_EQ(a::SetUpServerAuth(false, "x:1", Key(), &auth, &error), a::SetUpFailure::NoKubeConfig) << error;
  setenv("KUBECONFIG", path.c_str(), 1);
  // An address the SDK could never dial: refused before anything starts.
  for (const char* bad : {"", " ", "127.0.0.1 :1", "host:1\n"}) {
    SCOPED_TRACE(bad);
    // Each value fails CheckGlobalManagementAddress: the first as empty, the rest on a byte at or
    // below 0x20. Key and kubeconfig are in order by now, so the address is what causes the
    // failure.
    EXPECT_EQ(a::SetUpServerAuth(false, bad, Key(), &auth, &error), a::SetUpFailure::SdkNotBuilt);
    EXPECT_TRUE(error.starts_with("failed to create pravix sdk client: externalSource.pravixServer ")) << error;
    // Searching from index 1 skips the prefix at the start and shows it was added only once on the
    // way up through the nested calls.
    EXPECT_EQ(error.find("failed to create pravix sdk client", 1), std::string::npos) << error;
    EXPECT_FALSE(auth.sdk);
  }
  ASSERT_EQ(a::SetUpServerAuth(false, "127.0.0.1:1", Key(), &auth, &error), a::SetUpFailure::None) << error;
  ASSERT_TRUE(auth.sdk);
  EXPECT_EQ(a::PravixSdk(), auth.sdk);
  // The start runs in the background; a role question waits for it.
  oskel::rpc::CallContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + UserToken("nobody"));
  auto answer = auth.sdk->ListGlobalRolesForCurrentUser(ctx);
  // Not ASSERT: the SDK is stopped and the environment restored below.
  EXPECT_TRUE(oskel::testing::Eventually([&] {
    // Tests the last answer before asking again, so the answer that ends the wait is the one
    // checked below. Another error also ends the wait, and the check on err then reports it.
    if (answer.second != oskel::pravix::utils::ClientNotStartedErr) return true;
    answer = auth.sdk->ListGlobalRolesForCurrentUser(ctx);
    return false;
  })) << "the SDK never started: role questions were still refused as not started";
  const auto& [roles, err] = answer;
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(roles.empty());
  // Stopped while the fake API server, a local of this test, still exists.
  auth.sdk->Stop();
  a::PublishPravixSdk(nullptr);
  if (old) setenv("KUBECONFIG", saved.c_str(), 1); else unsetenv("KUBECONFIG");
}

TEST(AuthAdmission, RolesFromTheKubernetesApiServer) {
  namespace fake = oskel::fakes::kube;
  fake::FakeApiServer kube;
  // "viewer" stands first among root's roles, so admission depends on the search going past roles
  // that are not admitted.
  oskel::pravix::wssdk::testing::ServeGlobalRoles(kube, {{"root", {"viewer", "Trevik Owner", "Admin"}}, {"lower", {"admin"}}});
  oskel::kube::Config config;
  config.Host = kube.URL();
  std::string error;
  auto sdk = a::NewPravixSDKClient(config, "127.0.0.1:1", Key(), &error);
  ASSERT_TRUE(sdk) << error;
  // Run on this thread, so the caches are filled by the time it returns and the calls below need
  // no polling.
  a::StartPravixSDKClient(sdk);
  Gate srv(false, nullptr);
  EXPECT_EQ(srv.Call({{"authorization", "Bearer " + UserToken("root")}}).first, grpc::StatusCode::OK);
  auto [code, msg] = srv.Call({{"authorization", "Bearer " + UserToken("lower")}});
  EXPECT_EQ(code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(msg, "method not allowed");
  sdk->Stop();
  a::PublishPravixSdk(nullptr);
}

}  // namespace
