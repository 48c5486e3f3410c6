/*
 * Pins the exact JSON text and error wording of the plain JSON converters, using small generated
 * messages. Output is compared as whole strings, so field order, map order, escaping and omitted
 * zeros are all checked together; decoding is checked through the fields it fills.
 */
#include "platform/proto/plain_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/proto/testdata/plain_json_test.pb.h"

namespace {

namespace t = oskel::proto::test;
using oskel::proto::FromPlainJson;
using oskel::proto::FromPlainJsonList;
using oskel::proto::ToPlainJson;
using oskel::proto::ToPlainJsonList;

// Fails the running test with the converter's message but still returns, so a comparison after it
// also reports a mismatch.
std::string Json(const google::protobuf::Message& m) {
  std::string out, err;
  EXPECT_TRUE(ToPlainJson(m, &out, &err)) << err;
  return out;
}

TEST(PlainJson, WritesSchemaNamesAndLeavesZeroesOut) {
  t::Count rc;
  rc.set_total(3);
  EXPECT_EQ(Json(rc), R"({"total":3})");

  t::Entry only_name;
  only_name.set_name("c1");
  EXPECT_EQ(Json(only_name), R"({"name":"c1"})");

  t::Row s;
  s.set_group("c");
  EXPECT_EQ(Json(s), R"({"group":"c"})");
  // Merely asking for the mutable submessage marks it present, which is enough to have it written
  // as {}.
  s.mutable_count();
  EXPECT_EQ(Json(s), R"({"group":"c","count":{}})");

  t::Entry c;
  c.set_level(t::TOP);
  // 5 is added before 1 and stays first: lists keep their order, only map keys are sorted.
  c.add_marks(t::HIGH);
  c.add_marks(t::LOW);
  EXPECT_EQ(Json(c), R"({"level":7,"marks":[5,1]})");

  t::Tally a;
  (*a.mutable_counts())["warning"] = 2;
  (*a.mutable_counts())["critical"] = 1;
  a.add_lines("<b>&");
  EXPECT_EQ(Json(a), R"({"counts":{"critical":1,"warning":2},"lines":["\u003cb\u003e\u0026"]})");

  t::Point p;
  p.set_timestamp(1700000000000);
  p.set_value("0.25");
  EXPECT_EQ(Json(p), R"({"timestamp":1700000000000,"value":"0.25"})");

  std::string out, err;
  EXPECT_TRUE(ToPlainJsonList({}, &out, &err));
  EXPECT_EQ(out, "null");
  // The list holds pointers to two different message types; each element is written from its own
  // descriptor.
  EXPECT_TRUE(ToPlainJsonList({&rc, &only_name}, &out, &err));
  EXPECT_EQ(out, R"([{"total":3},{"name":"c1"}])");
}

TEST(PlainJson, FloatsAndUnencodableValues) {
  struct Case {
    double v;
    bool is32;
    const char* text;
  };
  // 100 must stay in fixed form, 0.7 must be shortened as a float, 1e21 sits exactly on the
  // exponent limit, and 1e-7 loses the zero that to_chars puts in its exponent.
  const Case cases[] = {{0.5, true, "0.5"}, {100, true, "100"}, {0.7, true, "0.7"}, {1e21, false, "1e+21"},
                        {1e-7, false, "1e-7"}, {123456789.0, false, "123456789"}};
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(oskel::proto::FormatJsonFloat(c.v, c.is32, &s));
    EXPECT_EQ(s, c.text);
  }
  t::Gauge u;
  u.set_value(std::nanf(""));
  std::string out, err;
  EXPECT_FALSE(ToPlainJson(u, &out, &err));
  EXPECT_EQ(err, "json: unsupported value: NaN");
}

TEST(PlainJson, ReadsLeniently) {
  t::Summary r;
  std::string err;
  // Covers a key that differs in case, an unknown key with an array value, and a null, each of
  // which must not stop the known fields from being read.
  ASSERT_TRUE(FromPlainJson(R"({"Item_Count":{"total":2,"healthy":1},"unknown":[1],"threshold":null,"group_count":4})",
                            &r, &err))
      << err;
  EXPECT_EQ(r.item_count().total(), 2);
  EXPECT_EQ(r.group_count(), 4);

  t::Count empty;
  ASSERT_TRUE(FromPlainJson("{}", &empty, &err));
  EXPECT_EQ(empty.total(), 0);
  ASSERT_TRUE(FromPlainJson("null", &empty, &err));

  std::vector<t::Entry> list;
  ASSERT_TRUE(FromPlainJsonList(R"([{"name":"a","steps":[1,3]},{"name":"b"}])", &list, &err)) << err;
  ASSERT_EQ(list.size(), 2u);
  // The second step is the number 3, so this also shows that enums are read by number.
  EXPECT_EQ(list[0].steps(1), t::MIDDLE);
  // The list still holds two elements here, so this shows that null empties it.
  ASSERT_TRUE(FromPlainJsonList("null", &list, &err));
  EXPECT_TRUE(list.empty());
}

TEST(PlainJson, RefusesValuesOfTheWrongKind) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In turn: digits in a string are not converted, a fraction is not truncated, 4294967296 does
  // not wrap to 0, and a wrong top-level kind names only the message, as no field is involved.
  const Case cases[] = {
      {R"({"total":"3"})", "json: cannot unmarshal string into field Count.total of type int32"},
      {R"({"total":1.5})", "json: cannot unmarshal number into field Count.total of type int32"},
      {R"({"total":4294967296})", "json: cannot unmarshal number into field Count.total of type int32"},
      {R"([1])", "json: cannot unmarshal array into value of type Count"},
  };
  for (const auto& c : cases) {
    t::Count rc;
    std::string err;
    EXPECT_FALSE(FromPlainJson(c.text, &rc, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  t::Count rc;
  std::string err;
  EXPECT_FALSE(FromPlainJson("not json", &rc, &err));
  // Only the presence of a message is checked, since its wording comes from the JSON library.
  EXPECT_FALSE(err.empty());
}

}  // namespace
