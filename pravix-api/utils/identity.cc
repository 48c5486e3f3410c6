#include "pravix-api/utils/identity.h"

#include <memory>
#include <string_view>

namespace oskel::pravix::utils {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fields of a header value separated by white space.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t begin = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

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
                   std::shared_ptr<const jwt::Verified>* out) {
  auto fields = Fields(authorization);
  if (fields.size() != 2 || fields[0] != "Bearer") return BadToken;
  std::string_view token = fields[1];
  size_t dots = 0;
  for (char c : token) dots += c == '.';
  if (dots != 2) return BadToken;

  std::string why;
  *out = key.VerifyShared(token, &why);
  if (!*out) return Refusal(token);
  if (!(*out)->claims.is_object()) return NewError("token payload is not a JSON object");
  return nullptr;
}

}  // namespace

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
  if (Err e = VerifiedClaims(*auth, key, &verified)) return e;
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
