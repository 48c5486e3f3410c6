/*
 * Tests both modes of the validator on generated test messages, comparing field paths, reasons,
 * causes and full error texts. The enum tests cover reporting order and embedded messages. The
 * tests of other rule kinds start from a message that passes and alter it, so a failure can be
 * traced to that change. A last test pins down the number, character-count and quoting formats
 * that the error texts depend on.
 */
#include "platform/validate/validate.h"

#include <gtest/gtest.h>

#include "platform/validate/format.h"
#include "platform/validate/testdata/rules_test.pb.h"

namespace {

namespace t = oskel::validation::test;
using oskel::validation::MultiError;
using oskel::validation::Validate;
using oskel::validation::ValidateAll;
using oskel::validation::ValidationError;

// The reference points into the error that the pointer holds, so keep that pointer alive while
// using it. The error must not be null, because the throw reads its text.
const ValidationError& AsRecord(const oskel::validation::ErrorPtr& e) {
  auto* r = dynamic_cast<const ValidationError*>(e.get());
  if (!r) throw std::runtime_error("not a record: " + e->Error());
  return *r;
}
// Same lifetime rule as AsRecord: tests that inspect several records first store the result of
// ValidateAll in a variable.
const MultiError& AsList(const oskel::validation::ErrorPtr& e) {
  auto* r = dynamic_cast<const MultiError*>(e.get());
  if (!r) throw std::runtime_error("not a list: " + e->Error());
  return *r;
}

constexpr const char* kEnum = "value must be one of the defined enum values";

TEST(EnumRules, AbsentMessagePassesInBothModes) {
  EXPECT_EQ(Validate(static_cast<const t::item*>(nullptr)), nullptr);
  EXPECT_EQ(ValidateAll(static_cast<const t::Host*>(nullptr)), nullptr);
}

TEST(EnumRules, IdMustBeDeclared) {
  t::item p;
  // The cast lets the field hold a number whether or not the enum declares it: 0 and 3 are
  // declared here, 4 is not.
  p.set_id(static_cast<t::itemID>(3));
  EXPECT_EQ(Validate(p), nullptr);
  p.set_id(static_cast<t::itemID>(0));
  EXPECT_EQ(Validate(p), nullptr);
  p.set_id(static_cast<t::itemID>(4));
  auto err = Validate(p);
  ASSERT_NE(err, nullptr);
  const auto& rec = AsRecord(err);
  EXPECT_EQ(rec.Field(), "Id");
  EXPECT_EQ(rec.Reason(), kEnum);
  EXPECT_EQ(rec.Cause(), nullptr);
  EXPECT_FALSE(rec.Key());
  // The message type is spelled "item" in C++, but errors use its camel-cased name.
  EXPECT_EQ(rec.ErrorName(), "ItemValidationError");
  EXPECT_EQ(rec.Error(), std::string("invalid Item.Id: ") + kEnum);
}

TEST(EnumRules, FirstErrorStopsAllErrorsListsEach) {
  t::item p;
  p.add_features(static_cast<t::itemFeature>(1));
  p.add_features(static_cast<t::itemFeature>(3));  // the gap
  p.add_features(static_cast<t::itemFeature>(5));  // past the last value
  // Feature 1 passes, so the first failure is at index 1. First-error mode ends there and doesn't
  // report index 2.
  EXPECT_EQ(AsRecord(Validate(p)).Field(), "Features[1]");
  auto all = ValidateAll(p);
  const auto& list = AsList(all);
  ASSERT_EQ(list.AllErrors().size(), 2u);
  EXPECT_EQ(AsRecord(list.AllErrors()[0]).Field(), "Features[1]");
  EXPECT_EQ(AsRecord(list.AllErrors()[1]).Field(), "Features[2]");
  EXPECT_EQ(list.Error(), std::string("invalid Item.Features[1]: ") + kEnum + "; invalid Item.Features[2]: " + kEnum);

  // Both fields are bad here. The id is reported first, and its failure doesn't keep the list from
  // being checked in all-errors mode.
  t::item q;
  q.set_id(static_cast<t::itemID>(-1));
  q.add_features(static_cast<t::itemFeature>(3));
  EXPECT_EQ(AsRecord(Validate(q)).Field(), "Id");
  auto qerr = ValidateAll(q);
  const auto& ql = AsList(qerr);
  ASSERT_EQ(ql.AllErrors().size(), 2u);
  EXPECT_EQ(AsRecord(ql.AllErrors()[1]).Field(), "Features[0]");
}

TEST(EnumRules, EmbeddedFailureCarriesTheCause) {
  t::ItemList r;
  // The first item stays at its defaults and passes, so the path must name index 1.
  r.add_items();
  r.add_items()->set_id(static_cast<t::itemID>(4));
  const std::string item_text = std::string("invalid Item.Id: ") + kEnum;
  auto first = Validate(r);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Error(),
            "invalid ItemList.Items[1]: embedded message failed validation | caused by: " + item_text);
  EXPECT_EQ(AsRecord(first).ErrorName(), "ItemList" "ValidationError");
  // The cause has the type that the mode returns: a single record here, a MultiError in all-errors
  // mode below. With one record inside, the two print the same text.
  EXPECT_NE(dynamic_cast<const ValidationError*>(AsRecord(first).Cause().get()), nullptr);

