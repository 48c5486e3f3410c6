#pragma once

// Request authentication of the Oskel server: one admission that admits the
// version method to everybody and every other method only to a caller with
// a verified bearer token whose global roles, as the workspace SDK knows
// them, hold "Admin" or "Trevik Owner".

#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/jwt/jwt.h"
#include "platform/rpc/admission.h"
#include "platform/kube/oskel_kube/config.h"
#include "pravix-api/wssdk/v1alpha1/client.h"

namespace oskel::auth {

namespace wssdk = ::oskel::pravix::wssdk;
namespace utils = ::oskel::pravix::utils;

// The method everybody may call, as the gRPC server reports it.
inline constexpr const char kVersionMethod[] = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";

// The claims read from a token. Only the user name is used further.
struct JwtClaims {
  std::string PreferredUsername;
  std::string Locale;
  std::string Audience;
  std::optional<int64_t> ExpiresAt;
  std::string Id;
  std::optional<int64_t> IssuedAt;
  std::string Issuer;
  std::optional<int64_t> NotBefore;
  std::string Subject;
};

// PermissionDenied, "method not allowed".
const grpc::Status& PermissionDeniedError();

// The process-wide SDK handle: published once before the server serves.
std::shared_ptr<wssdk::Interface> PravixSdk();
void PublishPravixSdk(std::shared_ptr<wssdk::Interface> sdk);

// With `skipAuth` every call is admitted. Otherwise tokens are verified
// with `key` (no key: no token verifies) and roles come from `sdk`, or from
// the process-wide handle when `sdk` is null. It decides before it returns.
rpc::Admission AuthAdmission(bool skipAuth, std::shared_ptr<const jwt::Verifier> key,
                             std::shared_ptr<wssdk::Interface> sdk = nullptr);

// The token's user name once it verifies; otherwise the parser's error text
// in `error`. The token itself never appears in an error.
std::optional<JwtClaims> parseToken(const std::string& token, const jwt::Verifier* key, std::string* error);

// Why `address` cannot be the global-management service's gRPC address
// (empty, or holding a blank or a control character), or "".
std::string CheckGlobalManagementAddress(const std::string& address);

// Builds the SDK for product "lumarch", resource type "cluster", over the
// informers of `source`, verifying tokens with `key`; publishes it and points
// it at `address`, which must pass CheckGlobalManagementAddress. On failure
// returns null and sets `error` to "failed to create pravix sdk client: ...".
std::shared_ptr<wssdk::Interface> NewPravixSDKClient(std::shared_ptr<wssdk::Source> source, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error);

// The same over the Kubernetes client configuration: the informers of the
// pravix.io kinds with a 30-second resync.
std::shared_ptr<wssdk::Interface> NewPravixSDKClient(const kube::Config& configuration, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error);

// Runs the SDK's Start; a failure is logged and nothing else happens.
void StartPravixSDKClient(const std::shared_ptr<wssdk::Interface>& sdk);

// The server's authentication set-up, in start-up order.
struct ServerAuth {
  rpc::Admission admission;
  std::shared_ptr<wssdk::Interface> sdk;  // null with skipAuth
};
enum class SetUpFailure {
  None,
  NoKey,            // neither skipAuth nor a verification key: refuse to start
  NoKubeConfig,     // no Kubernetes client configuration: the process ends with status 1
  SdkNotBuilt,      // "failed to create pravix sdk client: ..." for the server to return
};
// With `skipAuth` logs "skip auth mode is on!!!" and admits every call.
// Otherwise loads the Kubernetes settings from the usual sources (KUBECONFIG;
// when empty, in-cluster, then the user's kubeconfig), builds and publishes
// the SDK pointed at `pravixServer`, and starts it in a background task; the
// caller goes on at once. On failure `error` says why.
SetUpFailure SetUpServerAuth(bool skipAuth, const std::string& pravixServer, std::shared_ptr<const jwt::Verifier> key,
                             ServerAuth* out, std::string* error);

}  // namespace oskel::auth
