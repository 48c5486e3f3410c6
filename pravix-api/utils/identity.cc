#include "pravix-api/utils/identity.h"

#include <sstream>

namespace oskel::pravix::utils {

Err formatPayload(const std::string& authorization, const jwt::Verifier& key, nlohmann::json* claims) {
  std::istringstream in(authorization);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 2 || fields[0] != "Bearer") return BadToken;
  const std::string& token = fields[1];
  size_t dots = 0;
  for (char c : token) dots += c == '.';
  if (dots != 2) return BadToken;

  // The payload is decoded on its own first, so that a payload that is not
  // base64url (padding included) or not JSON reports the decoder's error.
  size_t d1 = token.find('.');
  size_t d2 = token.find('.', d1 + 1);
  auto payload = jwt::Base64UrlDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return NewError("illegal base64 data in token payload");
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }

  jwt::Verified verified;
  std::string why;
  if (!key.Verify(token, &verified, &why)) return BadToken;
  if (!verified.claims.is_object()) return NewError("token payload is not a JSON object");
  *claims = std::move(verified.claims);
  return nullptr;
}

Err ExtractInfoFromCtx(const rpc::CallContext& ctx, const jwt::Verifier& key, std::string* user,
                       std::vector<std::string>* groups) {
  if (!ctx.HasMetadata()) return MetadataNotExits;
  auto auth = ctx.Metadata("authorization");
  if (!auth) return ErrorTokenNotFound;
  nlohmann::json claims;
  if (Err e = formatPayload(*auth, key, &claims)) return e;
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
