#pragma once
// The token of an "authorization" value "Bearer <token>", read once, by one
// of two rules.
//
// The two rules differ on purpose. Each belongs to a reader whose answers
// callers see and rely on: which values pass and what a refused one is told.
// The server's authentication reads the value as a scheme and a token split
// at the first space, the scheme in any case ("bearer x" passes), and tells
// "no space" apart from "another scheme". The workspace SDK, which then
// names the caller from the same value, takes exactly two blank-separated
// fields with the scheme spelled "Bearer", and refuses anything else as a
// bad token. A value may so pass authentication and still name no caller;
// reading both with one rule would change what one of them answers.

#include <cstddef>
#include <string_view>

namespace oskel::jwt {

struct BearerRule {
  // true: the value is exactly two runs of non-blank bytes (blanks: space
  // and \t \n \v \f \r), with any blanks around and between them; false: the
  // scheme is what precedes the first space, the token all that follows it,
  // as it stands (possibly empty).
  bool blankSeparatedFields = false;
  // Whether "bearer", "BEARER" and the like name the scheme too.
  bool schemeIgnoresCase = false;
};

// The server's authentication.
inline constexpr BearerRule kAuthenticationRule{.blankSeparatedFields = false, .schemeIgnoresCase = true};
// The workspace SDK's reading of the caller.
inline constexpr BearerRule kIdentityRule{.blankSeparatedFields = true, .schemeIgnoresCase = false};

enum class BearerFault {
  kNone,
  kNoSeparator,  // the value holds no space (split at the first space only)
  kOtherScheme,  // the scheme is not "Bearer"
  kOtherShape,   // not exactly two fields (blank-separated fields only)
};

// A result: true when the value is "Bearer <token>" by the rule.
struct BearerToken {
  std::string_view token;  // into the value read
  std::size_t dots = 0;    // the dots of the token, counted on the way
  BearerFault fault = BearerFault::kNone;
  explicit operator bool() const { return fault == BearerFault::kNone; }
};

// Reads `value` in one pass; the token is valid while `value` is.
BearerToken ParseBearer(std::string_view value, BearerRule rule);

}  // namespace oskel::jwt
