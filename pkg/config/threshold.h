#pragma once

// The server's thresholds, from the environment only:
//   RESOURCE_THRESHOLD  one fraction, default 0.7
//   USAGE_THRESHOLD     "<sub-healthy>,<healthy>", defaults 0.5 and 0.7;
//                       healthy must be greater than sub-healthy.
// Each value is a 32-bit float in [0, 1]; an unset or empty variable gives
// the default.

#include <string>

#include "pkg/config/load.h"
#include "pkg/config/options.h"
#include "pkg/config/result.h"

namespace oskel::config {

inline constexpr float kDefaultResourceThreshold = 0.7f;
inline constexpr float kDefaultUsageHealthyThreshold = 0.7f;
inline constexpr float kDefaultUsageSubHealthyThreshold = 0.5f;

// Reads ResourceThreshold, then UsageHealthyThreshold, then
// UsageSubHealthyThreshold, and fails with the first error.
Result<ThresholdOpt> LoadThresholds(const Env& env);

// Parses one threshold value `text` of variable `name`.
Result<float> ParseThreshold(const std::string& name, const std::string& text);

}  // namespace oskel::config
