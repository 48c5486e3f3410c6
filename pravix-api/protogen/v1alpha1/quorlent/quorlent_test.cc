// The registered-module schema: descriptor census, validation and its error
// records.

#include <google/api/annotations.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/proto/proto.h"
#include "platform/validate/validate.h"
#include "v1alpha1/quorlent.pb.h"

namespace {

namespace pb = google::protobuf;
namespace qv1 = v1alpha1::quorlent;
namespace val = oskel::validation;

// Messages are addressed by index: 0 is the request, 1 the response and 2 the item. The ASSERT
// checks on pointers and counts come before the lookups that rely on them, since a bad index or a
// null descriptor would crash the test instead of failing it.
TEST(QuorlentSchema, Census) {
  const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName("v1alpha1/quorlent.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "v1alpha1.quorlent");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  ASSERT_EQ(f->message_type_count(), 3);
  EXPECT_EQ(f->message_type(0)->full_name(), "v1alpha1.quorlent.ListQuorlentsRequest");
  EXPECT_EQ(f->message_type(0)->field_count(), 0);
  const auto* resp = f->message_type(1);
  EXPECT_EQ(resp->full_name(), "v1alpha1.quorlent.ListQuorlentsResponse");
  ASSERT_EQ(resp->field_count(), 1);
  EXPECT_EQ(resp->field(0)->number(), 1);
  EXPECT_EQ(resp->field(0)->name(), "data");
  EXPECT_TRUE(resp->field(0)->is_repeated());
  EXPECT_EQ(resp->field(0)->message_type()->full_name(), "v1alpha1.quorlent.Quorlent");

  struct Field {
    int number;
    const char* name;
    const char* json;
  };
  const auto* q = f->message_type(2);
  EXPECT_EQ(q->full_name(), "v1alpha1.quorlent.Quorlent");
  // Only ui_assets_url has a JSON name that differs from its schema name, so it alone shows the
  // camel-case conversion.
  const Field want[] = {{1, "id", "id"}, {2, "title", "title"}, {3, "url", "url"}, {4, "ui_assets_url", "uiAssetsUrl"}};
  ASSERT_EQ(q->field_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q->field(i)->number(), want[i].number);
    EXPECT_EQ(q->field(i)->name(), want[i].name);
    EXPECT_EQ(q->field(i)->json_name(), want[i].json);
    EXPECT_EQ(q->field(i)->type(), pb::FieldDescriptor::TYPE_STRING);
  }
  // The path holds the message's index in the file, so it must agree with message_type(2) above.
  EXPECT_EQ(oskel::proto::Describe<qv1::Quorlent>().path, std::vector<int>{2});

  ASSERT_EQ(f->service_count(), 1);
  const auto* s = f->service(0);
  EXPECT_EQ(s->full_name(), "v1alpha1.quorlent.Quorlents");
  ASSERT_EQ(s->method_count(), 1);
  const auto* m = s->method(0);
  EXPECT_EQ(m->name(), "ListQuorlents");
  // Comparing pointers is enough, because a descriptor pool holds one descriptor for each type.
  EXPECT_EQ(m->input_type(), f->message_type(0));
  EXPECT_EQ(m->output_type(), resp);
  // The rule is an extension of the method options, readable here through the generated
  // annotations header. Its get() is empty unless the rule's verb is GET, so the path check covers
  // the verb too.
  const auto& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(rule.get(), "/apis/pravix.io/v1alpha1/quorlents");
  EXPECT_EQ(rule.body(), "");
}

// Unset fields read as an empty list or an empty string, with no presence check needed first.
TEST(QuorlentSchema, GettersOfAbsentAndEmptyMessages) {
  qv1::ListQuorlentsResponse empty;
  EXPECT_EQ(empty.data_size(), 0);
  EXPECT_EQ(qv1::ListQuorlentsResponse::default_instance().data_size(), 0);
  EXPECT_EQ(qv1::Quorlent::default_instance().ui_assets_url(), "");
}

// The schema carries no validation rules, so the number of items and their empty ids make no
// difference, and both entry points return null for no error.
TEST(QuorlentValidation, EveryResponseIsValid) {
  for (int n : {0, 1, 3}) {
    qv1::ListQuorlentsResponse r;
    for (int i = 0; i < n; ++i) r.add_data()->set_id("");
    EXPECT_EQ(val::Validate(r), nullptr);
    EXPECT_EQ(val::ValidateAll(r), nullptr);
  }
  // A null pointer of the base message type also gives no error.
  EXPECT_EQ(val::Validate(static_cast<const pb::Message*>(nullptr)), nullptr);
  EXPECT_EQ(val::ValidateAll(qv1::ListQuorlentsRequest()), nullptr);
  EXPECT_EQ(val::ValidateAll(qv1::Quorlent()), nullptr);
}

// Builds the records by hand, as this schema produces none itself. The text is "invalid", message,
// dot, field, colon and reason; the error's name is the message name plus "ValidationError".
TEST(QuorlentValidation, ErrorRecordTexts) {
  val::ValidationError plain("ListQuorlentsResponse", "Data[0]", "embedded message failed validation");
  EXPECT_EQ(plain.Error(), "invalid ListQuorlentsResponse.Data[0]: embedded message failed validation");
  EXPECT_EQ(plain.ErrorName(), "ListQuorlentsResponseValidationError");
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_FALSE(plain.Key());

  // A cause adds its own text after " | caused by: ".
  auto cause = std::make_shared<val::TextError>("bad item");
  val::ValidationError caused("ListQuorlentsResponse", "Data[0]", "embedded message failed validation", cause);
  EXPECT_EQ(caused.Error(),
            "invalid ListQuorlentsResponse.Data[0]: embedded message failed validation | caused by: bad item");

  // The last argument switches the wording to "invalid key for". The null cause adds no suffix.
  val::ValidationError key("ListQuorlentsResponse", "Data[0]", "embedded message failed validation", nullptr, true);
  EXPECT_EQ(key.Error(), "invalid key for ListQuorlentsResponse.Data[0]: embedded message failed validation");

  // The combined text joins the errors with "; " in the order they were given, so Data[0] comes
  // before Data[1].
  auto e1 = std::make_shared<val::ValidationError>("ListQuorlentsResponse", "Data[0]", "r1");
  auto e2 = std::make_shared<val::ValidationError>("ListQuorlentsResponse", "Data[1]", "r2");
  val::MultiError two("ListQuorlentsResponse", {e1, e2});
  EXPECT_EQ(two.Error(), "invalid ListQuorlentsResponse.Data[0]: r1; invalid ListQuorlentsResponse.Data[1]: r2");
  EXPECT_EQ(two.AllErrors().size(), 2u);
  EXPECT_EQ(two.ErrorName(), "ListQuorlentsResponseMultiError");
  // With no errors there is nothing to join, so the text is empty although the object exists.
  val::MultiError none("ListQuorlentsResponse", {});
  EXPECT_EQ(none.Error(), "");
}

}  // namespace