  auto all = ValidateAll(r);
  const auto& rec = AsRecord(AsList(all).AllErrors().at(0));
  EXPECT_NE(dynamic_cast<const MultiError*>(rec.Cause().get()), nullptr);
  EXPECT_EQ(all->Error(),
            "invalid ItemList.Items[1]: embedded message failed validation | caused by: " + item_text);
}

TEST(EnumRules, ListsInFieldThenIndexOrder) {
  t::Host c;
  // node_os is filled first, yet its record comes last: the order follows the schema, not the
  // calls. The X86 element passes, so the NodeArch records start at index 1.
  c.add_node_os(static_cast<t::OS>(3));
  c.add_node_arch(t::X86);
  c.add_node_arch(static_cast<t::Arch>(3));
  c.add_node_arch(static_cast<t::Arch>(6));
  auto err = ValidateAll(c);
  const auto& l = AsList(err);
  ASSERT_EQ(l.AllErrors().size(), 3u);
  EXPECT_EQ(AsRecord(l.AllErrors()[0]).Field(), "NodeArch[1]");
  EXPECT_EQ(AsRecord(l.AllErrors()[1]).Field(), "NodeArch[2]");
  EXPECT_EQ(AsRecord(l.AllErrors()[2]).Field(), "NodeOs[0]");
  EXPECT_EQ(AsRecord(l.AllErrors()[0]).ErrorName(), "HostValidationError");
}

TEST(EnumRules, RequestTypeTable) {
  // Values 0 to 2 are declared; 3 and -1 lie just outside on either side.
  for (int type : {0, 1, 2, 3, -1}) {
    t::ViewRequest r;
    r.set_type(static_cast<t::displayMode>(type));
    auto err = Validate(r);
    if (type >= 0 && type <= 2) {
      EXPECT_EQ(err, nullptr) << type;
    } else {
      ASSERT_NE(err, nullptr) << type;
      EXPECT_EQ(AsRecord(err).Field(), "Type");
    }
  }
}

TEST(EnumRules, MessagesWithoutRulesAlwaysPass) {
  t::UsageReply u;
  // The nested messages and lists are filled so that the walk has something to descend into. Even
  // a negative total passes when no rule applies to it.
  u.mutable_cpu()->add_history()->set_value("x");
  u.add_thresholds(2);
  EXPECT_EQ(ValidateAll(u), nullptr);
  t::RowsReply p;
  p.add_items()->mutable_count()->set_total(-3);
  EXPECT_EQ(ValidateAll(p), nullptr);
  t::links i;
  i.add_names()->set_open(true);
  EXPECT_EQ(ValidateAll(i), nullptr);
}

// Further rule kinds.
t::Kinds Valid() {
  // This message has to satisfy the rules of Kinds as a whole; otherwise a table case could fail
  // for a reason other than its own. Setting b fills the required oneof.
  t::Kinds k;
  k.set_name("ab");
  k.set_page(1);
  k.set_ratio(0.5f);
  k.add_tags("a");
  k.set_id("123e4567-e89b-12d3-a456-426614174000");
  k.mutable_inner()->set_n(1);
  k.set_b(7);
  return k;
}

