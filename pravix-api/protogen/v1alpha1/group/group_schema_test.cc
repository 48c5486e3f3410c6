/*
 * Pins the group schema as compiled into the program. The schema tests look at the file descriptor
 * and at message positions, while the wire tests send messages through binary and JSON forms. A
 * failure in the first group means the schema's shape has changed, in the second that encoded data
 * is read or written differently.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proto/proto.h"
#include "pravix-api/protogen/v1alpha1/group/types.h"
#include "test/support/census.h"
#include "v1alpha1/group.pb.h"

namespace {

namespace pb = google::protobuf;
namespace gr = ::v1alpha1::group;
using oskel::testing::Imports;
using oskel::testing::SerializedSize;

TEST(GroupSchema, FileAndCensus) {
  const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName("v1alpha1/group.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f, gr::File_v1alpha1_group_proto());
  EXPECT_EQ(f->package(), "v1alpha1.group");
  EXPECT_EQ(f->options().go_package(), "v1alpha1/group");
  EXPECT_EQ(Imports(f), (std::vector<std::string>{"google/api/annotations.proto", "validate/validate.proto"}));
  EXPECT_EQ(f->message_type_count(), 26);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  for (int i = 0; i < f->message_type_count(); ++i) EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->full_name(), "v1alpha1.group.Group");
  EXPECT_EQ(f->service(0)->method_count(), 11);
  // Methods 2 and 3, GetGroup and DeleteGroup, share one request type.
  EXPECT_EQ(f->service(0)->method(2)->input_type(), gr::GroupRequest::descriptor());
  EXPECT_EQ(f->service(0)->method(3)->input_type(), gr::GroupRequest::descriptor());

  // The total size also catches edits the counts above miss, such as a renamed field, provided the
  // length changes.
  EXPECT_EQ(SerializedSize(f), 4466u);
}

// A top-level message has a one-element path, its index in the file. RoleInfo at 25 is the last of
// the 26.
TEST(GroupSchema, Positions) {
  EXPECT_EQ(oskel::proto::IndexPath(gr::CreateGroupRequest::descriptor()), std::vector<int>{0});
  EXPECT_EQ(oskel::proto::IndexPath(gr::User::descriptor()), std::vector<int>{11});
  EXPECT_EQ(oskel::proto::IndexPath(gr::RoleInfo::descriptor()), std::vector<int>{25});
  EXPECT_EQ(gr::User::descriptor()->full_name(), "v1alpha1.group.User");
  EXPECT_EQ(gr::ListGroupsResponse::descriptor()->field(0)->name(), "pagination");
}

TEST(GroupWire, UnknownFieldFiveAndRanges) {
  gr::User u;
  // Tag 0x0a is field 1 and 0x2a is field 5, both length-delimited. User doesn't know field 5, yet
  // must keep it and write it back. The explicit length 6 covers both fields.
  ASSERT_TRUE(u.ParseFromString(std::string("\x0a\x01g\x2a\x01x", 6)));
  EXPECT_EQ(u.id(), "g");
  EXPECT_EQ(u.SerializeAsString(), std::string("\x0a\x01g\x2a\x01x", 6));
  gr::GroupInfo gi;
  // This is the largest uint32, which a signed 32-bit field could not hold.
  gi.set_user_count(4294967295u);
  gr::GroupInfo back;
  ASSERT_TRUE(back.ParseFromString(gi.SerializeAsString()));
  EXPECT_EQ(back.user_count(), 4294967295u);
}

TEST(GroupWire, EmptyResponsesAndJsonNames) {
  for (const pb::Message* m : std::vector<const pb::Message*>{
           &gr::DeleteGroupResponse::default_instance(), &gr::AddUserToGroupResponse::default_instance(),
           &gr::DeleteUserFromGroupResponse::default_instance(), &gr::UpdateGroupResponse::default_instance(),
           &gr::UpdateGroupRolesResponse::default_instance()}) {
    EXPECT_EQ(m->SerializeAsString(), "");
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*m, &json).ok());
    EXPECT_EQ(json, "{}");
  }
  // The printer writes userId and omits the unset id; the parser also takes user_id.
  gr::AddUserToGroupRequest a;
  a.set_user_id("u7");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(a, &json).ok());
  EXPECT_EQ(json, R"({"userId":"u7"})");
  gr::AddUserToGroupRequest b;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"user_id":"u8"})", &b).ok());
  EXPECT_EQ(b.user_id(), "u8");
}

}  // namespace
