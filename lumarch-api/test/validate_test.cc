// Validation of the alerting and metric messages through the validator
// engine: check order, field texts, reason texts and both modes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alert/v1alpha1/alert.pb.h"
#include "lumarch-api/test/validate_cases.h"
#include "metric/v1alpha1/metric.pb.h"
#include "platform/validate/validate.h"

namespace {

namespace pb = google::protobuf;
namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
namespace val = oskel::validation;
using lumarch_test::Case;
using lumarch_test::Make;
using lumarch_test::Repeat;
using lumarch_test::RunCases;

// Reason text only; each case puts "invalid <Message>.<Field>: " in front. RunCases compares whole
// strings, so one changed character here breaks each case that uses it. The pattern wants a
// lower-case letter or digit at both ends and allows hyphens only between them. The optional group
// is what lets a single character such as "7" pass.
const std::string kNamePattern =
    "value does not match regex pattern \"^[a-z0-9](?:[-a-z0-9]*[a-z0-9])?$\"";
// Either a lone "0", or hours, minutes and seconds in that order, each optional. Since all three
// may be left out, the empty string matches too.
const std::string kDurationPattern =
    "value does not match regex pattern \"^(0|(([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?)$\"";
// The blank before the closing bracket is part of the expected text.
const std::string kSymbols = "value must be in list [> = < >= <= ]";

// Smallest rule that passes: name and expression must be set, and the remaining fields pass at
// their defaults. Cases start from it and spoil one field, so that ValidateAll has a single fault
// to report.
av1::CreateGroupRule GoodRule() {
  av1::CreateGroupRule r;
  r.set_name("cpu-high");
  r.set_expr("up == 0");
  return r;
}

// A name alone makes a group request valid; descriptions, rules, receivers and repeat settings may
// stay unset.
av1::CreateGroupRequest GoodGroup() {
  av1::CreateGroupRequest g;
  g.set_name("g1");
  return g;
}

// An empty name breaks both the length rule and the pattern. Validate stops at the first, while
// ValidateAll lists both, joined by "; " in check order. Where a case leaves out the fourth
// argument, both modes must give the same text, which also proves that nothing else in the message
// fails.
TEST(AlertValidation, GroupAndRuleNames) {
  std::vector<Case> cases;
  const std::string lenG = "invalid CreateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive";
  cases.push_back({"empty name: length first, then pattern", Make<av1::CreateGroupRequest>([](auto&) {}), lenG,
                   lenG + "; invalid CreateGroupRequest.Name: " + kNamePattern});
  // The vector type is spelled out because the list mixes literals with the std::string from
  // Repeat, which a bare braced list could not deduce. Makers capture the loop variable by value,
  // since RunCases calls them after the loop has ended.
  for (std::string ok : std::vector<std::string>{"a", "7", Repeat("a", 64), "a-b-0"})
    cases.push_back({"passes: " + ok, Make<av1::CreateGroupRequest>([ok](auto& g) { g.set_name(ok); }), ""});
  // One past the limit of 64 accepted above. The letters still fit the pattern, so only the length
  // is reported.
  cases.push_back({"65 characters", Make<av1::CreateGroupRequest>([](auto& g) { g.set_name(Repeat("a", 65)); }), lenG});
  // These are all within the length limit, so only the pattern can fail. "a\n" pins down that the
  // end anchor must not match before a trailing newline, as it does in some regex engines.
  for (std::string bad : {"-a", "a-", "Ab", "a_b", "a.b", "a\n"})
    cases.push_back({"pattern: " + bad, Make<av1::CreateGroupRequest>([bad](auto& g) { g.set_name(bad); }),
                     "invalid CreateGroupRequest.Name: " + kNamePattern});
  cases.push_back({"rule name of 65",
                   Make<av1::CreateGroupRule>([](auto& r) {
                     // Assigning the whole message first keeps the expression set; otherwise
                     // ValidateAll would add an Expr error to the expected text.
                     r = GoodRule();
                     r.set_name(Repeat("b", 65));
                   }),
                   "invalid CreateGroupRule.Name: value length must be between 1 and 64 runes, inclusive"});
  RunCases(cases);
}

// The limit counts code points, not bytes: 256 times "é" is 512 bytes in UTF-8 and still passes,
// while 257 plain letters fail. The lower bound is 0, so an unset description is valid.
TEST(AlertValidation, DescriptionsCountCodePoints) {
  RunCases({
      {"256 two-byte characters", Make<av1::UpdateGroupRequest>([](auto& u) { u.set_description(Repeat("é", 256)); }), ""},
      {"257 characters", Make<av1::UpdateGroupRequest>([](auto& u) { u.set_description(Repeat("x", 257)); }),
       "invalid UpdateGroupRequest.Description: value length must be between 0 and 256 runes, inclusive"},
      {"empty passes", Make<av1::UpdateGroupRequest>([](auto&) {}), ""},
  });
}

// Enum fields can hold numbers that have no enumerator, so the validator has to compare them with
// the defined values. The casts are needed to get such numbers past the typed setters. Expected
// texts start the message name with a capital even where the type does not, as in repeatConfig and
// "RepeatConfig".
TEST(AlertValidation, DefinedEnumValues) {
  const std::string r = "value must be one of the defined enum values";
  RunCases({
      {"target type 9", Make<av1::CreateGroupRequest>([](auto& g) {
         g = GoodGroup();
         g.set_target_type(static_cast<av1::TargetType>(9));
       }),
       "invalid CreateGroupRequest.TargetType: " + r},
      {"target type 8", Make<av1::CreateGroupRequest>([](auto& g) {
         g = GoodGroup();
         g.set_target_type(av1::POD);
       }),
       ""},
      {"rule status 3", Make<av1::ListGroupRulesRequest>([](auto& l) { l.set_status(static_cast<av1::RuleStatus>(3)); }),
       "invalid ListGroupRulesRequest.Status: " + r},
      {"severity -1", Make<av1::repeatConfig>([](auto& c) {
         c.set_severity(static_cast<av1::Severity>(-1));
         // Interval 0 would be a second fault and would show up in the ValidateAll text.
         c.set_interval(1);
       }),
       "invalid RepeatConfig.Severity: " + r},
      {"receiver type 5", Make<av1::groupReceiver>([](auto& g) { g.set_type(static_cast<av1::ReceiverType>(5)); }),
       "invalid GroupReceiver.Type: " + r},
      {"rule source 4", Make<av1::CreateGroupRule>([](auto& x) {
         x = GoodRule();
         x.set_source(static_cast<av1::RuleSource>(4));
       }),
       "invalid CreateGroupRule.Source: " + r},
      {"unset enums pass", Make<av1::ListGroupRulesRequest>([](auto&) {}), ""},
  });
}

TEST(AlertValidation, RepeatSettings) {
  // Sets a valid severity so that the interval alone decides the outcome. The makers below capture
  // this helper by reference, which holds because RunCases runs them before the test body ends.
  auto item = [](av1::repeatConfig* c, int interval) {
    c->set_severity(av1::CRITICAL);
    c->set_interval(interval);
  };
  const std::string tooMany = "invalid CreateGroupRequest.NotifyRepeatConfig: value must contain no more than 3 item(s)";
  // Names the item's own type, not the request, because it appears as the cause inside an outer
  // error as well as alone.
  const std::string inner0 = "invalid RepeatConfig.Interval: value must be greater than 0";
  RunCases({
      {"three pass", Make<av1::CreateGroupRequest>([&](auto& g) {
         g = GoodGroup();
         for (int i = 0; i < 3; ++i) item(g.add_notify_repeat_config(), 1);
       }),
       ""},
      {"four fail the count before the items are checked",
       Make<av1::CreateGroupRequest>([&](auto& g) {
         // Four items break the limit of 3, and the last one also has interval 0. Validate stops
         // at the count and never mentions the item. ValidateAll carries on into the items and
         // reports index 3, counted from zero.
         g = GoodGroup();
         for (int i = 0; i < 4; ++i) item(g.add_notify_repeat_config(), i == 3 ? 0 : 1);
       }),
       tooMany,
       tooMany +
           "; invalid CreateGroupRequest.NotifyRepeatConfig[3]: embedded message failed validation | caused by: " +
           inner0},
      {"a group may hold more", Make<av1::Group>([&](auto& g) {
         // The limit of 3 belongs to the create request; the same field in Group has no such
         // bound.
         for (int i = 0; i < 5; ++i) item(g.add_notify_repeat_config(), 1);
       }),
       ""},
      {"interval 0", Make<av1::repeatConfig>([&](auto& c) { item(&c, 0); }), inner0},
      {"interval -5", Make<av1::repeatConfig>([&](auto& c) { item(&c, -5); }), inner0},
      {"interval 1", Make<av1::repeatConfig>([&](auto& c) { item(&c, 1); }), ""},
  });
}

TEST(AlertValidation, ThresholdsAndDurations) {
  std::vector<Case> cases;
  // The empty string, which is the field's default, passes although the list in the reason text
  // does not show it.
  for (std::string s : {">", "=", "<", ">=", "<=", ""})
    cases.push_back({"symbol " + s, Make<av1::CreateGroupRule>([s](auto& r) {
                       r = GoodRule();
                       r.set_threshold_symbol(s);
                     }),
                     ""});
  // Matching is exact: a blank on either side is enough to fail.
  for (std::string s : {"=>", "==", "!=", " >", "> "})
    cases.push_back({"symbol " + s, Make<av1::UpdateRuleRequest>([s](auto& r) {
                       // An update needs a non-empty expression, so without this line ValidateAll
                       // would report Expr as well.
                       r.set_expr("x");
                       r.set_threshold_symbol(s);
                     }),
                     "invalid UpdateRuleRequest.ThresholdSymbol: " + kSymbols});
  const float inf = std::numeric_limits<float>::infinity();
  // The rule rejects only values that compare below 0. Negative zero equals 0, and a comparison
  // with NaN is false, so both pass. A check written as "not at least 0" would turn NaN away and
  // break this case.
  for (float f : {0.0f, -0.0f, inf, std::nanf("")})
    cases.push_back({"number " + std::to_string(f), Make<av1::CreateGroupRule>([f](auto& r) {
                       r = GoodRule();
                       r.set_threshold_num(f);
                     }),
                     ""});
  for (float f : {-0.5f, -inf})
    cases.push_back({"number " + std::to_string(f), Make<av1::CreateGroupRule>([f](auto& r) {
                       r = GoodRule();
                       r.set_threshold_num(f);
                     }),
                     "invalid CreateGroupRule.ThresholdNum: value must be greater than or equal to 0"});
  // Digits have no upper bound per unit, so "90s" need not be written as "1m30s".
  for (std::string d : {"", "0", "0s", "90s", "10h", "5m", "1h30m", "1h30m10s"})
    cases.push_back({"duration " + d, Make<av1::CreateGroupRule>([d](auto& r) {
                       r = GoodRule();
                       r.set_duration(d);
                     }),
                     ""});
  // In turn: wrong order, unknown unit, two zeros without a unit, upper-case unit, fraction, inner
  // blank, trailing newline.
  for (std::string d : {"30m1h", "1d", "00", "5M", "1.5h", "1h 30m", "5m\n"})
    cases.push_back({"duration " + d, Make<av1::CreateGroupRule>([d](auto& r) {
                       r = GoodRule();
                       r.set_duration(d);
                     }),
                     "invalid CreateGroupRule.Duration: " + kDurationPattern});
  // The duration pattern and the name rule apply when a rule is created, not when it is updated;
  // the expression is required in both.
  cases.push_back({"update takes any duration and an empty name", Make<av1::UpdateRuleRequest>([](auto& r) {
                     r.set_expr("x");
                     r.set_duration("whenever");
                   }),
                   ""});
  cases.push_back({"empty expression", Make<av1::CreateGroupRule>([](auto& r) {
                     r = GoodRule();
                     r.clear_expr();
                   }),
                   "invalid CreateGroupRule.Expr: value length must be at least 1 runes"});
  cases.push_back({"empty expression on update", Make<av1::UpdateRuleRequest>([](auto&) {}),
                   "invalid UpdateRuleRequest.Expr: value length must be at least 1 runes"});
  RunCases(cases);
}

TEST(AlertValidation, LabelAndAnnotationCounts) {
  // The keys "k0", "k1" and so on must differ, because writing to an existing key would replace
  // its value and leave the map smaller than n.
  auto fill = [](pb::Map<std::string, std::string>* m, int n) {
    for (int i = 0; i < n; ++i) (*m)["k" + std::to_string(i)] = "v";
  };
  RunCases({
      {"100 pairs", Make<av1::CreateGroupRule>([&](auto& r) {
         // The limit is inclusive and applies to each map separately, so 200 pairs in total are
         // fine.
         r = GoodRule();
         fill(r.mutable_labels(), 100);
         fill(r.mutable_annotations(), 100);
       }),
       ""},
      {"101 labels and 101 annotations", Make<av1::CreateGroupRule>([&](auto& r) {
         // Both maps are one over. Labels are checked first, so Validate names only them, and
         // ValidateAll adds the annotations.
         r = GoodRule();
         fill(r.mutable_labels(), 101);
         fill(r.mutable_annotations(), 101);
       }),
       "invalid CreateGroupRule.Labels: value must contain no more than 100 pair(s)",
       "invalid CreateGroupRule.Labels: value must contain no more than 100 pair(s); "
       "invalid CreateGroupRule.Annotations: value must contain no more than 100 pair(s)"},
      {"rules maps are not checked", Make<av1::Rule>([&](auto& r) { fill(r.mutable_labels(), 150); }), ""},
  });
}

TEST(AlertValidation, EmbeddedRules) {
  // In ValidateAll the rule's own errors become the cause of one outer error and are joined by ";
  // " as well. The text after that separator may therefore be a further inner error, without the
  // outer prefix. An absent rule passes without its fields being looked at, though an empty one
  // would fail.
  const std::string ruleName = "invalid CreateGroupRule.Name: value length must be between 1 and 64 runes, inclusive";
  RunCases({
      {"absent rule", Make<av1::AddGroupRuleRequest>([](auto& a) { a.set_id("g"); }), ""},
      {"rule with an empty name", Make<av1::AddGroupRuleRequest>([](auto& a) {
         *a.mutable_rule() = GoodRule();
         a.mutable_rule()->clear_name();
       }),
       "invalid AddGroupRuleRequest.Rule: embedded message failed validation | caused by: " + ruleName,
       "invalid AddGroupRuleRequest.Rule: embedded message failed validation | caused by: " + ruleName +
           "; invalid CreateGroupRule.Name: " + kNamePattern},
      {"second rule invalid, later fields still checked",
       Make<av1::CreateGroupRequest>([](auto& g) {
         g = GoodGroup();
         *g.add_rules() = GoodRule();
         *g.add_rules() = GoodRule();
         // Only the second rule is spoiled, so the path must read Rules[1]. The bad receiver added
         // next shows that ValidateAll goes on to later fields after an embedded failure, while
         // Validate stops at the rule.
         g.mutable_rules(1)->clear_expr();
         g.add_receivers()->set_type(static_cast<av1::ReceiverType>(9));
       }),
       "invalid CreateGroupRequest.Rules[1]: embedded message failed validation | caused by: invalid "
       "CreateGroupRule.Expr: value length must be at least 1 runes",
       "invalid CreateGroupRequest.Rules[1]: embedded message failed validation | caused by: invalid "
       "CreateGroupRule.Expr: value length must be at least 1 runes; invalid CreateGroupRequest.Receivers[0]: "
       "embedded message failed validation | caused by: invalid GroupReceiver.Type: value must be one of the defined "
       "enum values"},
  });
}

// "Greater than -1" on whole numbers lets 0 through, so a default count request fails on End
// alone, whose value must exceed 0.
TEST(AlertValidation, CountsAndLists) {
  const std::string r = "value must be one of the defined enum values";
  RunCases({
      {"count request with zero values", Make<av1::CountAlertRequest>([](auto&) {}),
       "invalid CountAlertRequest.End: value must be greater than 0"},
      {"count request with end 1", Make<av1::CountAlertRequest>([](auto& c) { c.set_end(1); }), ""},
      {"count request with five faults", Make<av1::CountAlertRequest>([](auto& c) {
         // Breaks every checked field at once to fix the reporting order: TargetType, Severity,
         // Start, End, Step. The order belongs to the message type; ListAlertsRequest reports
         // Severity before TargetType.
         c.set_target_type(static_cast<av1::TargetType>(9));
         c.set_severity(static_cast<av1::Severity>(4));
         c.set_start(-1);
         c.set_end(0);
         c.set_step(-1);
       }),
       "invalid CountAlertRequest.TargetType: " + r,
       "invalid CountAlertRequest.TargetType: " + r + "; invalid CountAlertRequest.Severity: " + r +
           "; invalid CountAlertRequest.Start: value must be greater than -1; invalid CountAlertRequest.End: value "
           "must be greater than 0; invalid CountAlertRequest.Step: value must be greater than -1"},
      {"list request: severity before target type", Make<av1::ListAlertsRequest>([](auto& l) {
         l.set_severity(static_cast<av1::Severity>(4));
         l.set_target_type(static_cast<av1::TargetType>(9));
         // Negative paging values are accepted: neither one appears in the expected ValidateAll
         // text.
         l.set_page(-1);
         l.set_page_size(-1);
       }),
       "invalid ListAlertsRequest.Severity: " + r,
       "invalid ListAlertsRequest.Severity: " + r + "; invalid ListAlertsRequest.TargetType: " + r},
      {"collector's list request", Make<av1::ListAlertsRequest>([](auto& l) {
         l.set_page_size(5);
         l.add_sorts("severity,asc");
       }),
       ""},
      {"retention -1", Make<av1::AlertHistoryRetentionPeriod>([](auto& p) { p.set_retention_time(-1); }),
       "invalid AlertHistoryRetentionPeriod.RetentionTime: value must be greater than -1"},
      {"retention 0", Make<av1::AlertHistoryRetentionPeriod>([](auto&) {}), ""},
      {"answers always pass", Make<av1::ListAlertsResponse>([](auto& l) { l.add_items()->set_id(-4); }), ""},
      {"counts always pass", Make<av1::CountAlertResponse>([](auto& c) {
         (*c.add_data()->add_items()->mutable_sum())["critical"] = -1;
       }),
       ""},
  });
}

// Looks at the error objects behind the texts. The casts yield borrowed pointers, so the owning
// results must outlive them. ASSERT is used where a later line dereferences or indexes the value,
// because it leaves the test at once; EXPECT would run on into a null pointer.
TEST(AlertValidation, ErrorRecords) {
  av1::AlertHistoryRetentionPeriod p;
  p.set_retention_time(-1);
  auto all = val::ValidateAll(p);
  // ValidateAll wraps its findings in a MultiError even when there is only one, whereas Validate
  // returns the ValidationError itself.
  auto* multi = dynamic_cast<const val::MultiError*>(all.get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->ErrorName(), "AlertHistoryRetentionPeriodMultiError");
  ASSERT_EQ(multi->AllErrors().size(), 1u);
  auto* one = dynamic_cast<const val::ValidationError*>(multi->AllErrors()[0].get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->ErrorName(), "AlertHistoryRetentionPeriodValidationError");
  EXPECT_EQ(one->Field(), "RetentionTime");
  EXPECT_EQ(one->Reason(), "value must be greater than -1");
  // A broken field rule has no cause; one is set when an embedded message fails, as in the last
  // part of this test.
  EXPECT_EQ(one->Cause(), nullptr);
  EXPECT_FALSE(one->Key());

  // A null message counts as valid in both modes. The cast gives the bare nullptr a message
  // pointer type.
  EXPECT_EQ(val::Validate(static_cast<const pb::Message*>(nullptr)), nullptr);
  EXPECT_EQ(val::ValidateAll(static_cast<const pb::Message*>(nullptr)), nullptr);

  av1::AddGroupRuleRequest a;
  // Calling mutable_rule makes the rule present, so it is validated. The expression is set and the
  // name is left empty, which makes Name the inner fault.
  a.mutable_rule()->set_expr("x");
  auto first = val::Validate(a);
  auto* outer = dynamic_cast<const val::ValidationError*>(first.get());
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(outer->Cause(), nullptr);
  auto* inner = dynamic_cast<const val::ValidationError*>(outer->Cause().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ErrorName(), "CreateGroupRuleValidationError");
  EXPECT_EQ(inner->Field(), "Name");
}

// Only the query's length is checked, without trimming, so a single blank passes.
TEST(MetricValidation, Queries) {
  RunCases({
      {"empty query", Make<mv1::PrometheusQueryRequest>([](auto&) {}),
       "invalid PrometheusQueryRequest.Query: value length must be at least 1 runes"},
      {"blank query", Make<mv1::PrometheusQueryRequest>([](auto& q) { q.set_query(" "); }), ""},
      {"one multi-byte character", Make<mv1::PrometheusQueryRequest>([](auto& q) { q.set_query("é"); }), ""},
      {"empty cluster name", Make<mv1::PrometheusQueryRequest>([](auto& q) {
         q.set_query("up");
         q.set_cluster_name("");
       }),
       ""},
      {"range query with odd bounds", Make<mv1::PrometheusQueryRangeRequest>([](auto& q) {
         // Start after end and a NaN step both pass; the validator does not relate the bounds to
         // each other.
         q.set_query("up");
         q.set_start(10);
         q.set_end(1);
         q.set_step(std::nan(""));
       }),
       ""},
      {"empty range query", Make<mv1::PrometheusQueryRangeRequest>([](auto&) {}),
       "invalid PrometheusQueryRangeRequest.Query: value length must be at least 1 runes"},
  });
}

TEST(MetricValidation, Batches) {
  RunCases({
      {"empty list", Make<mv1::BatchQueryRequest>([](auto&) {}),
       "invalid BatchQueryRequest.QueryList: value must contain at least 1 item(s)"},
      {"empty, full, empty", Make<mv1::BatchQueryRangeRequest>([](auto& b) {
         // The list has enough items, so the per-item rule decides. Validate stops at index 0;
         // ValidateAll skips the good entry at 1 and also reports 2.
         b.add_query_list("");
         b.add_query_list("up");
         b.add_query_list("");
       }),
       "invalid BatchQueryRangeRequest.QueryList[0]: value length must be at least 1 runes",
       "invalid BatchQueryRangeRequest.QueryList[0]: value length must be at least 1 runes; "
       "invalid BatchQueryRangeRequest.QueryList[2]: value length must be at least 1 runes"},
      {"eight queries, absent param and labels", Make<mv1::BatchQueryRequest>([](auto& b) {
         for (int i = 0; i < 8; ++i) b.add_query_list("q");
       }),
       ""},
      {"present param and labels", Make<mv1::BatchQueryRangeRequest>([](auto& b) {
         // Being present does not make these parts fail: the negative step is accepted, just as
         // leaving both out is in the case before.
         b.mutable_param()->set_step(-1);
         b.mutable_match_label()->set_cluster("c");
         b.add_query_list("q");
       }),
       ""},
  });
}

TEST(MetricValidation, AnswersAlwaysPass) {
  RunCases({
      {"result with odd status", Make<mv1::BatchQueryResult>([](auto& r) { r.set_status(static_cast<mv1::requestStatus>(7)); }),
       ""},
      {"sample without values", Make<mv1::Sample>([](auto& s) { (*s.mutable_metric())["a"] = "b"; }), ""},
      {"stream with no points", Make<mv1::SampleStream>([](auto&) {}), ""},
      {"nested answers", Make<mv1::BatchQueryRangeResponse>([](auto& r) {
         // Builds one element at each level, down to a value text of "NaN", to show that nothing
         // in a nested answer is rejected.
         r.add_data()->mutable_data()->add_matrix()->add_values()->set_value("NaN");
       }),
       ""},
  });
}

}  // namespace
