// Validation of receivers, templates and silences, and one case for every
// reason text the observability validators use.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "alert/v1alpha1/alert.pb.h"
#include "alert/v1alpha1/notify.pb.h"
#include "alert/v1alpha1/silence.pb.h"
#include "lumarch-api/test/validate_cases.h"
#include "metric/v1alpha1/metric.pb.h"
#include "platform/validate/validate.h"

namespace {

namespace av1 = lumarch::io::api::alert::v1alpha1;
namespace mv1 = lumarch::io::api::metric::v1alpha1;
namespace val = oskel::validation;
using lumarch_test::Case;
using lumarch_test::Make;
using lumarch_test::Repeat;
using lumarch_test::RunCases;
using lumarch_test::Text;

// The first and last characters must be lower-case letters or digits, and hyphens may stand only
// between them: "a-0" matches, "a-" does not, and neither does an empty name.
const std::string kName = "value does not match regex pattern \"^[a-z0-9](?:[-a-z0-9]*[a-z0-9])?$\"";
// Takes 0, or hours, minutes and seconds in that order, such as "1h30m". Each of the three parts
// is optional, so an empty duration matches as well.
const std::string kDuration = "value does not match regex pattern \"^(0|(([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?)$\"";
// The reason quotes the pattern as a string literal: every backslash of the
// pattern stands twice, and the two percent signs stay as they are.
const std::string kAddress =
    R"re(value does not match regex pattern "http[s]?://([\\w-]+\\.)+[\\w-]+(/[\\w-./?%%&=]*)?")re";
// The same pattern with "^" in front: the address must open the text, while what follows it stays
// free because no "$" closes the pattern.
const std::string kAnchoredAddress =
    R"re(value does not match regex pattern "^http[s]?://([\\w-]+\\.)+[\\w-]+(/[\\w-./?%%&=]*)?")re";
const std::string kEnum = "value must be one of the defined enum values";
const std::string kEmbedded = "embedded message failed validation";
const std::string kMatches = "value must contain between 1 and 100 items, inclusive";

// Appends to what the list already holds instead of replacing it, so a caller that starts from
// GoodSilence gets n + 1 matchers. The type is a defined one, which keeps the added items valid.
void AddMatches(google::protobuf::RepeatedPtrField<av1::match>* list, int n) {
  for (int i = 0; i < n; ++i) {
    auto* m = list->Add();
    m->set_type(av1::EQUAL);
    m->set_key("alertname");
    m->set_value("x");
  }
}

// A request that passes: a one-letter name and one matcher, the least the matcher rule allows.
// Cases start from it and spoil one thing, so the expected text names that thing alone.
av1::CreateSilenceRequest GoodSilence() {
  av1::CreateSilenceRequest s;
  s.set_name("s");
  AddMatches(s.mutable_matches(), 1);
  return s;
}

// One case per rule kind and reason text of the library, each on a message
// that carries that rule.
TEST(LumarchRuleKinds, EveryReasonText) {
  // Each row holds a label, a message and the text of its first failure; a further text, where
  // given, lists all failures in order. Most limits are tried one step outside, such as 65 letters
  // against a maximum of 64.
  RunCases({
      {"length 1..64", Make<av1::CreateGroupRequest>([](auto& g) { g.set_name(Repeat("a", 65)); }),
       "invalid CreateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive"},
      {"length 1..63", Make<av1::GetReceiversRequest>([](auto& g) { g.set_name(Repeat("a", 64)); }),
       "invalid GetReceiversRequest.Name: value length must be between 1 and 63 runes, inclusive"},
      {"length 0..63", Make<av1::Receiver>([](auto& r) { r.set_name(Repeat("a", 64)); }),
       "invalid Receiver.Name: value length must be between 0 and 63 runes, inclusive"},
      {"length 0..256", Make<av1::CreateTemplateRequest>([](auto& t) {
         // A valid name is needed here: an empty one would fail first and hide the description's
         // failure.
         t.set_name("t");
         t.set_description(Repeat("d", 257));
       }),
       "invalid CreateTemplateRequest.Description: value length must be between 0 and 256 runes, inclusive"},
      {"minimum length of a field", Make<av1::UpdateRuleRequest>([](auto&) {}),
       "invalid UpdateRuleRequest.Expr: value length must be at least 1 runes"},
      {"minimum length of a list item", Make<mv1::BatchQueryRequest>([](auto& b) { b.add_query_list(""); }),
       "invalid BatchQueryRequest.QueryList[0]: value length must be at least 1 runes"},
      {"name pattern", Make<av1::CreateSilenceRequest>([](auto& s) {
         // Assigning GoodSilence replaces the whole message, so the name has to be set after it.
         // "Bad" is within the length limits and fails on its capital letter alone.
         s = GoodSilence();
         s.set_name("Bad");
       }),
       "invalid CreateSilenceRequest.Name: " + kName},
      {"duration pattern", Make<av1::CreateGroupRule>([](auto& r) {
         // Name and expression are filled in so that the duration is the failure reported. "1d"
         // fails because the pattern knows only the units h, m and s.
         r.set_name("r");
         r.set_expr("up");
         r.set_duration("1d");
       }),
       "invalid CreateGroupRule.Duration: " + kDuration},
      {"address pattern", Make<av1::WebhookConfig>([](auto& w) { w.set_url("ftp://a.b"); }),
       "invalid WebhookConfig.Url: " + kAddress},
      {"address pattern of WeCom", Make<av1::WecomConfig>([](auto& w) { w.set_webhook("http://wecom"); }),
       "invalid WecomConfig.Webhook: " + kAddress},
      {"anchored address pattern", Make<av1::DingtalkConfig>([](auto& d) { d.set_webhook(" https://a.b"); }),
       "invalid DingtalkConfig.Webhook: " + kAnchoredAddress},
      {"in-set", Make<av1::UpdateRuleRequest>([](auto& r) {
         // The symbols are compared as whole strings, so "=>" is not taken for ">=". An unset
         // symbol passes, as the threshold number case below shows by expecting no complaint about
         // it.
         r.set_expr("up");
         r.set_threshold_symbol("=>");
       }),
       "invalid UpdateRuleRequest.ThresholdSymbol: value must be in list [> = < >= <= ]"},
      {"e-mail item", Make<av1::EmailConfig>([](auto& e) { e.add_to("ops@exa_mple.com"); }),
       "invalid EmailConfig.To[0]: value must be a valid email address | caused by: hostname parts can only contain "
       "alphanumeric characters or hyphens, got \"_\""},
      {"defined enum value", Make<av1::match>([](auto& m) { m.set_type(static_cast<av1::matchType>(4)); }),
       "invalid Match.Type: " + kEnum},
      {"at most 3 items", Make<av1::UpdateGroupRequest>([](auto& u) {
         // Each item gets an interval above 0 because an empty repeatConfig fails by itself; the
         // list's length, 4 against 3, is then the only failure.
         for (int i = 0; i < 4; ++i) u.add_notify_repeat_config()->set_interval(1);
       }),
       "invalid UpdateGroupRequest.NotifyRepeatConfig: value must contain no more than 3 item(s)"},
      {"at most 5 items", Make<av1::timeInterval>([](auto& t) {
         for (int i = 0; i < 6; ++i) t.add_time_ranges();
       }),
       "invalid TimeInterval.TimeRanges: value must contain no more than 5 item(s)"},
      {"1 to 100 items", Make<av1::PreviewSilenceRequest>([](auto&) {}), "invalid PreviewSilenceRequest.Matches: " + kMatches},
      {"at least 1 item", Make<mv1::BatchQueryRangeRequest>([](auto&) {}),
       "invalid BatchQueryRangeRequest.QueryList: value must contain at least 1 item(s)"},
      {"unique items", Make<av1::timeInterval>([](auto& t) {
         // The first 2 is accepted and the second is the duplicate, so the failure carries index
         // 1.
         t.add_weekday_range(2);
         t.add_weekday_range(2);
       }),
       "invalid TimeInterval.WeekdayRange[1]: repeated value must contain unique items"},
      {"item range", Make<av1::timeInterval>([](auto& t) { t.add_weekday_range(-1); }),
       "invalid TimeInterval.WeekdayRange[0]: value must be inside range [0, 7)"},
      {"greater than 0", Make<av1::repeatConfig>([](auto&) {}), "invalid RepeatConfig.Interval: value must be greater than 0"},
      {"greater than -1", Make<av1::CountAlertRequest>([](auto& c) {
         // The bound itself is excluded: -1 fails, and 0 is the smallest step that passes.
         c.set_end(1);
         c.set_step(-1);
       }),
       "invalid CountAlertRequest.Step: value must be greater than -1"},
      {"float at least 0", Make<av1::UpdateRuleRequest>([](auto& r) {
         // Here the bound is included, so an unset threshold of 0 passes and only a negative
         // number fails.
         r.set_expr("up");
         r.set_threshold_num(-0.5f);
       }),
       "invalid UpdateRuleRequest.ThresholdNum: value must be greater than or equal to 0"},
      {"at most 100 pairs", Make<av1::UpdateRuleRequest>([](auto& r) {
         r.set_expr("up");
         // The keys must differ, since a map keeps one entry a key: k0 to k100 make 101 pairs, one
         // over the limit.
         for (int i = 0; i < 101; ++i) (*r.mutable_annotations())["k" + std::to_string(i)] = "v";
       }),
       "invalid UpdateRuleRequest.Annotations: value must contain no more than 100 pair(s)"},
      {"embedded", Make<av1::ReceiverDataResponse>([](auto& d) { d.mutable_data()->set_type(static_cast<av1::ReceiverType>(5)); }),
       "invalid ReceiverDataResponse.Data: embedded message failed validation | caused by: invalid Receiver.Name: " + kName,
       "invalid ReceiverDataResponse.Data: embedded message failed validation | caused by: invalid Receiver.Name: " +
           kName + "; invalid Receiver.Type: " + kEnum},
  });
}

// Pins the order of the failures, which callers see in the joined text. The descriptor's field
// order is checked first, then a receiver with a failure in name, type and set member shows that
// the messages follow it.
TEST(ReceiverValidation, OrderIsDeclarationOrderWithTheOneofLast) {
  // Numbers 10 to 13 stand between `type` (3) and `create_at` (4); the set
  // member is checked after every other field.
  const auto* d = av1::Receiver::descriptor();
  // field(i) walks the fields as the schema declares them, not by number, which is why 10 to 13
  // can come before 4 in the expected list.
  std::vector<int> numbers;
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{2, 3, 10, 11, 12, 13, 4, 5}));

  av1::Receiver r;
  // Sixty-four capitals break two rules at once, the maximum of 63 and the lower-case pattern, so
  // this one field gives two failures.
  r.set_name(Repeat("A", 64));
  r.set_type(static_cast<av1::ReceiverType>(7));
  // The call alone selects the webhook member of the set, and its empty URL then fails the address
  // pattern.
  r.mutable_webhook();
  const std::string len = "invalid Receiver.Name: value length must be between 0 and 63 runes, inclusive";
  // Validate stops at the first failure, so the pattern, type and webhook failures do not show
  // here.
  EXPECT_EQ(Text(val::Validate(r)), len);
  auto all = val::ValidateAll(r);
  // ValidateAll returns its failures in a MultiError. The cast gives null for another error type,
  // and the assertion ends the test before the pointer is used.
  auto* multi = dynamic_cast<const val::MultiError*>(all.get());
  ASSERT_NE(multi, nullptr);
  // Four failures: name length, name pattern, type, webhook.
  ASSERT_EQ(multi->AllErrors().size(), 4u);
  EXPECT_EQ(Text(all), len + "; invalid Receiver.Name: " + kName + "; invalid Receiver.Type: " + kEnum +
                           "; invalid Receiver.Webhook: embedded message failed validation | caused by: invalid "
                           "WebhookConfig.Url: " +
                           kAddress);
  // Index 3 is the last entry, the set member's failure. Its own fields are checked because the
  // joined text does not show the error's type name.
  auto* webhook = dynamic_cast<const val::ValidationError*>(multi->AllErrors()[3].get());
  ASSERT_NE(webhook, nullptr);
  EXPECT_EQ(webhook->Field(), "Webhook");
  EXPECT_EQ(webhook->ErrorName(), "ReceiverValidationError");
  // In this mode the embedded message is validated in full too, so its cause is a list even though
  // the URL is the only thing wrong in it.
  auto* cause = dynamic_cast<const val::MultiError*>(webhook->Cause().get());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->ErrorName(), "WebhookConfigMultiError");
}

