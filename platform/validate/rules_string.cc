/*
 * Checks string and bytes values. Both entry points read the value, leave early if it is empty and
 * ignorable, and then run their rules in a fixed order, returning as soon as the sink says to
 * stop. They share the length helper, the pattern, prefix and suffix helper, and a process-wide
 * cache of compiled patterns. Strings go on to one well-known format at the end.
 */
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/validate/format.h"
#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {

// Compiled patterns, shared by every field that uses the same one.
const RE2& Pattern(const std::string& p) {
  // The lock covers both lookup and compilation, so two threads can't fill the same slot. Entries
  // are not removed and each RE2 sits in its own allocation, so the returned reference stays valid
  // after the lock is released.
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[p];
  if (!slot) {
    RE2::Options o;
    // A pattern that doesn't compile is cached like the others and is not logged. It matches
    // nothing, so values then fail the pattern rule.
    o.set_log_errors(false);
    slot = std::make_unique<RE2>(p, o);
  }
  return *slot;
}

// Lets strings appear bare in a printed list, where CheckBytes passes the quoting function
// instead.
std::string Ident(const std::string& s) { return s; }

// Length bounds shared by the rune and byte forms.
void Lengths(size_t n, bool has_len, uint64_t len, bool has_min, uint64_t min, bool has_max, uint64_t max,
             const char* unit, const FailureSink& fail, bool& stop) {
  std::string u(unit);
  // An exact length takes precedence, and the minimum and maximum are then not looked at. Equal
  // bounds count as exact too: 3 and 3 give "value length must be 3".
  if (has_len || (has_min && has_max && min == max)) {
    uint64_t want = has_len ? len : min;
    // The flag is written only on failure, so callers must start it at false and test it after
    // each call.
    if (n != want) stop = fail("value length must be " + std::to_string(want) + " " + u);
  } else if (has_min) {
    if (has_max) {
      if (n < min || n > max)
        stop = fail("value length must be between " + std::to_string(min) + " and " + std::to_string(max) + " " + u +
                    ", inclusive");
    } else if (n < min) {
      stop = fail("value length must be at least " + std::to_string(min) + " " + u);
    }
  } else if (has_max && n > max) {
    stop = fail("value length must be at most " + std::to_string(max) + " " + u);
  }
}

}  // namespace

// The pattern, prefix and suffix rules, alike for strings and bytes; true
// when a failure ends the checks.
template <class Rules>
bool Affixes(const std::string& val, const Rules& r, const FailureSink& fail) {
  // The match may lie anywhere in the value: pattern "b" accepts "abc". A pattern meant for the
  // whole value needs its own ^ and $.
  if (r.has_pattern() && !RE2::PartialMatch(val, Pattern(r.pattern())) &&
      fail("value does not match regex pattern " + format::Quote(r.pattern())))
    return true;
  // compare clips the range to the value's length, so a value shorter than the prefix is unequal
  // rather than an error.
  if (r.has_prefix() && val.compare(0, r.prefix().size(), r.prefix()) != 0 &&
      fail("value does not have prefix " + format::Quote(r.prefix())))
    return true;
  // The size test must come first. For a shorter value the unsigned subtraction would wrap round,
  // and compare throws when its start is past the end.
  if (r.has_suffix() &&
      (val.size() < r.suffix().size() || val.compare(val.size() - r.suffix().size(), r.suffix().size(), r.suffix()) != 0) &&
      fail("value does not have suffix " + format::Quote(r.suffix())))
    return true;
  return false;
}