TEST(RuleKinds, TableOfSingleViolations) {
  struct Case {
    const char* what;
    std::function<void(t::Kinds&)> mutate;
    const char* text;
  };
  // A null text means that the altered message must still pass. The name limit counts characters:
  // the four three-byte ones take 12 bytes but are within the limit of 4. Adding a second "a" to
  // the tags puts the duplicate at index 1, which the expected path names.
  const std::vector<Case> cases = {
      {"empty name", [](t::Kinds& k) { k.set_name(""); },
       "invalid Kinds.Name: value length must be between 1 and 4 runes, inclusive"},
      {"four three-byte runes pass", [](t::Kinds& k) { k.set_name("\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80"); },
       nullptr},
      {"five runes", [](t::Kinds& k) { k.set_name("abcde"); },
       "invalid Kinds.Name: value length must be between 1 and 4 runes, inclusive"},
      {"not in list", [](t::Kinds& k) { k.set_kind("other"); },
       "invalid Kinds.Kind: value must be in list [system custom ]"},
      {"in list", [](t::Kinds& k) { k.set_kind("custom"); }, nullptr},
      {"page zero", [](t::Kinds& k) { k.set_page(0); },
       "invalid Kinds.Page: value must be greater than or equal to 1"},
      {"ratio range", [](t::Kinds& k) { k.set_ratio(2); }, "invalid Kinds.Ratio: value must be inside range (0, 1.5]"},
      {"no tags", [](t::Kinds& k) { k.clear_tags(); },
       "invalid Kinds.Tags: value must contain at least 1 item(s)"},
      {"duplicate tags", [](t::Kinds& k) { k.add_tags("a"); },
       "invalid Kinds.Tags[1]: repeated value must contain unique items"},
      {"bad uuid", [](t::Kinds& k) { k.set_id("123e4567"); },
       "invalid Kinds.Id: value must be a valid UUID | caused by: invalid uuid format"},
      {"email ignored when empty", [](t::Kinds& k) { k.set_mail(""); }, nullptr},
      {"email host with leading hyphen", [](t::Kinds& k) { k.set_mail("a@-x.com"); },
       "invalid Kinds.Mail: value must be a valid email address | caused by: hostname parts cannot begin with hyphens"},
      {"required message", [](t::Kinds& k) { k.clear_inner(); }, "invalid Kinds.Inner: value is required"},
      {"embedded", [](t::Kinds& k) { k.mutable_inner()->set_n(0); },
       "invalid Kinds.Inner: embedded message failed validation | caused by: invalid Inner.N: value must be greater "
       "than 0"},
      {"map of messages", [](t::Kinds& k) { (*k.mutable_by_name())["k"].set_n(-1); },
       "invalid Kinds.ByName[k]: embedded message failed validation | caused by: invalid Inner.N: value must be "
       "greater than 0"},
      {"oneof required", [](t::Kinds& k) { k.clear_choice(); }, "invalid Kinds.Choice: value is required"},
      {"oneof member rule", [](t::Kinds& k) { k.set_a("y"); },
       "invalid Kinds.A: value does not have prefix \"x\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    t::Kinds k = Valid();
    c.mutate(k);
    auto err = Validate(k);
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so a null err is not
      // dereferenced on success.
      EXPECT_EQ(err, nullptr) << c.what << ": " << err->Error();
    } else {
      ASSERT_NE(err, nullptr) << c.what;
      EXPECT_EQ(err->Error(), c.text) << c.what;
    }
  }
}

TEST(RuleKinds, OneofMembersAreCheckedAfterOtherFields) {
  t::Kinds k = Valid();
  // Setting a replaces b in the oneof. It is set before page, yet page must be reported first,
  // because oneof members are checked after the ordinary fields.
  k.set_a("y");
  k.set_page(0);
  auto err = ValidateAll(k);
  const auto& l = AsList(err);
  ASSERT_EQ(l.AllErrors().size(), 2u);
  EXPECT_EQ(AsRecord(l.AllErrors()[0]).Field(), "Page");
  EXPECT_EQ(AsRecord(l.AllErrors()[1]).Field(), "A");
}

TEST(Format, FloatsAndRunes) {
  using namespace oskel::validation::format;
  EXPECT_EQ(Float(1.5), "1.5");
  // Large and small magnitudes switch to exponent form: 0.0001 is still written out, while 0.00001
  // becomes "1e-05".
  EXPECT_EQ(Float(1e21), "1e+21");
  EXPECT_EQ(Float(100), "100");
  EXPECT_EQ(Float(0.0001), "0.0001");
  EXPECT_EQ(Float(0.00001), "1e-05");
  // The float needs its own function: the same value as a double is about 0.100000001.
  EXPECT_EQ(Float32(0.1f), "0.1");
  EXPECT_EQ(RuneCount("a\xe4\xb8\x80"), 2u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);      // invalid bytes count one each
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);      // truncated sequence
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
