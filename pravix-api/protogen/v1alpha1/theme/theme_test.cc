// The theme schema: descriptor census with the REST rule of every method,
// field numbering and validation.

#include <google/api/annotations.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/proto/proto.h"
#include "platform/validate/validate.h"
#include "v1alpha1/theme.pb.h"

namespace {

namespace pb = google::protobuf;
namespace tv1 = v1alpha1::theme;

// Returns null when no schema of that name is in the generated pool. The Messages test asserts on
// this, while the tests after it use the result directly.
const pb::FileDescriptor* File() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("v1alpha1/theme.proto");
}

// Turns the fields of a message into one line of text and compares it with the expected line, so a
// changed number, name, JSON name or order shows up as a readable difference.
TEST(ThemeSchema, Messages) {
  const auto* f = File();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "v1alpha1.theme");
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "google/api/annotations.proto");
  EXPECT_EQ(f->dependency(1)->name(), "google/api/httpbody.proto");
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);

  // A field is written as number, schema name and JSON name, and fields are joined by "; ". Field
  // 4 named created_at thus reads "4 created_at createdAt".
  const std::string record = "1 id id; 2 name name; 3 css css; 4 created_at createdAt; 5 updated_at updatedAt";
  // The login response keeps its times in fields 9 and 10, where the other two records use 4 and
  // 5. The wire test further down shows what that means for the bytes.
  const std::string login = "1 id id; 2 name name; 3 css css; 9 created_at createdAt; 10 updated_at updatedAt";
  const std::string set = "1 css css";
  // Rows follow the declaration order of the schema, because the loop below matches them to
  // messages by index. An empty string stands for a message without fields.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GetThemeCSSRequest", ""},          {"GetThemeConfigRequest", ""},
      {"GetThemeConfigResponse", record},  {"SetThemeConfigRequest", set},
      {"SetThemeConfigResponse", ""},      {"ResetThemeConfigRequest", ""},
      {"ResetThemeConfigResponse", ""},    {"GetLoginThemeCSSRequest", ""},
      {"GetLoginThemeConfigRequest", ""},  {"GetLoginThemeConfigResponse", login},
      {"SetLoginThemeConfigRequest", set}, {"SetLoginThemeConfigResponse", ""},
      {"ResetLoginThemeConfigRequest", ""}, {"ResetLoginThemeConfigResponse", ""},
      {"GetFooterThemeConfigRequest", ""}, {"GetFooterThemeConfigResponse", record},
      {"SetFooterThemeConfigRequest", set}, {"SetFooterThemeConfigResponse", ""},
      {"ResetFooterThemeConfigRequest", ""}, {"ResetFooterThemeConfigResponse", ""},
  };
  // This stops the test on a wrong count, since the loop reads descriptors and rows up to index
  // 19.
  ASSERT_EQ(f->message_type_count(), 20);
  for (int i = 0; i < 20; ++i) {
    const auto* d = f->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->full_name(), "v1alpha1.theme." + want[static_cast<size_t>(i)].first);
    std::string fields;
    for (int j = 0; j < d->field_count(); ++j) {
      const auto* fd = d->field(j);
      // The validation test at the end sets fields with SetString, which works on singular string
      // fields alone. A field of another type has to change that test as well.
      EXPECT_EQ(fd->type(), pb::FieldDescriptor::TYPE_STRING);
      EXPECT_FALSE(fd->is_repeated());
      // The separator goes in front of each field but the first, so a message with one field gives
      // "1 css css" with nothing trailing.
      if (j) fields += "; ";
      fields += std::to_string(fd->number()) + " " + fd->name() + " " + fd->json_name();
    }
    EXPECT_EQ(fields, want[static_cast<size_t>(i)].second);
  }
  // The path is the zero-based position in the file: GetFooterThemeConfigResponse is the sixteenth
  // message, hence 15.
  EXPECT_EQ(oskel::proto::Describe<tv1::GetFooterThemeConfigResponse>().path, std::vector<int>{15});
}

