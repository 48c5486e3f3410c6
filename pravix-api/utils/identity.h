#pragma once

// The caller of an incoming call, as its bearer token names it.

#include <string>
#include <vector>

#include "platform/jwt/jwt.h"
#include "platform/rpc/context.h"
#include "pravix-api/utils/errors.h"

namespace oskel::pravix::utils {

// The token's claims, once its signature and expiry verify with `key`.
// Fails with BadToken for anything that is not a verified "Bearer <jwt>", or
// with the decoder's own error for a payload that does not decode.
Err formatPayload(const std::string& authorization, const jwt::Verifier& key, nlohmann::json* claims);

// User name (claim "preferred_username") and groups (claim "groups") of the
// call's caller. On error the outputs are not to be used.
Err ExtractInfoFromCtx(const rpc::CallContext& ctx, const jwt::Verifier& key, std::string* user,
                       std::vector<std::string>* groups);

}  // namespace oskel::pravix::utils