TEST(ReceiverValidation, NamesTypesAndMembers) {
  std::vector<Case> cases;
  // The length rule starts at 0 here, so an empty name breaks only the pattern; for templates and
  // silences it starts at 1, and an empty name breaks both rules.
  cases.push_back({"empty name: the pattern alone", Make<av1::Receiver>([](auto&) {}), "invalid Receiver.Name: " + kName});
  // The vector type is spelled out because the list mixes literals with the result of Repeat, from
  // which a bare braced list could not deduce one element type. 63 letters is the longest name
  // that passes.
  for (std::string ok : std::vector<std::string>{"a", "7", "a-0", Repeat("z", 63)})
    cases.push_back({"name " + ok, Make<av1::Receiver>([ok](auto& r) { r.set_name(ok); }), ""});
  // Lower-case letters satisfy the pattern at any length, which leaves the length rule as the only
  // failure.
  cases.push_back({"64 letters: the length alone", Make<av1::Receiver>([](auto& r) { r.set_name(Repeat("z", 64)); }),
                   "invalid Receiver.Name: value length must be between 0 and 63 runes, inclusive"});
  // Covers a capital, a hyphen at either end and characters outside the set. "a\n" has to fail, so
  // "$" must mean the very end of the text and not the place before a final newline.
  for (std::string bad : {"Ab", "-a", "a-", "a_b", "a.b", "a\n"})
    cases.push_back({"name " + bad, Make<av1::Receiver>([bad](auto& r) { r.set_name(bad); }), "invalid Receiver.Name: " + kName});
  // One undefined number above the defined values and one below zero: the rule asks whether the
  // value is defined, so negative numbers are refused as well.
  for (int t : {5, -1})
    cases.push_back({"type " + std::to_string(t), Make<av1::Receiver>([t](auto& r) {
                       r.set_name("r");
                       r.set_type(static_cast<av1::ReceiverType>(t));
                     }),
                     "invalid Receiver.Type: " + kEnum});
  // The type and the chosen settings are validated separately and not compared with each other, so
  // this pairing passes.
  cases.push_back({"e-mail type with webhook settings", Make<av1::Receiver>([](auto& r) {
                     r.set_name("r");
                     r.set_type(av1::email);
                     r.mutable_webhook()->set_url("https://hooks.example.com/x");
                   }),
                   ""});
  // The set has no required member, and the unset type passes too: a name alone makes a valid
  // receiver.
  cases.push_back({"no member", Make<av1::Receiver>([](auto& r) { r.set_name("r"); }), ""});
  // The address starts after "x ", so it would match the unanchored pattern; the failure shows
  // that the DingTalk member uses the anchored one.
  cases.push_back({"dingtalk member checked", Make<av1::Receiver>([](auto& r) {
                     r.set_name("r");
                     r.mutable_dingtalk()->set_webhook("x https://a.b");
                   }),
                   "invalid Receiver.Dingtalk: embedded message failed validation | caused by: invalid "
                   "DingtalkConfig.Webhook: " +
                       kAnchoredAddress});
  cases.push_back({"wecom member checked", Make<av1::Receiver>([](auto& r) {
                     r.set_name("r");
                     r.mutable_wecom();
                   }),
                   "invalid Receiver.Wecom: embedded message failed validation | caused by: invalid WecomConfig.Webhook: " +
                       kAddress});
  // A lookup has a length rule with a minimum of 1 but no pattern, so an empty name is reported by
  // its length, unlike in Receiver.
  cases.push_back({"lookup: name required, no pattern", Make<av1::GetReceiversRequest>([](auto&) {}),
                   "invalid GetReceiversRequest.Name: value length must be between 1 and 63 runes, inclusive"});
  cases.push_back({"lookup: capitals pass", Make<av1::GetReceiversRequest>([](auto& g) { g.set_name("ABC"); }), ""});
  cases.push_back({"lookup: type 5", Make<av1::GetReceiversRequest>([](auto& g) {
                     g.set_name("a");
                     g.set_type(static_cast<av1::ReceiverType>(5));
                   }),
                   "invalid GetReceiversRequest.Type: " + kEnum});
  // Unlike the lookup above, the listing filter has no rule on its type, so an undefined 99
  // passes.
  cases.push_back({"listing takes any type", Make<av1::ListReceiversRequest>([](auto& l) {
                     l.set_type(static_cast<av1::ReceiverType>(99));
                   }),
                   ""});
  cases.push_back({"deleting takes any name", Make<av1::DeleteReceiversRequest>([](auto& d) { d.set_name("A_B"); }), ""});
  // These settings carry no rules of their own, so an empty password and a skipped certificate
  // check both pass validation.
  cases.push_back({"settings with credentials always pass", Make<av1::HTTPConfig>([](auto& h) {
                     h.mutable_basic_auth()->set_password("");
                     h.mutable_tls_config()->set_insecure_skip_verify(true);
                   }),
                   ""});
  // The first item is valid and the second has an empty name, so the index in the text is 1. The
  // negative total adds no failure.
  cases.push_back({"listing fails through its items", Make<av1::ListReceiverResponse>([](auto& l) {
                     l.add_items()->set_name("ok");
                     l.add_items();
                     l.mutable_pagination()->set_total(-1);
                   }),
                   "invalid ListReceiverResponse.Items[1]: embedded message failed validation | caused by: invalid "
                   "Receiver.Name: " +
                       kName});
  RunCases(cases);
}

