/*
 * Runs LoadThresholds over a table of environment settings and compares the outcome with the exact
 * error text or the three expected floats. Each row becomes a fresh map wrapped in MapEnv, so the
 * process environment plays no part in the expectations. Rows with two bad values fix the order of
 * evaluation, since the first error is the one reported. A second test covers float rounding,
 * which the table's tolerant comparison leaves open.
 */
#include "pkg/config/threshold.h"

#include <gtest/gtest.h>

#include "test/support/test_env.h"

namespace oskel::config {
namespace {

using testing::MapEnv;

// One row of the table. The three wanted values are compared only when `error` is empty, so
// failing rows just fill them with 0.
struct Case {
  const char* resource;  // nullptr: unset
  const char* usage;     // nullptr: unset
  float wantResource;
  float wantSubHealthy;
  float wantHealthy;
  std::string error;  // empty: success
};

TEST(ThresholdTest, EnvironmentTable) {
  const Case cases[] = {
      {nullptr, nullptr, 0.7f, 0.5f, 0.7f, ""},
      {"", "", 0.7f, 0.5f, 0.7f, ""},
      {"1", "0.6,0.9", 1.0f, 0.6f, 0.9f, ""},
      {"0", "0,1", 0.0f, 0.0f, 1.0f, ""},
      {"+0.25", "0.1,0.2", 0.25f, 0.1f, 0.2f, ""},
      {".5", "0.,1.", 0.5f, 0.0f, 1.0f, ""},
      {"1.2", nullptr, 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to 1.2, must in (0,1)"},
      {"-0.1", nullptr, 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to -0.1, must in (0,1)"},
      {"abc", nullptr, 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to abc: parsing \"abc\": invalid syntax"},
      {" 0.5", nullptr, 0, 0, 0,
       "failed to set threshold RESOURCE_THRESHOLD to  0.5: parsing \" 0.5\": invalid syntax"},
      {"1e50", nullptr, 0, 0, 0,
       "failed to set threshold RESOURCE_THRESHOLD to 1e50: parsing \"1e50\": value out of range"},
      // Too small for a 32-bit float is zero, not out of range.
      {"1e-50", "1e-50,0.9", 0.0f, 0.0f, 0.9f, ""},
      {"-1e-50", "0,1e-45", 0.0f, 0.0f, 1e-45f, ""},
      {nullptr, "1e-50,1e-60", 0, 0, 0,
       "invalid env USAGE_THRESHOLD \"1e-50,1e-60\": the healthy threshold (second) must be greater than the "
       "sub-healthy threshold (first)"},
      {"NaN", nullptr, 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to NaN, must in (0,1)"},
      {"inf", nullptr, 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to inf, must in (0,1)"},
      // The resource threshold is read first and fails first.
      {"2", "0.5", 0, 0, 0, "failed to set threshold RESOURCE_THRESHOLD to 2, must in (0,1)"},
      {nullptr, "0.5", 0, 0, 0, "got wrong env USAGE_THRESHOLD \"0.5\", should be two float divided by comma"},
      {nullptr, "0.5,0.7,0.9", 0, 0, 0,
       "got wrong env USAGE_THRESHOLD \"0.5,0.7,0.9\", should be two float divided by comma"},
      {nullptr, ",", 0, 0, 0, "failed to set threshold USAGE_THRESHOLD to : parsing \"\": invalid syntax"},
      {nullptr, "0.5, 0.7", 0, 0, 0,
       "failed to set threshold USAGE_THRESHOLD to  0.7: parsing \" 0.7\": invalid syntax"},
      // The healthy (second) value is read before the sub-healthy one.
      {nullptr, "x,y", 0, 0, 0, "failed to set threshold USAGE_THRESHOLD to y: parsing \"y\": invalid syntax"},
      {nullptr, "1.5,0.7", 0, 0, 0, "failed to set threshold USAGE_THRESHOLD to 1.5, must in (0,1)"},
      {nullptr, "0.5,1.1", 0, 0, 0, "failed to set threshold USAGE_THRESHOLD to 1.1, must in (0,1)"},
      {nullptr, "0.9,0.6", 0, 0, 0,
       "invalid env USAGE_THRESHOLD \"0.9,0.6\": the healthy threshold (second) must be greater than the "
       "sub-healthy threshold (first)"},
      {nullptr, "0.5,0.5", 0, 0, 0,
       "invalid env USAGE_THRESHOLD \"0.5,0.5\": the healthy threshold (second) must be greater than the "
       "sub-healthy threshold (first)"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // The pointer is tested, not the text: a row with "" still sets the variable, to an empty
    // value, and so exercises a different case from nullptr.
    if (c.resource) env["RESOURCE_THRESHOLD"] = c.resource;
    if (c.usage) env["USAGE_THRESHOLD"] = c.usage;
    // Names the row in a failure message, as every row shares the same assertions.
    SCOPED_TRACE(std::string("RESOURCE_THRESHOLD=") + (c.resource ? c.resource : "<unset>") +
                 " USAGE_THRESHOLD=" + (c.usage ? c.usage : "<unset>"));
    Result<ThresholdOpt> got = LoadThresholds(MapEnv(env));
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so a row that succeeds unexpectedly also stops the rows
      // after it.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      // A failed result has no thresholds to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    // EXPECT_FLOAT_EQ accepts a difference of up to 4 units in the last place.
    EXPECT_FLOAT_EQ(got->ResourceThreshold, c.wantResource);
    EXPECT_FLOAT_EQ(got->UsageSubHealthyThreshold, c.wantSubHealthy);
    EXPECT_FLOAT_EQ(got->UsageHealthyThreshold, c.wantHealthy);
  }
}

TEST(ThresholdTest, ValuesAre32BitFloats) {
  // 0.7 as a float is not 0.7 as a double; the order check compares floats.
  Result<ThresholdOpt> got = LoadThresholds(MapEnv({{"USAGE_THRESHOLD", "0.69999999,0.7"}}));
  // Floats near 0.7 lie about 6e-8 apart, so 0.69999999 rounds to 0.7f and healthy is not greater
  // than sub-healthy. Compared as doubles, the pair would be in order and would load.
  ASSERT_FALSE(got.ok()) << "both parts round to the same float";
  Result<float> v = ParseThreshold("X", "0.7");
  ASSERT_TRUE(v.ok());
  // Exact equality is meant here: the parsed value must be the very float the compiler makes of
  // 0.7f.
  EXPECT_EQ(v.value(), 0.7f);
}

}  // namespace
}  // namespace oskel::config
