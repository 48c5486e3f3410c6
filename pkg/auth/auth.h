#pragma once

// Request authentication of the Oskel server: one unary interceptor that
// admits the version method to everybody and every other method only to a
// caller with a verified bearer token whose global roles, as the workspace
// SDK knows them, hold "Admin" or "Trevik Owner".

#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/jwt/jwt.h"
#include "platform/rpc/service.h"
#include "oskel_kube/config.h"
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

// With `skipAuth` every call goes straight to its handler. Otherwise tokens
// are verified with `key` (no key: no token verifies) and roles come from
// `sdk`, or from the process-wide handle when `sdk` is null.
rpc::UnaryServerInterceptor AuthInterceptor(bool skipAuth, std::shared_ptr<const jwt::Verifier> key,
                                            std::shared_ptr<wssdk::Interface> sdk = nullptr);

// The token's user name once it verifies; otherwise the parser's error text
// in `error`. The token itself never appears in an error.
std::optional<JwtClaims> parseToken(const std::string& token, const jwt::Verifier* key, std::string* error);

// Builds the SDK for product "lumarch", resource type "cluster", over the
// informers of `source`, verifying tokens with `key`; publishes it and points
// it at `address`. On failure returns null and sets `error` to
// "failed to create pravix sdk client: ...".
std::shared_ptr<wssdk::Interface> NewPravixSDKClient(std::shared_ptr<wssdk::Source> source, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error);

// The same over the Kubernetes client configuration: the informers of the
// pravix.io kinds with a 30-second resync.
std::shared_ptr<wssdk::Interface> NewPravixSDKClient(const kube::Config& configuration, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error);

// Runs the SDK's Start; a failure is logged and nothing else happens.
void StartPravixSDKClient(const std::shared_ptr<wssdk::Interface>& sdk);

}  // namespace oskel::auth