TEST(ReceiverValidation, Addresses) {
  struct Row {
    std::string url;
    bool webhook;   // webhook and WeCom: unanchored
    bool dingtalk;  // anchored at the start
  };
  const std::vector<Row> rows = {
      {"", false, false},
      {"https://oapi.example.com/robot/send?access_token=x", true, true},
      {"HTTPS://oapi.example.com/robot", false, false},
      {"http://alertmanager-webhook", false, false},
      {"http://alertmanager-webhook:9093/hook", false, false},
      {"http://10.0.0.1:9093/hook", true, true},
      {"see http://a.example/x", true, false},
      {"https://a.example trailing words", true, true},
      {"https://a.example/p%20q?x=1&y=2", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    av1::WebhookConfig w;
    w.set_url(row.url);
    av1::WecomConfig c;
    c.set_webhook(row.url);
    av1::DingtalkConfig d;
    d.set_webhook(row.url);
    EXPECT_EQ(Text(val::Validate(w)), row.webhook ? "" : "invalid WebhookConfig.Url: " + kAddress);
    EXPECT_EQ(Text(val::Validate(c)), row.webhook ? "" : "invalid WecomConfig.Webhook: " + kAddress);
    // ValidateAll is used for this one: with a single failure its text is the same as that of
    // Validate.
    EXPECT_EQ(Text(val::ValidateAll(d)), row.dingtalk ? "" : "invalid DingtalkConfig.Webhook: " + kAnchoredAddress);
  }
}

TEST(ReceiverValidation, EmailLists) {
  const std::string bad = "value must be a valid email address";
  RunCases({
      {"empty list", Make<av1::EmailConfig>([](auto&) {}), ""},
      {"display name, capitals", Make<av1::EmailConfig>([](auto& e) {
         // The item is parsed as a mail address, so a display name with the address in angle
         // brackets is accepted, and capitals are too.
         e.add_to("Ops Team <ops@example.com>");
         e.add_to("DEV@EXAMPLE.COM");
       }),
       ""},
      {"second item with an invalid host", Make<av1::EmailConfig>([](auto& e) {
         e.add_to("ops@example.com");
         // Only the middle item is wrong, so the reported index is 1: it is the position in the
         // list, not a count of failures.
         e.add_to("dev@-example.com");
         e.add_to("qa@example.com");
       }),
       "invalid EmailConfig.To[1]: " + bad + " | caused by: hostname parts cannot begin with hyphens"},
      {"every invalid item, in order", Make<av1::EmailConfig>([](auto& e) {
         // Validate reports item 0 and stops. ValidateAll goes on past the valid item 1 to item 2,
         // whose local part of 65 letters is one over the limit of 64.
         e.add_to("a@b_c.com");
         e.add_to("ok@example.com");
         e.add_to(Repeat("l", 65) + "@example.com");
       }),
       "invalid EmailConfig.To[0]: " + bad +
           " | caused by: hostname parts can only contain alphanumeric characters or hyphens, got \"_\"",
       "invalid EmailConfig.To[0]: " + bad +
           " | caused by: hostname parts can only contain alphanumeric characters or hyphens, got \"_\"; "
           "invalid EmailConfig.To[2]: " +
           bad + " | caused by: email address local phrase cannot exceed 64 characters"},
  });
  // Without "@" the parser's own error is the cause.
  av1::EmailConfig e;
  // Only the presence of a cause is checked, so this test does not depend on the wording of the
  // parser's error.
  e.add_to("nobody");
  auto err = val::Validate(e);
  auto* one = dynamic_cast<const val::ValidationError*>(err.get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Field(), "To[0]");
  EXPECT_EQ(one->Reason(), bad);
  EXPECT_NE(one->Cause(), nullptr);

  // Three levels of causes read the same in both modes.
  av1::ReceiverDataResponse d;
  // The failure sits in the e-mail list, inside the receiver, inside the response; each level
  // wraps the one below as its cause. As each level has one failure, a list of one prints like the
  // single error.
  d.mutable_data()->set_name("mail");
  d.mutable_data()->mutable_email()->add_to("x@y_z.org");
  const std::string text =
      "invalid ReceiverDataResponse.Data: embedded message failed validation | caused by: invalid Receiver.Email: "
      "embedded message failed validation | caused by: invalid EmailConfig.To[0]: value must be a valid email address "
      "| caused by: hostname parts can only contain alphanumeric characters or hyphens, got \"_\"";
  EXPECT_EQ(Text(val::Validate(d)), text);
  EXPECT_EQ(Text(val::ValidateAll(d)), text);
}

// An empty name breaks the minimum of 1 and the pattern, in that order, so the two modes give
// different texts for the first case.
TEST(TemplateValidation, NamesAndDescriptions) {
  const std::string len = "invalid CreateTemplateRequest.Name: value length must be between 1 and 63 runes, inclusive";
  RunCases({
      {"empty name: length, then pattern", Make<av1::CreateTemplateRequest>([](auto&) {}), len,
       len + "; invalid CreateTemplateRequest.Name: " + kName},
      {"256 CJK characters", Make<av1::CreateTemplateRequest>([](auto& t) {
         // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so
         // 768 bytes pass as 256 characters.
         t.set_name("t");
         t.set_description(Repeat("告", 256));
       }),
       ""},
      {"257 characters", Make<av1::CreateTemplateRequest>([](auto& t) {
         t.set_name("t");
         t.set_description(Repeat("告", 257));
       }),
       "invalid CreateTemplateRequest.Description: value length must be between 0 and 256 runes, inclusive"},
      {"bodies are free text", Make<av1::Template>([](auto& t) { t.mutable_body()->set_email("{{ .Alerts }}"); }), ""},
      {"listing always passes", Make<av1::ListTemplatesResponse>([](auto& l) { l.add_items()->set_name("NOT VALID"); }),
       ""},
      {"template names have no rule", Make<av1::TemplateName>([](auto& t) { t.set_name(""); }), ""},
  });
}

TEST(SilenceValidation, NamesDescriptionsAndMatchers) {
  std::vector<Case> cases;
  const std::string len = "invalid CreateSilenceRequest.Name: value length must be between 1 and 63 runes, inclusive";
  for (std::string ok : std::vector<std::string>{"a", "night-1-off", Repeat("q", 63)})
    cases.push_back({"name " + ok, Make<av1::CreateSilenceRequest>([ok](auto& s) {
                       s = GoodSilence();
                       s.set_name(ok);
                     }),
                     ""});
  // These names all lie within the length limits, so the pattern is the only failure. The accented
  // letters show that only ASCII letters count as lower-case here.
  for (std::string bad : {"-a", "a-", "aB", "a.b", "a_b", "a\n", "éééééééééé"})
    cases.push_back({"name " + bad, Make<av1::CreateSilenceRequest>([bad](auto& s) {
                       s = GoodSilence();
                       s.set_name(bad);
                     }),
                     "invalid CreateSilenceRequest.Name: " + kName});
  cases.push_back({"64 letters", Make<av1::CreateSilenceRequest>([](auto& s) {
                     s = GoodSilence();
                     s.set_name(Repeat("q", 64));
                   }),
                   len});
  cases.push_back({"empty name", Make<av1::CreateSilenceRequest>([](auto& s) {
                     // Clearing the name of a good request keeps the matcher valid, so both
                     // failures listed belong to the name.
                     s = GoodSilence();
                     s.clear_name();
                   }),
                   len, len + "; invalid CreateSilenceRequest.Name: " + kName});
  cases.push_back({"256 two-byte characters", Make<av1::UpdateSilenceRequest>([](auto& u) {
                     // An update limits its matchers as a create does, so it needs one before the
                     // description can be tested alone. 256 characters of two bytes each make 512
                     // bytes and pass.
                     AddMatches(u.mutable_matches(), 1);
                     u.set_description(Repeat("é", 256));
                   }),
                   ""});
  cases.push_back({"257 characters", Make<av1::UpdateSilenceRequest>([](auto& u) {
                     AddMatches(u.mutable_matches(), 1);
                     u.set_description(Repeat("é", 257));
                   }),
                   "invalid UpdateSilenceRequest.Description: value length must be between 0 and 256 runes, inclusive"});
  cases.push_back({"no matchers on create", Make<av1::CreateSilenceRequest>([](auto& s) {
                     s = GoodSilence();
                     s.clear_matches();
                   }),
                   "invalid CreateSilenceRequest.Matches: " + kMatches});
  cases.push_back({"no matchers on update", Make<av1::UpdateSilenceRequest>([](auto&) {}),
                   "invalid UpdateSilenceRequest.Matches: " + kMatches});
  // The upper bound is included: 100 matchers pass and 101 fail.
  cases.push_back({"100 matchers", Make<av1::PreviewSilenceRequest>([](auto& p) { AddMatches(p.mutable_matches(), 100); }), ""});
  cases.push_back({"101 matchers, items still checked", Make<av1::PreviewSilenceRequest>([](auto& p) {
                     // The list is one over the limit and its last item, index 100, has an
                     // undefined type. Validate stops at the count; ValidateAll still checks the
                     // items, so it reports both.
                     AddMatches(p.mutable_matches(), 101);
                     p.mutable_matches(100)->set_type(static_cast<av1::matchType>(9));
                   }),
                   "invalid PreviewSilenceRequest.Matches: " + kMatches,
                   "invalid PreviewSilenceRequest.Matches: " + kMatches +
                       "; invalid PreviewSilenceRequest.Matches[100]: embedded message failed validation | caused by: "
                       "invalid Match.Type: " +
                       kEnum});
  // The minimum of one matcher belongs to the requests. A Silence without matchers passes, which
  // also lets the empty first item of the listing case below pass.
  cases.push_back({"a stored silence may have no matchers", Make<av1::Silence>([](auto&) {}), ""});
  cases.push_back({"matcher type 4 at index 2", Make<av1::CreateSilenceRequest>([](auto& s) {
                     s = GoodSilence();
                     // Two matchers are added to the one from GoodSilence, so the last one has
                     // index 2.
                     AddMatches(s.mutable_matches(), 2);
                     s.mutable_matches(2)->set_type(static_cast<av1::matchType>(4));
                   }),
                   "invalid CreateSilenceRequest.Matches[2]: embedded message failed validation | caused by: invalid "
                   "Match.Type: " +
                       kEnum});
  // The unspecified value is itself defined in the enum, so the rule accepts it.
  cases.push_back({"matcher type 0", Make<av1::match>([](auto& m) { m.set_type(av1::MATCH_TYPE_UNSPECIFIED); }), ""});
  cases.push_back({"weekday 7 in the active interval", Make<av1::CreateSilenceRequest>([](auto& s) {
                     s = GoodSilence();
                     // Weekdays run from 0 to 6, so 7 is the first number refused; the failure
                     // reaches the request through its embedded interval.
                     s.mutable_active_time_interval()->add_weekday_range(7);
                   }),
                   "invalid CreateSilenceRequest.ActiveTimeInterval: embedded message failed validation | caused by: "
                   "invalid TimeInterval.WeekdayRange[0]: value must be inside range [0, 7)"});
  cases.push_back({"second silence with a bad matcher", Make<av1::ListSilencesResponse>([](auto& l) {
                     l.add_items();
                     l.add_items()->add_matches()->set_type(static_cast<av1::matchType>(-1));
                   }),
                   "invalid ListSilencesResponse.Items[1]: embedded message failed validation | caused by: invalid "
                   "Silence.Matches[0]: embedded message failed validation | caused by: invalid Match.Type: " +
                       kEnum});
  cases.push_back({"previewed alerts always pass", Make<av1::PreviewSilenceResponse>([](auto& p) {
                     // The alerts in a preview carry no rule on their severity, so an undefined 9
                     // passes.
                     p.add_items()->set_severity(static_cast<av1::Severity>(9));
                   }),
                   ""});
  RunCases(cases);

  // The cause is the matcher's single error, or its list of one.
  av1::UpdateSilenceRequest u;
  // The matcher starts valid and only its type is spoiled, so each mode finds exactly one failure.
  // The texts would look alike; the casts below tell the two kinds of cause apart.
  AddMatches(u.mutable_matches(), 1);
  u.mutable_matches(0)->set_type(static_cast<av1::matchType>(4));
  auto first = val::Validate(u);
  auto* outer = dynamic_cast<const val::ValidationError*>(first.get());
  ASSERT_NE(outer, nullptr);
  auto* inner = dynamic_cast<const val::ValidationError*>(outer->Cause().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ErrorName(), "MatchValidationError");
  EXPECT_EQ(inner->Field(), "Type");
  // The same message in the other mode: the outer failure comes in a list, and its cause is a
  // MultiError with one entry instead of a plain ValidationError.
  auto all = val::ValidateAll(u);
  auto* multi = dynamic_cast<const val::MultiError*>(all.get());
  ASSERT_NE(multi, nullptr);
  auto* outer_all = dynamic_cast<const val::ValidationError*>(multi->AllErrors()[0].get());
  ASSERT_NE(outer_all, nullptr);
  auto* inner_all = dynamic_cast<const val::MultiError*>(outer_all->Cause().get());
  ASSERT_NE(inner_all, nullptr);
  EXPECT_EQ(inner_all->ErrorName(), "MatchMultiError");
  EXPECT_EQ(inner_all->AllErrors().size(), 1u);
}

TEST(SilenceValidation, TimeIntervals) {
  // Builds an interval with the given weekdays in the given order, duplicates included, since the
  // expected index depends on their positions.
  auto weekdays = [](std::vector<int> days) {
    return Make<av1::timeInterval>([days](auto& t) {
      for (int d : days) t.add_weekday_range(d);
    });
  };
  const std::string range = "value must be inside range [0, 7)";
  const std::string unique = "repeated value must contain unique items";
  // Uniqueness is checked before the range for each item. With [7, 7], item 0 fails the range,
  // then item 1 fails as a duplicate and after that on the range. With [1, 1, 1], each repeat
  // after the first is reported, so the indexes are 1 and 2.
  RunCases({
      {"[0, 6]", weekdays({0, 6}), ""},
      {"[7]", weekdays({7}), "invalid TimeInterval.WeekdayRange[0]: " + range},
      {"[-1]", weekdays({-1}), "invalid TimeInterval.WeekdayRange[0]: " + range},
      {"[1, 1, 1]", weekdays({1, 1, 1}), "invalid TimeInterval.WeekdayRange[1]: " + unique,
       "invalid TimeInterval.WeekdayRange[1]: " + unique + "; invalid TimeInterval.WeekdayRange[2]: " + unique},
      {"[7, 7]", weekdays({7, 7}), "invalid TimeInterval.WeekdayRange[0]: " + range,
       "invalid TimeInterval.WeekdayRange[0]: " + range + "; invalid TimeInterval.WeekdayRange[1]: " + unique +
           "; invalid TimeInterval.WeekdayRange[1]: " + range},
      {"five ranges, start after end", Make<av1::timeInterval>([](auto& t) {
         // Five ranges are exactly the limit. The validator does not compare start with end, so a
         // range from 10 to 1 passes.
         for (int i = 0; i < 5; ++i) {
           auto* r = t.add_time_ranges();
           r->set_start(10);
           r->set_end(1);
         }
       }),
       ""},
  });
}

}  // namespace
