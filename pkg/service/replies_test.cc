/*
 * Checks how stored product numbers fold into reply items and which accept-language metadata
 * counts as English. Both tests call the functions directly with literal inputs, so no row or JSON
 * is involved. Item positions are asserted too, since FoldProducts keeps stored order and puts the
 * data-service item last.
 */
#include "pkg/service/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskel::service {
namespace {

std::vector<std::string> Titles(const v1::ListProductsResponse& r) {
  std::vector<std::string> out;
  for (const auto& p : r.items()) out.push_back(p.title());
  return out;
}

TEST(FoldProducts, StoredNumbersBecomeProducts) {
  // 7 and 8 are not adjacent, yet they share one item placed after product 2.
  auto r = FoldProducts({1, 7, 2, 8}, true);
  ASSERT_EQ(r.items_size(), 3);
  EXPECT_EQ(r.items(0).id(), v1::PRAVIX);
  EXPECT_EQ(r.items(1).id(), v1::TREVIK);
  EXPECT_EQ(r.items(1).features_size(), 3);
  EXPECT_EQ(r.items(2).id(), v1::ZORBEK);
  EXPECT_EQ(r.items(2).title(), "Data Service");
  ASSERT_EQ(r.items(2).features_size(), 2);
  EXPECT_EQ(r.items(2).features(0), v1::RABBITMQ);
  EXPECT_EQ(r.items(2).features(1), v1::ELASTICSEARCH);
  for (const auto& p : r.items()) EXPECT_TRUE(p.status());

  auto lone = FoldProducts({13}, true);
  ASSERT_EQ(lone.items_size(), 1);
  EXPECT_EQ(lone.items(0).id(), v1::SOLVANTA);
  EXPECT_EQ(lone.items(0).title(), "Multi-Cloud container Orchestration");
  ASSERT_EQ(lone.items(0).features_size(), 1);
  EXPECT_EQ(lone.items(0).features(0), v1::KARMADA);

  // 18 is in neither table, so it adds no item and the others keep their order.
  EXPECT_EQ(Titles(FoldProducts({14, 18, 6}, false)), (std::vector<std::string>{"镜像仓库", "可观测性"}));
  EXPECT_EQ(FoldProducts({2, 2}, true).items_size(), 2);
}

TEST(GetRequestLanguage, OnlyEnUsAloneIsEnglish) {
  struct Case {
    std::vector<std::string> values;
    bool english;
  };
  // In the last case the first value decides, so en-US in second place does not count.
  const Case cases[] = {{{"en-US"}, true}, {{"en-US,en;q=0.9"}, false}, {{"zh-CN"}, false}, {{}, false},
                        {{"fr", "en-US"}, false}};
  for (const auto& c : cases) {
    rpc::CallContext ctx;
    for (const auto& v : c.values) ctx.AddMetadata("grpcgateway-accept-language", v);
    EXPECT_EQ(getRequestLanguage(ctx), c.english) << (c.values.empty() ? "" : c.values[0]);
  }
}

}  // namespace
}  // namespace oskel::service
