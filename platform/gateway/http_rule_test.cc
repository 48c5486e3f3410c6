#include "platform/gateway/http_rule.h"

#include <gtest/gtest.h>

#include "gatewaytest/service.pb.h"

namespace gw = oskel::gateway;

namespace {

TEST(RoutesFromService, BindingsPatternsAndFilters) {
  (void)oskel::gatewaytest::Empty::descriptor();
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "oskel.gatewaytest.Things");
  ASSERT_NE(service, nullptr);
  auto routes = gw::RoutesFromService(*service,
                                      gw::HttpRuleOptions{.filter_json_names = true});
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(routes[0].http_method, "GET");
  EXPECT_EQ(routes[0].grpc_method, "/oskel.gatewaytest.Things/List");
  EXPECT_EQ(routes[0].request_type, "oskel.gatewaytest.BindRequest");
  ASSERT_TRUE(routes[0].query_filter);
  EXPECT_EQ(*routes[0].query_filter, gw::QueryFilter::FromPaths({"cluster"}));
  // Every field of Inner is a path variable: no filter.
  EXPECT_FALSE(routes[1].query_filter);
  EXPECT_EQ(routes[1].pattern.vars(), (std::vector<std::string>{"name", "count"}));
  // Body "*": no filter; a named body with a free field: body, then path, with JSON names.
  EXPECT_EQ(routes[2].body_field, "*");
  EXPECT_FALSE(routes[2].query_filter);
  EXPECT_EQ(routes[3].http_method, "PUT");
  EXPECT_EQ(routes[3].pattern.verb(), "pause");
  ASSERT_TRUE(routes[3].query_filter);
  EXPECT_EQ(*routes[3].query_filter, gw::QueryFilter::FromPaths({"inner", "page_size", "pageSize"}));
  // A request without fields has no filter.
  EXPECT_EQ(routes[4].path_template, "/v1/version");
  EXPECT_FALSE(routes[4].query_filter);
  // A dotted path variable gets the JSON name of each segment.
  EXPECT_EQ(gw::MethodName(routes[5]), "Rename");
  ASSERT_TRUE(routes[5].query_filter);
  EXPECT_EQ(*routes[5].query_filter,
            gw::QueryFilter::FromPaths(
                {"page_token", "pageToken", "inner_thing.count", "innerThing.count"}));
}

TEST(RoutesFromService, SchemaNamesAloneByDefault) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "oskel.gatewaytest.Things");
  ASSERT_NE(service, nullptr);
  auto routes = gw::RoutesFromService(*service);
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(*routes[3].query_filter, gw::QueryFilter::FromPaths({"inner", "page_size"}));
  EXPECT_EQ(*routes[5].query_filter,
            gw::QueryFilter::FromPaths({"page_token", "inner_thing.count"}));
}

}  // namespace
