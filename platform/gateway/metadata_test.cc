/*
 * Exercises the header mapping through AnnotateCall and the two parsers it relies on directly. The
 * metadata comparisons are on whole vectors, so order and duplicates count as well as content.
 */
#include "platform/gateway/metadata.h"

#include <gtest/gtest.h>

namespace gw = oskel::gateway;

namespace {

// Each header but two breaks one rule: a bad key byte, a non-ASCII or control value, the reserved
// space, an empty key, bad base64 or the "pattern" key. The empty route pattern makes the
// annotator add nothing.
TEST(Metadata, InvalidHeadersAreDroppedNeverPassed) {
  gw::HttpRequest req;
  req.headers = {{"Grpc-Metadata-OK", "fine"},
                 {"Grpc-Metadata-Bad\x01", "x"},
                 {"Grpc-Metadata-Utf", "\xE4\xB8\xAD"},
                 {"Grpc-Metadata-Ctl", "a\x7F"},
                 {"Grpc-Metadata-Grpc-Timeout", "1S"},
                 {"Grpc-Metadata-", "empty key"},
                 {"Grpc-Metadata-Data-Bin", "AAEC"},
                 {"Grpc-Metadata-Bad-Bin", "!!"},
                 {"grpc-metadata-pattern", "/forged"},
                 {"User-Agent", "\xC3\xA9"}};
  gw::CallAnnotationResult out;
  ASSERT_TRUE(gw::AnnotateCall(req, {"/s/M", ""}, {gw::PathPatternAnnotator()}, &out).ok());
  // The explicit length is needed because the value starts with a NUL, which would end a plain
  // literal.
  gw::Metadata want = {{"ok", "fine"}, {"data-bin", std::string("\x00\x01\x02", 3)}};
  EXPECT_EQ(out.metadata, want);
  for (const auto& [k, v] : out.metadata) {
    EXPECT_TRUE(gw::IsValidMetadataKey(k));
    EXPECT_TRUE(gw::IsValidMetadataValue(k, v));
  }
}

TEST(Metadata, ValueCheckSeesEveryByte) {
  // Lengths on both sides of the 16-byte blocks the check reads, a bad byte
  // at every position.
  for (size_t n : {1, 15, 16, 17, 31, 32, 33, 450}) {
    // '~' is 0x7E, the highest byte allowed, and the bad bytes include its neighbour 0x7F and 0x1F
    // just under the lower bound.
    const std::string good(n, '~');
    EXPECT_TRUE(gw::IsValidMetadataValue("k", good)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (unsigned char c : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) {
        std::string v = good;
        v[at] = static_cast<char>(c);
        ASSERT_FALSE(gw::IsValidMetadataValue("k", v)) << n << " " << at << " " << int(c);
      }
    }
  }
  EXPECT_TRUE(gw::IsValidMetadataValue("k", " !09AZaz~"));
}

TEST(Metadata, AnnotatorKeysReplaceHeaderKeys) {
  gw::HttpRequest req;
  req.headers = {{"Grpc-Metadata-Tenant", "forged"}};
  gw::MetadataAnnotator tenant = [](const gw::HttpRequest&, const gw::CallAnnotation&) {
    return gw::Metadata{{"tenant", "real"}};
  };
  gw::CallAnnotationResult out;
  ASSERT_TRUE(gw::AnnotateCall(req, {"/s/M", "/v1/x"}, {tenant, gw::PathPatternAnnotator()}, &out).ok());
  // The forged header value must be gone, not merely followed by the real one.
  EXPECT_EQ(out.metadata, (gw::Metadata{{"tenant", "real"}, {"pattern", "/v1/x"}}));
}

TEST(Metadata, GrpcTimeout) {
  using namespace std::chrono;
  EXPECT_EQ(gw::ParseGrpcTimeout("10S"), nanoseconds(seconds(10)));
  EXPECT_EQ(gw::ParseGrpcTimeout("5m"), nanoseconds(milliseconds(5)));
  EXPECT_EQ(gw::ParseGrpcTimeout("2H"), nanoseconds(hours(2)));
  EXPECT_EQ(gw::ParseGrpcTimeout("7n"), nanoseconds(7));
  // Covers missing digits, a missing or unknown unit, a sign, a fraction and texts over nine
  // characters.
  for (const char* bad : {"", "S", "10", "10x", "-1S", "123456789S", "1.5S", "99999999H0"})
    EXPECT_FALSE(gw::ParseGrpcTimeout(bad)) << bad;
}

}  // namespace
