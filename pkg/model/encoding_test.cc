/*
 * Checks the exact text the encoders write and what the decoders make of it, then the product
 * number lookup of the model code. Most encoder cases compare whole strings, so member order,
 * left-out members and number format all count. Structs are also sent through both directions and
 * compared with the original. Error cases only ask for a non-empty text, which leaves the wording
 * free to change.
 */
#include "pkg/model/encoding.h"

#include <gtest/gtest.h>

#include "pkg/model/model.h"

namespace oskel::model {
namespace {

TEST(Encoding, ResourceCounts) {
  EXPECT_EQ(EncodeResourceCount({}), "{}");
  EXPECT_EQ(EncodeResourceCount({3, 0}), R"({"total":3})");
  EXPECT_EQ(EncodeResourceCount({0, 2}), R"({"healthy":2})");
  // The smallest int32 is built by subtraction because the literal 2147483648 does not fit an int.
  EXPECT_EQ(EncodeResourceCount({-2147483647 - 1, -2147483647 - 1}),
            R"({"total":-2147483648,"healthy":-2147483648})");
  // The longest text for non-negative counts: ten digits twice plus 21 characters of names and
  // punctuation make 41.
  EXPECT_EQ(EncodeResourceCount({2147483647, 2147483647}).size(), 41u);
  // Starts non-zero to show that reading {} resets both counts.
  ResourceCount c{9, 9};
  EXPECT_EQ(DecodeResourceCount("{}", c), "");
  EXPECT_EQ(c, ResourceCount{});
  // Members in reverse order with an unknown one between them.
  EXPECT_EQ(DecodeResourceCount(R"({"healthy":1,"extra":"x","total":2})", c), "");
  EXPECT_EQ(c, (ResourceCount{2, 1}));
  EXPECT_NE(DecodeResourceCount(R"({"total":2147483648})", c), "");
  EXPECT_NE(DecodeResourceCount("{", c), "");
}

TEST(Encoding, ListsWriteNullWhenEmpty) {
  EXPECT_EQ(EncodeClusterList({}), "null");
  EXPECT_EQ(EncodeSummaryInstances({}), "null");
  EXPECT_EQ(EncodeProducts({}), "null");
  EXPECT_EQ(EncodeAlertMessages({}), "[]");
  // The two clusters complement each other: each field is set in one and zero or empty in the
  // other, so both outcomes are seen for every member.
  std::vector<ClusterInfo> clusters{{"c1", 0, {1, 2}, {}, {3}, {}}, {"", 2, {}, {1}, {}, {4}}};
  const std::string text = EncodeClusterList(clusters);
  EXPECT_EQ(text, R"([{"name":"c1","node_arch":[1,2],"cluster_features":[3]},{"provider":2,"node_container_runtime":[1],"node_os":[4]}])");
  std::vector<ClusterInfo> back;
  EXPECT_EQ(DecodeClusterList(text, back), "");
  EXPECT_EQ(back, clusters);
  // `back` still holds two clusters here, so null has to clear it.
  EXPECT_EQ(DecodeClusterList("null", back), "");
  EXPECT_TRUE(back.empty());
}

TEST(Encoding, PodViews) {
  // Covers a full count, a count with a zero member, and no count at all, which must stay absent
  // after reading.
  std::vector<SummaryInstance> pods{{"c", "n", "p", ResourceCount{1, 1}}, {"c", "n", "q", ResourceCount{1, 0}},
                                    {"c", "", "", std::nullopt}};
  const std::string text = EncodeSummaryInstances(pods);
  EXPECT_EQ(text,
            R"([{"cluster":"c","namespace":"n","pod":"p","pod_count":{"total":1,"healthy":1}},)"
            R"({"cluster":"c","namespace":"n","pod":"q","pod_count":{"total":1}},{"cluster":"c"}])");
  std::vector<SummaryInstance> back;
  EXPECT_EQ(DecodeSummaryInstances(text, back), "");
  EXPECT_EQ(back, pods);
}

TEST(Encoding, AlertsAndProducts) {
  // Given out of order to show the sorting. The zero stays, and 5000000000 is written although the
  // reader below refuses it.
  EXPECT_EQ(EncodeAlertCount({{"warning", 2}, {"critical", 0}, {"info", 5000000000}}),
            R"({"critical":0,"info":5000000000,"warning":2})");
  std::map<std::string, std::int32_t> counts;
  EXPECT_EQ(DecodeAlertCount(R"({"critical":0,"info":7,"warning":2})", counts), "");
  EXPECT_EQ(counts.at("info"), 7);
  EXPECT_NE(DecodeAlertCount(R"({"critical":0,"info":5000000000,"warning":2})", counts), "");
  // One below the smallest int32, which takes the signed branch of the range check.
  EXPECT_NE(DecodeAlertCount(R"({"critical":-2147483649})", counts), "");

  // Quotes are escaped, while angle brackets and the emoji pass through unchanged.
  EXPECT_EQ(EncodeAlertMessages({"a \"b\" <c> 🚨"}), R"(["a \"b\" <c> 🚨"])");
  std::vector<std::string> lines;
  EXPECT_EQ(DecodeAlertMessages("[]", lines), "");
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(EncodeProducts({{1}, {17}}), R"([{"id":1},{"id":17}])");
  std::vector<ProductID> products;
  EXPECT_EQ(DecodeProducts("null", products), "");
  EXPECT_TRUE(products.empty());
  // An empty object still counts as an entry, with id 0.
  EXPECT_EQ(DecodeProducts(R"([{},{"id":6}])", products), "");
  EXPECT_EQ(products, (std::vector<ProductID>{{0}, {6}}));
}

TEST(Encoding, UsageFloatsInShortestForm) {
  // The values sit on both sides of each switch in notation: 1e-6 is plain and 1e-7 is not, 1e20
  // is plain and 1e21 is not.
  const struct {
    float value;
    const char* text;
  } cases[] = {{0, "0"}, {0.1f, "0.1"}, {16, "16"}, {1e6f, "1000000"}, {0.7f, "0.7"},
               {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"}, {1.5e10f, "15000000000"}, {0.001234f, "0.001234"},
               {1e20f, "100000000000000000000"}, {1e-6f, "0.000001"}, {123.456f, "123.456"},
               {1e21f, "1e+21"}, {-2.5f, "-2.5"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.value), c.text) << c.value;

  UsageInstantResult u{{0.1f, 16}, {0, 0}, {3, 110}, {1.5e10f, 1e-7f}};
  const std::string text = EncodeUsage(u);
  EXPECT_EQ(text,
            R"({"cpu":{"usage":0.1,"total":16},"memory":{"usage":0,"total":0},"pod":{"usage":3,"total":110},)"
            R"("disk":{"usage":15000000000,"total":1e-7}})");
  UsageInstantResult back;
  EXPECT_EQ(DecodeUsage(text, back), "");
  EXPECT_EQ(back, u);
  // 1e39 fits a double but not a 32-bit float; the error has to come up through the nested object.
  EXPECT_NE(DecodeUsage(R"({"cpu":{"usage":1e39}})", back), "");

  UsageRangeResult r{{{1700000000, "0.25"}}, {}};
  EXPECT_EQ(EncodeUsageRange(r), R"({"cpu":[{"timestamp":1700000000,"value":"0.25"}],"memory":null})");
  UsageRangeResult rb;
  EXPECT_EQ(DecodeUsageRange(EncodeUsageRange(r), rb), "");
  // The empty memory series went out as null and must come back as an empty vector.
  EXPECT_EQ(rb, r);
}

TEST(StoredProducts, Numbers) {
  EXPECT_EQ(StoredProductNumber("pravix"), 1);
  EXPECT_EQ(StoredProductNumber("zorbek-rocketmq"), 17);
  // A prefix of several stored ids, yet no id itself.
  EXPECT_EQ(StoredProductNumber("zorbek"), std::nullopt);
  EXPECT_EQ(StoredProductNumber("oskel"), std::nullopt);
  EXPECT_TRUE(IsSilentlySkippedModule("davezorir"));
  EXPECT_FALSE(IsSilentlySkippedModule("pravix"));
}

}  // namespace
}  // namespace oskel::model
