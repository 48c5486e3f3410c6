/*
 * Decides whether a gRPC call may go ahead and builds the SDK that the decision asks for roles.
 * Decide works in stages (metadata, version exemption, bearer header, token verification, role
 * lookup), and the first stage that settles the matter gives the status. SetUpServerAuth builds
 * the SDK, which publishes it in a process-wide handle, and starts it on a background thread. The
 * admission it hands out reads that handle at each role lookup, so publishing has to come before
 * serving.
 */
#include "pkg/auth/auth.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "platform/jwt/bearer.h"
#include "pravix-api/utils/identity.h"
#include "pravix-api/wssdk/v1alpha1/kube_source.h"

namespace oskel::auth {

namespace {

// Atomic because calls load it while another thread may store. Each load returns its own
// shared_ptr, so replacing the handle with null cannot destroy an SDK that a running call still
// uses.
std::atomic<std::shared_ptr<wssdk::Interface>> g_pravixSdk;

const char* const kAdmittedRoles[] = {"Admin", "Trevik Owner"};

// A claim that is absent or of another JSON type reads as empty rather than throwing, so a number
// under "jti" gives "".
std::string ClaimText(const nlohmann::json& c, const char* key) {
  auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Goes through double so that whole and fractional JSON numbers both work; the cast drops the
// fraction, so 1700000000.9 gives 1700000000. A numeric string counts as no time.
std::optional<int64_t> ClaimTime(const nlohmann::json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_number()) return std::nullopt;
  return static_cast<int64_t>(it->get<double>());
}

// The first admitted role of the caller, "" when none.
bool getPravixRole(const rpc::CallContext& ctx, wssdk::Interface* sdk, std::string* role, utils::Err* err) {
  role->clear();
  if (sdk == nullptr) {
    *err = utils::ClientNotStartedErr;
    return false;
  }
  auto [roles, e] = sdk->ListGlobalRolesForCurrentUser(ctx);
  if (e) {
    *err = e;
    return false;
  }
  // The caller's role order decides, not the order of kAdmittedRoles: {"viewer", "Trevik Owner",
  // "Admin"} gives "Trevik Owner".
  for (const auto& r : roles)
    for (const char* admitted : kAdmittedRoles)
      if (r == admitted) {
        *role = r;
        return true;
      }
  // Having no admitted role is a successful lookup with an empty role; false is kept for lookups
  // that failed, and Decide maps the two to different statuses.
  return true;
}

// The token's verified claims, shared; null with *error set when it does not
// verify or there is no key to verify it with.
std::shared_ptr<const jwt::Verified> VerifyToken(std::string_view token, const jwt::Verifier* key,
                                                 std::string* error) {
  if (key == nullptr) {
    *error = "token is unverifiable: no verification key is configured";
    return nullptr;
  }
  return key->VerifyShared(token, error);
}

}  // namespace

const grpc::Status& PermissionDeniedError() {
  static const grpc::Status kDenied(grpc::StatusCode::PERMISSION_DENIED, "method not allowed");
  return kDenied;
}

std::shared_ptr<wssdk::Interface> PravixSdk() { return g_pravixSdk.load(); }
void PublishPravixSdk(std::shared_ptr<wssdk::Interface> sdk) { g_pravixSdk.store(std::move(sdk)); }

// Fails only on verification: claims missing from a verified token come back as empty strings or
// unset times.
std::optional<JwtClaims> parseToken(const std::string& token, const jwt::Verifier* key, std::string* error) {
  auto v = VerifyToken(token, key, error);
  if (!v) return std::nullopt;
  const nlohmann::json& claims = v->claims;
  JwtClaims c;
  c.PreferredUsername = ClaimText(claims, "preferred_username");
  c.Locale = ClaimText(claims, "locale");
  c.Audience = ClaimText(claims, "aud");
  c.ExpiresAt = ClaimTime(claims, "exp");
  c.Id = ClaimText(claims, "jti");
  c.IssuedAt = ClaimTime(claims, "iat");
  c.Issuer = ClaimText(claims, "iss");
  c.NotBefore = ClaimTime(claims, "nbf");
  c.Subject = ClaimText(claims, "sub");
  return c;
}

namespace {

// The status a call of `method` with `ctx` is admitted (OK) or refused with.
grpc::Status Decide(rpc::CallContext& ctx, const std::string& method, const jwt::Verifier* key,
                    const std::shared_ptr<wssdk::Interface>& sdk) {
  // Comes before the version exemption, so even GetVersion is refused when the context carries no
  // metadata.
  if (!ctx.HasMetadata()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing metadata");
  // Recognised by the method the server dispatched, never by metadata.
  if (method == kVersionMethod) return grpc::Status::OK;

  const std::string* header = ctx.FirstMetadata("authorization");
  if (header == nullptr || header->empty())
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Request unauthenticated with bearer");
  // Authentication's own rule of "Bearer <token>" (see platform/jwt/bearer.h).
  const jwt::BearerToken bearer = jwt::ParseBearer(*header, jwt::kAuthenticationRule);
  // Tested first to give this fault its own message: "Bearer" alone ends here, "Basic abc" at the
  // next check.
  if (bearer.fault == jwt::BearerFault::kNoSeparator)
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Bad authorization string");
  if (!bearer) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Request unauthenticated with bearer");
  const std::string_view token = bearer.token;

  // As parseToken, without making the claims nobody reads on this path.
  std::string why;
  std::shared_ptr<const jwt::Verified> verified = VerifyToken(token, key, &why);
  if (!verified) return grpc::Status(grpc::StatusCode::UNKNOWN, why);
  // The SDK reads the caller from the same value: it takes this
  // verification rather than hashing and looking the token up again.
  utils::RememberVerifiedToken(ctx, {token, key, verified});

  // The handle is read per call, so an admission made without an SDK picks up one published later.
  auto current = sdk ? sdk : PravixSdk();
  std::string role;
  utils::Err err;
  if (!getPravixRole(ctx, current.get(), &role, &err))
    return grpc::Status(grpc::StatusCode::UNKNOWN, "failed to get pravix role for user " +
                                                       ClaimText(verified->claims, "preferred_username") + ": " +
                                                       err->Error());
  if (role.empty()) return PermissionDeniedError();
  return grpc::Status::OK;
}

}  // namespace

rpc::Admission AuthAdmission(bool skipAuth, std::shared_ptr<const jwt::Verifier> key,
                             std::shared_ptr<wssdk::Interface> sdk) {
  if (skipAuth) return [](rpc::CallContext&, const std::string&, rpc::Admitted admitted) { admitted(grpc::Status::OK); };
  // The lambda owns copies of both shared_ptrs, so key and SDK live as long as the admission does.
  return [key, sdk](rpc::CallContext& ctx, const std::string& method, rpc::Admitted admitted) {
    admitted(Decide(ctx, method, key.get(), sdk));
  };
}

std::string CheckGlobalManagementAddress(const std::string& address) {
  if (address.empty()) return "externalSource.pravixServer is empty";
  for (unsigned char c : address) {
    // The range 0x00 to 0x20 covers control characters and the blank, 0x7f and up covers DEL and
    // every non-ASCII byte. "host:1\n" fails on its last byte, 0x0a. Only characters are judged,
    // so a name without a port passes.
    if (c <= ' ' || c >= 0x7f) {
      return "externalSource.pravixServer \"" + address + "\" holds a blank or a control character";
    }
  }
  return "";
}

std::shared_ptr<wssdk::Interface> NewPravixSDKClient(std::shared_ptr<wssdk::Source> source, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error) {
  // The SDK dials the address only when it starts, in the background, and
  // a start that fails leaves every authenticated call failing for the life
  // of the process: refuse an address it cannot dial now.
  if (std::string why = CheckGlobalManagementAddress(address); !why.empty()) {
    *error = "failed to create pravix sdk client: " + why;
    return nullptr;
  }
  auto [sdk, err] = wssdk::NewWSSDKClient(std::move(source), "lumarch", {"cluster"},
                                          {wssdk::WithTokenVerifier(std::move(key))});
  if (err) {
    *error = "failed to create pravix sdk client: " + err->Error();
    return nullptr;
  }
  // A failure above leaves the earlier handle in place. Start is left to the caller, so the
  // address is set before the first dial.
  PublishPravixSdk(sdk);
  sdk->ChangeHost(address);
  return sdk;
}

std::shared_ptr<wssdk::Interface> NewPravixSDKClient(const kube::Config& configuration, const std::string& address,
                                                     std::shared_ptr<const jwt::Verifier> key, std::string* error) {
  auto [source, err] = wssdk::NewKubeSource(configuration, std::chrono::seconds(30));
  if (err) {
    *error = "failed to create pravix sdk client: " + err->Error();
    return nullptr;
  }
  return NewPravixSDKClient(std::move(source), address, std::move(key), error);
}

// Start can block until the SDK's caches are filled, so SetUpServerAuth gives this its own thread.
void StartPravixSDKClient(const std::shared_ptr<wssdk::Interface>& sdk) {
  if (!sdk) return;
  if (utils::Err err = sdk->Start()) SPDLOG_ERROR("failed to start pravix sdk client: {}", err->Error());
}

SetUpFailure SetUpServerAuth(bool skipAuth, const std::string& pravixServer, std::shared_ptr<const jwt::Verifier> key,
                             ServerAuth* out, std::string* error) {
  *out = ServerAuth{};
  // Returns before key, address or Kubernetes settings are looked at, so this mode works with none
  // of them.
  if (skipAuth) {
    SPDLOG_INFO("skip auth mode is on!!!");
    out->admission = AuthAdmission(true, nullptr);
    return SetUpFailure::None;
  }
  // Without this stop the server would come up and refuse every call but GetVersion, as
  // VerifyToken fails on a null key.
  if (!key) {
    *error = "no token verification key is configured: set one, or skipAuth";
    return SetUpFailure::NoKey;
  }
  kube::Config config;
  if (auto e = kube::LoadDefaultConfig(&config)) {
    *error = "no Kubernetes client configuration: " + e.Message();
    return SetUpFailure::NoKubeConfig;
  }
  std::string why;
  auto sdk = NewPravixSDKClient(config, pravixServer, key, &why);
  if (!sdk) {
    *error = why;
    return SetUpFailure::SdkNotBuilt;
  }
  out->sdk = sdk;
  // No SDK is passed, so this admission uses the handle NewPravixSDKClient has just published.
  // Until the background start gets going, calls that reach the role lookup end in UNKNOWN with
  // the not-started error.
  out->admission = AuthAdmission(false, std::move(key));
  // The SDK lives for the process; its start runs beside the server.
  std::thread([sdk] { StartPravixSDKClient(sdk); }).detach();
  return SetUpFailure::None;
}

}  // namespace oskel::auth
