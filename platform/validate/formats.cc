#include <arpa/inet.h>

#include <cctype>

#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {
ErrorPtr Err(std::string text) { return std::make_shared<TextError>(std::move(text)); }
}  // namespace

ErrorPtr CheckHostnameFormat(const std::string& host) {
  std::string s = host;
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.size() > 253) return Err("hostname cannot exceed 253 characters");
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 63) return Err("hostname part must be non-empty and cannot exceed 63 characters");
    if (part.front() == '-') return Err("hostname parts cannot begin with hyphens");
    if (part.back() == '-') return Err("hostname parts cannot end with hyphens");
    for (unsigned char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        return Err(std::string("hostname parts can only contain alphanumeric characters or hyphens, got \"") +
                   static_cast<char>(c) + "\"");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return nullptr;
}

ErrorPtr CheckEmailFormat(const std::string& addr) {
  auto at = addr.rfind('@');
  if (at == std::string::npos) return Err("mail: missing @ in addr-spec");
  if (at == 0) return Err("mail: no address");
  if (addr.size() > 254) return Err("email addresses cannot exceed 254 characters");
  if (at > 64) return Err("email address local phrase cannot exceed 64 characters");
  return CheckHostnameFormat(addr.substr(at + 1));
}

ErrorPtr CheckUuidFormat(const std::string& s) {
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
