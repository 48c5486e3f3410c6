#include "pravix-api/utils/identity.h"

#include <memory>
#include <string_view>

#include "platform/jwt/bearer.h"

namespace oskel::pravix::utils {

namespace {

// Why a token that did not verify is refused: a payload that does not decode
// reports the decoder's own error, anything else is a bad token.
Err Refusal(std::string_view token) {
  size_t d1 = token.find('.');
  size_t d2 = token.find('.', d1 + 1);
  auto payload = jwt::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return NewError("illegal base64 data in token payload");
  try {
    nlohmann::json parsed = nlohmann::json::parse(*payload);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  return BadToken;
}

// The verified claims of "Bearer <jwt>". The verifier decodes the payload
// with the same decoder and parser as Refusal, so a token that verifies has
// a payload that decodes, and the check of the payload on its own is needed
// only to name why a token is refused.
Err VerifiedClaims(std::string_view authorization, const jwt::Verifier& key,
                   std::shared_ptr<const jwt::Verified>* out, const VerifiedToken* known = nullptr) {
  // The SDK's own rule of "Bearer <token>" (see platform/jwt/bearer.h).
  const jwt::BearerToken bearer = jwt::ParseBearer(authorization, jwt::kIdentityRule);
  if (!bearer || bearer.token.empty() || bearer.dots != 2) return BadToken;
  const std::string_view token = bearer.token;

  // The very bytes the call's interceptor verified with this key.
  if (known && known->verified && known->key == &key && known->token.data() == token.data() &&
      known->token.size() == token.size()) {
    *out = known->verified;
  } else {
    std::string why;
    *out = key.VerifyShared(token, &why);
  }
  if (!*out) return Refusal(token);
  if (!(*out)->claims.is_object()) return NewError("token payload is not a JSON object");
  return nullptr;
}

constexpr char kVerifiedTokenKey[] = "verified-token";

}  // namespace

void RememberVerifiedToken(rpc::CallContext& ctx, VerifiedToken token) {
  ctx.Set(kVerifiedTokenKey, std::move(token));
}

Err formatPayload(const std::string& authorization, const jwt::Verifier& key, nlohmann::json* claims) {
  std::shared_ptr<const jwt::Verified> verified;
  if (Err e = VerifiedClaims(authorization, key, &verified)) return e;
  *claims = verified->claims;
  return nullptr;
}

Err ExtractInfoFromCtx(const rpc::CallContext& ctx, const jwt::Verifier& key, std::string* user,
                       std::vector<std::string>* groups) {
  if (!ctx.HasMetadata()) return MetadataNotExits;
  const std::string* auth = ctx.FirstMetadata("authorization");
  if (auth == nullptr) return ErrorTokenNotFound;
  std::shared_ptr<const jwt::Verified> verified;
  if (Err e = VerifiedClaims(*auth, key, &verified, ctx.Get<VerifiedToken>(kVerifiedTokenKey))) return e;
  const nlohmann::json& claims = verified->claims;
  auto name = claims.find("preferred_username");
  if (name == claims.end() || !name->is_string()) return TokenNoUsername;
  *user = name->get<std::string>();
  groups->clear();
  auto g = claims.find("groups");
  if (g == claims.end()) return nullptr;
  if (!g->is_array()) return TokenGroupsError;
  for (const auto& item : *g)
    if (item.is_string()) groups->push_back(item.get<std::string>());
  return nullptr;
}

}  // namespace oskel::pravix::utils
