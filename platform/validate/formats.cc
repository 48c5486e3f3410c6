/*
 * Checks the text form of UUIDs by hand and of IP addresses through inet_pton, without resolving
 * any name.
 */
#include <arpa/inet.h>

#include <cctype>

#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {
ErrorPtr Err(std::string text) { return std::make_shared<TextError>(std::move(text)); }
}  // namespace

// CheckHostnameFormat is in hostname.cc, CheckEmailFormat in mail_address.cc.

ErrorPtr CheckUuidFormat(const std::string& s) {
  // Hex digits per group; with the four hyphens a valid text has exactly 36 characters, in either
  // letter case.
  static const int groups[] = {8, 4, 4, 4, 12};
  size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= s.size() || s[i] != '-') return Err("invalid uuid format");
      ++i;
    }
    for (int k = 0; k < groups[g]; ++k, ++i)
      if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return Err("invalid uuid format");
  }
  // All groups matched, so anything left over is trailing text and fails.
  if (i != s.size()) return Err("invalid uuid format");
  return nullptr;
}

bool IsIpv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIpv6(const std::string& s) {
  in6_addr a;
  return s.find('.') == std::string::npos ? inet_pton(AF_INET6, s.c_str(), &a) == 1
                                          : inet_pton(AF_INET6, s.c_str(), &a) == 1 && s.find(':') != std::string::npos;
}

bool IsIp(const std::string& s) { return IsIpv4(s) || IsIpv6(s); }

}  // namespace oskel::validation
