/*
 * Builds a small schema at run time from a descriptor in text form, parses a message of it, and
 * compares the whole output of RedactedText with the expected line. SetUp has to run before Parse,
 * because it fills the pool and finds the descriptor from which the factory makes its prototype.
 * The messages are dynamic, so the schema needs no generated code.
 */
#include "platform/proto/redact.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

namespace pb = google::protobuf;

// A small schema of its own: a message with a secret string, a list of
// secrets, a secret map, a nested message holding a secret, and a masked
// message field.
class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb::FileDescriptorProto file;
    // A descriptor states a map as a repeated field of a nested entry type with map_entry set,
    // which makes data a map from string to bytes.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
      name: "redact_test.proto" package: "t" syntax: "proto3"
      message_type {
        name: "Inner"
        field { name: "token" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
        field { name: "name" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      }
      message_type {
        name: "Outer"
        field { name: "password" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
        field { name: "keys" number: 2 label: LABEL_REPEATED type: TYPE_BYTES }
        field { name: "data" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".t.Outer.DataEntry" }
        field { name: "inner" number: 4 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".t.Inner" }
        field { name: "hidden" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".t.Inner" }
        field { name: "empty" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING }
        nested_type {
          name: "DataEntry" options { map_entry: true }
          field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
          field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_BYTES }
        }
      })pb", &file));
    // BuildFile gives null for a schema that does not hold together; the descriptors it returns
    // belong to pool_.
    const pb::FileDescriptor* fd = pool_.BuildFile(file);
    ASSERT_NE(fd, nullptr);
    outer_ = fd->FindMessageTypeByName("Outer");
  }

  // The prototype stays with factory_, while New() makes a message the caller owns and must drop
  // before the fixture goes. A text that does not parse fails the test but still returns the
  // message.
  std::unique_ptr<pb::Message> Parse(const std::string& text) {
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(outer_)->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get()));
    return m;
  }

  // Declared before factory_ so that it is destroyed after it: the factory's prototypes refer to
  // descriptors that the pool holds.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* outer_ = nullptr;
};

TEST_F(RedactTest, MasksChosenFieldsAtAnyDepth) {
  // t.Outer.inner and t.Inner.name are left out, so n1 must stay readable inside inner, while n2,
  // the same field, must vanish with the whole of hidden.
  const std::set<std::string> masked = {"t.Outer.password", "t.Outer.keys", "t.Outer.data",
                                        "t.Inner.token", "t.Outer.hidden", "t.Outer.empty"};
  auto by_name = [&](const pb::FieldDescriptor* f) { return masked.count(f->full_name()) > 0; };
  auto m = Parse(R"pb(password: "pw1" keys: "k1" keys: "" data { key: "a" value: "v1" }
                      inner { token: "tk1" name: "n1" } hidden { token: "tk2" name: "n2" })pb");
  const std::string text = oskel::proto::RedactedText(m.get(), by_name);
  // Looking for each secret by itself names the one that leaked, before the exact comparison
  // below.
  for (const char* secret : {"pw1", "k1", "v1", "tk1", "tk2", "n2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // The empty second key stays empty instead of being masked, and the unset field empty is not
  // printed at all. A masked message shows one value entry, although Inner declares no field of
  // that name.
  EXPECT_EQ(text,
            "password: \"<redacted>\" keys: \"<redacted>\" keys: \"\" data { key: \"a\" value: \"<redacted>\" } "
            "inner { token: \"<redacted>\" name: \"n1\" } hidden { value: \"<redacted>\" }");
  // The message itself keeps its values.
  EXPECT_NE(m->DebugString().find("pw1"), std::string::npos);
  EXPECT_EQ(oskel::proto::RedactedText(nullptr, by_name), "<nil>");
}

}  // namespace
