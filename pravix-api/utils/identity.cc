#include "pravix-api/utils/identity.h"

#include <memory>
#include <string_view>

namespace oskel::pravix::utils {

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }  // " \t\n\v\f\r"

// The end of the field starting at `i` (the first blank or the end), with
// the field's dots added to *dots. Read 16 bytes at a time without a branch
// per byte, which the compiler turns into vector compares: the field is the
// token, hundreds of bytes on every call.
size_t FieldEnd(std::string_view text, size_t i, size_t* dots) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (; i + 16 <= n; i += 16) {
    unsigned char blank = 0, d = 0;
    for (size_t j = 0; j < 16; ++j) {
      blank |= IsBlank(p[i + j]);
      d += p[i + j] == '.';
    }
    if (blank) break;
    *dots += d;
  }
  for (; i < n && !IsBlank(p[i]); ++i) *dots += p[i] == '.';
  return i;
}

// The token of "Bearer <token>", the value's white-space separated fields
// being exactly those two, with the dots of the token counted on the way: a
// single pass over a header that is read on every call. Empty when the
// value is anything else.
std::string_view BearerToken(std::string_view text, size_t* dots) {
  size_t i = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  size_t begin = i;
  while (i < n && !IsBlank(text[i])) ++i;
  const std::string_view scheme = text.substr(begin, i - begin);
  skipBlanks();
  begin = i;
  *dots = 0;
  i = FieldEnd(text, i, dots);
  const std::string_view token = text.substr(begin, i - begin);
  skipBlanks();
  if (i != n || scheme != "Bearer") return {};
  return token;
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
                   std::shared_ptr<const jwt::Verified>* out, const VerifiedToken* known = nullptr) {
  size_t dots = 0;
  const std::string_view token = BearerToken(authorization, &dots);
  if (token.empty() || dots != 2) return BadToken;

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
