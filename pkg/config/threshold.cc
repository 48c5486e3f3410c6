/*
 * Reads the server's thresholds from two environment variables. LoadThresholds starts from the
 * defaults, then lets each variable that is set and not empty replace its part, passing the text
 * through ParseThreshold for syntax and range. The first problem ends the load with an error, so a
 * caller gets a complete record or none.
 */
#include "pkg/config/threshold.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace oskel::config {
namespace {

// Keeps empty parts, so the result has one part more than the text has commas: "0.5," gives "0.5"
// and "", which passes the count of two and then fails as a number.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Parses a decimal float as a 32-bit value: an optional sign, digits with an
// optional fraction and exponent, or inf/nan; nothing before or after.
Result<float> ParseFloat32(const std::string& text) {
  std::string_view s = text;
  // std::from_chars takes no leading plus, so one is dropped here. With a second sign after it the
  // plus stays, and "+-1" is refused instead of being read as -1.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  float value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) {
    // Too small for a 32-bit float reads as zero (or the nearest denormal);
    // only too large is out of range.
    const std::string digits(s);
    // On a range error from_chars leaves `value` unset and doesn't say which end was passed.
    // strtof tells them apart: 1e60 becomes infinity, 1e-60 becomes zero.
    value = std::strtof(digits.c_str(), nullptr);
    if (std::isinf(value)) return Error{"parsing \"" + text + "\": value out of range"};
    return value;
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return Error{"parsing \"" + text + "\": invalid syntax"};
  }
  return value;
}

std::optional<std::string> Lookup(const Env& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<float> ParseThreshold(const std::string& name, const std::string& text) {
  Result<float> value = ParseFloat32(text);
  if (!value) return Error{"failed to set threshold " + name + " to " + text + ": " + value.error()};
  // NaN compares false with both bounds; it is no fraction either.
  if (std::isnan(value.value()) || value.value() > 1 || value.value() < 0) {
    return Error{"failed to set threshold " + name + " to " + text + ", must in (0,1)"};
  }
  return value;
}

Result<ThresholdOpt> LoadThresholds(const Env& env) {
  ThresholdOpt out;
  out.ResourceThreshold = kDefaultResourceThreshold;
  out.UsageHealthyThreshold = kDefaultUsageHealthyThreshold;
  out.UsageSubHealthyThreshold = kDefaultUsageSubHealthyThreshold;

  if (std::optional<std::string> resource = Lookup(env, "RESOURCE_THRESHOLD")) {
    Result<float> v = ParseThreshold("RESOURCE_THRESHOLD", *resource);
    if (!v) return Error{v.error()};
    out.ResourceThreshold = v.value();
  }

  if (std::optional<std::string> usage = Lookup(env, "USAGE_THRESHOLD")) {
    std::vector<std::string> parts = SplitCommas(*usage);
    if (parts.size() != 2) {
      return Error{"got wrong env USAGE_THRESHOLD \"" + *usage + "\", should be two float divided by comma"};
    }
    // The healthy value is parsed first, so when both parts are bad the error concerns the second
    // one.
    Result<float> healthy = ParseThreshold("USAGE_THRESHOLD", parts[1]);
    if (!healthy) return Error{healthy.error()};
    Result<float> subHealthy = ParseThreshold("USAGE_THRESHOLD", parts[0]);
    if (!subHealthy) return Error{subHealthy.error()};
    // Equal values are refused too: "0.7,0.7" would leave no sub-healthy band.
    if (!(healthy.value() > subHealthy.value())) {
      return Error{"invalid env USAGE_THRESHOLD \"" + *usage +
                   "\": the healthy threshold (second) must be greater than the sub-healthy threshold (first)"};
    }
    out.UsageHealthyThreshold = healthy.value();
    out.UsageSubHealthyThreshold = subHealthy.value();
  }
  return out;
}

}  // namespace oskel::config