void CheckString(const ValueRef& v, const validate::StringRules& r, bool all, Failures& out) {
  const std::string val = ReadString(v);
  if (r.ignore_empty() && val.empty()) return;
  bool stop = false;
  const FailureSink fail(all, out);

  if (r.has_const_() && val != r.const_() && fail("value must equal " + r.const_())) return;
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), val) == r.in().end()) {
    std::vector<std::string> in(r.in().begin(), r.in().end());
    if (fail("value must be in list " + format::List(in, Ident))) return;
  }
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), val) != r.not_in().end()) {
    std::vector<std::string> not_in(r.not_in().begin(), r.not_in().end());
    if (fail("value must not be in list " + format::List(not_in, Ident))) return;
  }
  // Characters are counted first, bytes after: four three-byte characters have length 4 here and
  // 12 in the next call.
  Lengths(format::RuneCount(val), r.has_len(), r.len(), r.has_min_len(), r.min_len(), r.has_max_len(), r.max_len(),
          "runes", fail, stop);
  if (stop) return;
  Lengths(val.size(), r.has_len_bytes(), r.len_bytes(), r.has_min_bytes(), r.min_bytes(), r.has_max_bytes(),
          r.max_bytes(), "bytes", fail, stop);
  if (stop) return;
  if (Affixes(val, r, fail)) return;
  if (r.has_contains() && val.find(r.contains()) == std::string::npos &&
      fail("value does not contain substring " + format::Quote(r.contains())))
    return;
  if (r.has_not_contains() && val.find(r.not_contains()) != std::string::npos &&
      fail("value contains substring " + format::Quote(r.not_contains())))
    return;

  using W = validate::StringRules;
  // At most one format can be set. Setting its flag to false still selects the case, which is why
  // the flag is tested again inside. Nothing follows the switch, so the sink's result is not
  // needed.
  switch (r.well_known_case()) {
    case W::kIp:
      if (r.ip() && !IsIp(val)) fail("value must be a valid IP address");
      break;
    case W::kIpv4:
      if (r.ipv4() && !IsIpv4(val)) fail("value must be a valid IPv4 address");
      break;
    case W::kIpv6:
      if (r.ipv6() && !IsIpv6(val)) fail("value must be a valid IPv6 address");
      break;
    case W::kEmail:
      if (r.email())
        if (auto cause = CheckEmailFormat(val)) fail("value must be a valid email address", cause);
      break;
    case W::kHostname:
      if (r.hostname())
        if (auto cause = CheckHostnameFormat(val)) fail("value must be a valid hostname", cause);
      break;
    case W::kAddress:
      // CheckHostnameFormat returns a cause when the text is bad, so this fails only if the value
      // is neither an IP address nor a hostname. The cause itself is not passed on.
      if (r.address() && !IsIp(val) && CheckHostnameFormat(val))
        fail("value must be a valid hostname, or ip address");
      break;
    case W::kUuid:
      if (r.uuid())
        if (auto cause = CheckUuidFormat(val)) fail("value must be a valid UUID", cause);
      break;
    case W::kWellKnownRegex: {
      if (r.well_known_regex() == validate::HTTP_HEADER_NAME) {
        static const RE2 name_re("^:?[0-9a-zA-Z!#$%&'*+-.^_|~`]+$");
        if (!RE2::FullMatch(val, name_re)) fail("value must be a valid HTTP header name");
      } else if (r.well_known_regex() == validate::HTTP_HEADER_VALUE) {
        // The strict form refuses control characters except tab, so "a\tb" passes and a byte of 1
        // does not. The loose form refuses just NUL, line feed and carriage return.
        static const RE2 strict_re("^[^\\x00-\\x08\\x0A-\\x1F\\x7F]*$");
        static const RE2 loose_re("^[^\\x00\\x0A\\x0D]*$");
        if (!RE2::FullMatch(val, r.strict() ? strict_re : loose_re)) fail("value must be a valid HTTP header value");
      }
      break;
    }
    default:
      break;
  }
}

// The order differs from strings: here the lists come last, after length, affixes and substring,
// which decides the failure reported first. Lengths are in bytes, and values are quoted in the
// texts because they may not be printable.
void CheckBytes(const ValueRef& v, const validate::BytesRules& r, bool all, Failures& out) {
  const std::string val = ReadString(v);
  if (r.ignore_empty() && val.empty()) return;
  bool stop = false;
  const FailureSink fail(all, out);
  if (r.has_const_() && val != r.const_() && fail("value must equal " + format::Quote(r.const_()))) return;
  Lengths(val.size(), r.has_len(), r.len(), r.has_min_len(), r.min_len(), r.has_max_len(), r.max_len(), "bytes",
          fail, stop);
  if (stop) return;
  if (Affixes(val, r, fail)) return;
  if (r.has_contains() && val.find(r.contains()) == std::string::npos &&
      fail("value does not contain " + format::Quote(r.contains())))
    return;
  if (r.in_size() > 0 && std::find(r.in().begin(), r.in().end(), val) == r.in().end() &&
      fail("value must be in list " + format::List(std::vector<std::string>(r.in().begin(), r.in().end()), format::Quote)))
    return;
  if (r.not_in_size() > 0 && std::find(r.not_in().begin(), r.not_in().end(), val) != r.not_in().end() &&
      fail("value must not be in list " +
           format::List(std::vector<std::string>(r.not_in().begin(), r.not_in().end()), format::Quote)))
    return;
}

}  // namespace oskel::validation
