/*
 * Checks the version record from both ends: that a real build fills its fields in the expected
 * shapes, and that its text form escapes awkward characters. The values differ from build to
 * build, so the first test matches patterns, while the second uses records made by hand.
 */
#include "pkg/config/version.h"

#include <regex>

#include <gtest/gtest.h>

namespace oskel::config {
namespace {

TEST(VersionTest, BuildValuesAreFilled) {
  VersionInfo v = NewVersionInfo();
  EXPECT_FALSE(v.GitVersion.empty());
  EXPECT_FALSE(v.GitCommit.empty());
  EXPECT_EQ(v.GitTreeState, "");
  // regex_match must cover the whole string, so trailing text or a numeric zone offset fails.
  EXPECT_TRUE(std::regex_match(v.BuildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << v.BuildDate;
  EXPECT_FALSE(v.ToolchainVersion.empty());
  EXPECT_FALSE(v.Compiler.empty());
  // "unknown/unknown" would match too, hence the exact check below on a known platform.
  EXPECT_TRUE(std::regex_match(v.Platform, std::regex(R"([a-z0-9]+/[a-z0-9]+)"))) << v.Platform;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(v.Platform, "linux/amd64");
#endif
  VersionInfo g = GetVersion();
  EXPECT_EQ(g.GitVersion, v.GitVersion);
  EXPECT_EQ(g.GitCommit, v.GitCommit);
  EXPECT_EQ(g.GitTreeState, "");
}

TEST(VersionTest, TextFormIsOneLiteralLine) {
  // The initializers follow the declaration order of the fields, so reordering VersionInfo
  // silently shifts these values.
  VersionInfo v{"v1.2.3", "abc123", "", "2024-10-21T03:48:09Z", "gcc 12.2.0", "gcc", "linux/amd64"};
  EXPECT_EQ(v.String(),
            "service.VersionInfo{GitVersion:\"v1.2.3\", GitCommit:\"abc123\", GitTreeState:\"\", "
            "BuildDate:\"2024-10-21T03:48:09Z\", ToolchainVersion:\"gcc 12.2.0\", Compiler:\"gcc\", "
            "Platform:\"linux/amd64\"}");
  VersionInfo odd{"v\"1\"", "a\\b", "", "line\nbreak", "", "", ""};
  std::string s = odd.String();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  // In the raw strings a backslash is a real character: the output must hold a backslash before
  // each inner quote.
  EXPECT_NE(s.find(R"(GitVersion:"v\"1\"")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(GitCommit:"a\\b")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(BuildDate:"line\nbreak")"), std::string::npos) << s;
}

}  // namespace
}  // namespace oskel::config
