#pragma once

// The caller of an incoming call, as its bearer token names it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jwt/jwt.h"
#include "platform/rpc/context.h"
#include "pravix-api/utils/errors.h"

namespace oskel::pravix::utils {

// The token's claims, once its signature and expiry verify with `key`.
// Fails with BadToken for anything that is not a verified "Bearer <jwt>", or
// with the decoder's own error for a payload that does not decode.
Err formatPayload(const std::string& authorization, const jwt::Verifier& key, nlohmann::json* claims);

// A token of the call's "authorization" value that an interceptor has
// verified already, kept in the call's context (RememberVerifiedToken): the
// helpers below take its verification instead of verifying the same bytes of
// the same value with the same key again.
struct VerifiedToken {
  std::string_view token;  // into the context's own "authorization" value
  const jwt::Verifier* key = nullptr;
  std::shared_ptr<const jwt::Verified> verified;
};
void RememberVerifiedToken(rpc::CallContext& ctx, VerifiedToken token);

// User name (claim "preferred_username") and groups (claim "groups") of the
// call's caller. On error the outputs are not to be used.
Err ExtractInfoFromCtx(const rpc::CallContext& ctx, const jwt::Verifier& key, std::string* user,
                       std::vector<std::string>* groups);

}  // namespace oskel::pravix::utils