TEST(ThemeSchema, MethodsAndRestRules) {
  struct Row {
    const char* method;
    const char* input;
    const char* output;
    const char* verb;
    const char* path;
    const char* body;
  };
  // Rows are matched to the service's methods by index, so their order is part of the check. Paths
  // leave out the common prefix added below. The footer is reset under "footer/reset", while its
  // get and set share "footer-theme".
  const Row rows[] = {
      {"GetThemeCSS", "GetThemeCSSRequest", "google.api.HttpBody", "GET", "theme.css", ""},
      {"GetThemeConfig", "GetThemeConfigRequest", "GetThemeConfigResponse", "GET", "theme", ""},
      {"SetThemeConfig", "SetThemeConfigRequest", "SetThemeConfigResponse", "POST", "theme", "*"},
      {"ResetThemeConfig", "ResetThemeConfigRequest", "ResetThemeConfigResponse", "POST", "theme/reset", ""},
      {"GetLoginThemeCSS", "GetLoginThemeCSSRequest", "google.api.HttpBody", "GET", "login_page.css", ""},
      {"GetLoginThemeConfig", "GetLoginThemeConfigRequest", "GetLoginThemeConfigResponse", "GET", "login_page", ""},
      {"SetLoginThemeConfig", "SetLoginThemeConfigRequest", "SetLoginThemeConfigResponse", "POST", "login_page", "*"},
      {"ResetLoginThemeConfig", "ResetLoginThemeConfigRequest", "ResetLoginThemeConfigResponse", "POST",
       "login_page/reset", ""},
      {"GetFooterThemeConfig", "GetFooterThemeConfigRequest", "GetFooterThemeConfigResponse", "GET", "footer-theme", ""},
      {"SetFooterThemeConfig", "SetFooterThemeConfigRequest", "SetFooterThemeConfigResponse", "POST", "footer-theme",
       "*"},
      {"ResetFooterThemeConfig", "ResetFooterThemeConfigRequest", "ResetFooterThemeConfigResponse", "POST",
       "footer/reset", ""},
  };
  const auto* f = File();
  ASSERT_EQ(f->service_count(), 1);
  const auto* s = f->service(0);
  EXPECT_EQ(s->full_name(), "v1alpha1.theme.Theme");
  ASSERT_EQ(s->method_count(), 11);
  for (int i = 0; i < 11; ++i) {
    const Row& r = rows[i];
    const auto* m = s->method(i);
    SCOPED_TRACE(r.method);
    EXPECT_EQ(m->name(), r.method);
    EXPECT_EQ(m->input_type()->full_name(), std::string("v1alpha1.theme.") + r.input);
    std::string out = r.output;
    // Output types of this package are written short and get their prefix here:
    // "GetThemeConfigResponse" becomes "v1alpha1.theme.GetThemeConfigResponse". A name starting
    // with "google." is already full and stays as it is.
    if (out.rfind("google.", 0) != 0) out = "v1alpha1.theme." + out;
    EXPECT_EQ(m->output_type()->full_name(), out);
    const auto& rule = m->options().GetExtension(google::api::http);
    const std::string path = std::string("/apis/pravix.io/v1alpha1/themes/") + r.path;
    // The verbs of an HttpRule share a oneof, and the accessor of a verb that is not set returns
    // an empty string. Comparing the path through the expected verb's accessor therefore checks
    // the verb too.
    if (std::string(r.verb) == "GET") {
      EXPECT_EQ(rule.get(), path);
    } else {
      EXPECT_EQ(rule.post(), path);
    }
    // A body of "*" means the whole request comes from the HTTP body. The reset methods are POST
    // but have no body, as their requests have no fields.
    EXPECT_EQ(rule.body(), r.body);
  }
}

TEST(ThemeSchema, LoginTimesTravelInFieldsNineAndTen) {
  tv1::GetFooterThemeConfigResponse footer;
  footer.set_created_at("c");
  footer.set_updated_at("u");
  tv1::GetLoginThemeConfigResponse login;
  // The footer's times travel in fields 4 and 5, which the login response does not declare.
  // Parsing still succeeds, leaves the login times empty and keeps the data as unknown fields, so
  // a mix-up of the two types gives no error.
  ASSERT_TRUE(login.ParseFromString(footer.SerializeAsString()));
  EXPECT_EQ(login.created_at(), "");
  EXPECT_EQ(login.updated_at(), "");
  EXPECT_FALSE(login.GetReflection()->GetUnknownFields(login).empty());

  // Sent and read as the same type, the times survive the round trip.
  tv1::GetLoginThemeConfigResponse sent;
  sent.set_created_at("c");
  sent.set_updated_at("u");
  tv1::GetLoginThemeConfigResponse got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(got.created_at(), "c");
  EXPECT_EQ(got.updated_at(), "u");
}

// Sets the fields of each message to the empty string and expects no violation, so a rule such as
// a minimum length added to the schema would fail here.
TEST(ThemeValidation, EveryMessageIsValid) {
  const auto* f = File();
  for (int i = 0; i < f->message_type_count(); ++i) {
    // The prototype belongs to the factory and must not be deleted or changed. New() makes a
    // separate message that the caller owns, hence the unique_ptr.
    const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(f->message_type(i));
    std::unique_ptr<pb::Message> m(proto->New());
    for (int j = 0; j < m->GetDescriptor()->field_count(); ++j)
      m->GetReflection()->SetString(m.get(), m->GetDescriptor()->field(j), "");
    // Null means no violation. Both entry points are checked, the one that returns the first
    // violation and the one that gathers them.
    EXPECT_EQ(oskel::validation::Validate(*m), nullptr);
    EXPECT_EQ(oskel::validation::ValidateAll(*m), nullptr);
  }
}

}  // namespace
