#include "platform/proto/plain_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/oskel/v1alpha1/types.h"

namespace {

namespace v1 = oskel::io::api::oskel::v1alpha1;
using oskel::proto::FromPlainJson;
using oskel::proto::FromPlainJsonList;
using oskel::proto::ToPlainJson;
using oskel::proto::ToPlainJsonList;

std::string Json(const google::protobuf::Message& m) {
  std::string out, err;
  EXPECT_TRUE(ToPlainJson(m, &out, &err)) << err;
  return out;
}

TEST(PlainJson, WritesSchemaNamesAndLeavesZeroesOut) {
  v1::ResourceCount rc;
  rc.set_total(3);
  EXPECT_EQ(Json(rc), R"({"total":3})");

  v1::ClusterInfo only_name;
  only_name.set_name("c1");
  EXPECT_EQ(Json(only_name), R"({"name":"c1"})");

  v1::SummaryInstance s;
  s.set_cluster("c");
  EXPECT_EQ(Json(s), R"({"cluster":"c"})");
  s.mutable_pod_count();
  EXPECT_EQ(Json(s), R"({"cluster":"c","pod_count":{}})");

  v1::ClusterInfo c;
  c.set_provider(v1::AWS_EKS);
  c.add_node_os(v1::Ubuntu);
  c.add_node_os(v1::Kylin);
  EXPECT_EQ(Json(c), R"({"provider":7,"node_os":[5,1]})");

  v1::GetAlertSummaryResponse a;
  (*a.mutable_alert_count())["warning"] = 2;
  (*a.mutable_alert_count())["critical"] = 1;
  a.add_alert_messages("<b>&");
  EXPECT_EQ(Json(a), R"({"alert_count":{"critical":1,"warning":2},"alert_messages":["\u003cb\u003e\u0026"]})");

  v1::SamplePair p;
  p.set_timestamp(1700000000000);
  p.set_value("0.25");
  EXPECT_EQ(Json(p), R"({"timestamp":1700000000000,"value":"0.25"})");

  std::string out, err;
  EXPECT_TRUE(ToPlainJsonList({}, &out, &err));
  EXPECT_EQ(out, "null");
  EXPECT_TRUE(ToPlainJsonList({&rc, &only_name}, &out, &err));
  EXPECT_EQ(out, R"([{"total":3},{"name":"c1"}])");
}

TEST(PlainJson, FloatsAndUnencodableValues) {
  struct Case {
    double v;
    bool is32;
    const char* text;
  };
  const Case cases[] = {{0.5, true, "0.5"}, {100, true, "100"}, {0.7, true, "0.7"}, {1e21, false, "1e+21"},
                        {1e-7, false, "1e-7"}, {123456789.0, false, "123456789"}};
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(oskel::proto::FormatJsonFloat(c.v, c.is32, &s));
    EXPECT_EQ(s, c.text);
  }
  v1::ResourceUsage u;
  u.set_usage(std::nanf(""));
  std::string out, err;
  EXPECT_FALSE(ToPlainJson(u, &out, &err));
  EXPECT_EQ(err, "json: unsupported value: NaN");
}

TEST(PlainJson, ReadsLeniently) {
  v1::GetResourceSummaryResponse r;
  std::string err;
  ASSERT_TRUE(FromPlainJson(R"({"Cluster_Count":{"total":2,"healthy":1},"unknown":[1],"threshold":null,"namespace_count":4})",
                            &r, &err))
      << err;
  EXPECT_EQ(r.cluster_count().total(), 2);
  EXPECT_EQ(r.namespace_count(), 4);

  v1::ResourceCount empty;
  ASSERT_TRUE(FromPlainJson("{}", &empty, &err));
  EXPECT_EQ(empty.total(), 0);
  ASSERT_TRUE(FromPlainJson("null", &empty, &err));

  std::vector<v1::ClusterInfo> list;
  ASSERT_TRUE(FromPlainJsonList(R"([{"name":"a","node_arch":[1,3]},{"name":"b"}])", &list, &err)) << err;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node_arch(1), v1::Kunpeng);
  ASSERT_TRUE(FromPlainJsonList("null", &list, &err));
  EXPECT_TRUE(list.empty());
}

TEST(PlainJson, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"total":"3"})", "json: cannot unmarshal string into field ResourceCount.total of type int32"},
      {R"({"total":1.5})", "json: cannot unmarshal number into field ResourceCount.total of type int32"},
      {R"({"total":4294967296})", "json: cannot unmarshal number into field ResourceCount.total of type int32"},
      {R"([1])", "json: cannot unmarshal array into value of type ResourceCount"},
  };
  for (const auto& c : cases) {
    v1::ResourceCount rc;
    std::string err;
    EXPECT_FALSE(FromPlainJson(c.text, &rc, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  v1::ResourceCount rc;
  std::string err;
  EXPECT_FALSE(FromPlainJson("not json", &rc, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
