/*
 * Pins the user schema as other programs see it: the census of the file, message positions and
 * JSON names, behaviour on the wire, and the compressed descriptor. The expected numbers are
 * written out by hand, so an intended schema change has to update them here. The group and
 * workspace schemas are included to show that their paging types differ from this one.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proto/proto.h"
#include "pravix-api/protogen/v1alpha1/user/types.h"
#include "test/support/census.h"
#include "v1alpha1/group.pb.h"
#include "v1alpha1/user.pb.h"
#include "v1alpha1/workspace.pb.h"

namespace {

namespace pb = google::protobuf;
namespace us = ::v1alpha1::user;
using oskel::testing::Imports;
using oskel::testing::SerializedSize;

TEST(UserSchema, FileAndCensus) {
  const auto* f = pb::DescriptorPool::generated_pool()->FindFileByName("v1alpha1/user.proto");
  ASSERT_NE(f, nullptr);
  // The lookup by name and the accessor that goes through a message must give the same registered
  // object, so pointers are compared.
  EXPECT_EQ(f, us::File_v1alpha1_user_proto());
  EXPECT_EQ(f->package(), "v1alpha1.user");
  EXPECT_EQ(f->options().go_package(), "v1alpha1/user");
  EXPECT_EQ(Imports(f), (std::vector<std::string>{"google/api/annotations.proto", "validate/validate.proto"}));
  EXPECT_EQ(f->message_type_count(), 35);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  // Without nested messages, a message's index path is a single number, as the next test expects.
  for (int i = 0; i < f->message_type_count(); ++i) EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
  ASSERT_EQ(f->service_count(), 1);
  const auto* svc = f->service(0);
  EXPECT_EQ(svc->full_name(), "v1alpha1.user.Users");
  EXPECT_EQ(svc->method_count(), 15);
  EXPECT_EQ(svc->method(10)->name(), "ListUserSubjects");
  // The method name is plural but its request type is ListUserSubjectRequest, in the singular.
  EXPECT_EQ(svc->method(10)->input_type(), us::ListUserSubjectRequest::descriptor());

  // The size of the whole descriptor catches many edits that the checks above do not look at, such
  // as a longer field name or an added option.
  EXPECT_EQ(SerializedSize(f), 5847u);
}

TEST(UserSchema, PositionsAndNames) {
  // Positions count from zero: of the 35 messages, ListUsersRequest is the first and
  // DeleteUserAccessTokenResponse, at 34, the last.
  EXPECT_EQ(oskel::proto::IndexPath(us::ListUsersRequest::descriptor()), std::vector<int>{0});
  EXPECT_EQ(oskel::proto::IndexPath(us::Group::descriptor()), std::vector<int>{17});
  EXPECT_EQ(oskel::proto::IndexPath(us::DeleteUserAccessTokenResponse::descriptor()), std::vector<int>{34});
  const std::vector<std::pair<const pb::Descriptor*, std::string>> json = {
      {us::GetUserResponse::descriptor(), "lastLoginAt"},
      {us::GetUserResponse::descriptor(), "canAuthorize"},
      {us::ListUserRolesResponse::descriptor(), "authorizedCount"},
      {us::UpdateUserRolesRequest::descriptor(), "addRoles"},
      {us::AccessToken::descriptor(), "expiredAt"},
  };
  for (const auto& [d, name] : json) {
    bool found = false;
    // The scan looks for the JSON name in any position, so reordering fields does not fail this
    // check.
    for (int i = 0; i < d->field_count(); ++i) found |= d->field(i)->json_name() == name;
    EXPECT_TRUE(found) << d->name() << " " << name;
  }
  // The three paging blocks are separate types.
  EXPECT_NE(us::Pagination::descriptor(), ::v1alpha1::group::Pagination::descriptor());
  // The types share a short name but live in different packages, so code for one cannot take the
  // other without a conversion.
  EXPECT_NE(us::Pagination::descriptor(), ::v1alpha1::workspace::Pagination::descriptor());
  EXPECT_EQ(us::Pagination::descriptor()->full_name(), "v1alpha1.user.Pagination");
}

TEST(UserWire, PaginationsAreNotInterchangeable) {
  ::v1alpha1::workspace::Pagination w;
  w.set_total(42);
  w.set_page(2);
  w.set_page_size(10);
  us::Pagination u;
  // Workspace pagination numbers its fields total, page, page_size, and user pagination page,
  // page_size, total. The bytes parse without error but the values move: total 42 arrives as page,
  // page 2 as page_size, and page_size 10 as total. Copy such messages field by field, not through
  // their bytes.
  ASSERT_TRUE(u.ParseFromString(w.SerializeAsString()));
  EXPECT_EQ(u.page(), 42);
  EXPECT_EQ(u.page_size(), 2);
  EXPECT_EQ(u.total(), 10);
}

TEST(UserWire, EmptyResponsesAndRanges) {
  for (const pb::Message* m : std::vector<const pb::Message*>{
           &us::DeleteUserResponse::default_instance(), &us::UpdateUserResponse::default_instance(),
           &us::SetUserPasswordResponse::default_instance(), &us::UpdateUserRolesResponse::default_instance(),
           &us::DeleteUserAccessTokenResponse::default_instance()}) {
    // A message without set fields serializes to zero bytes and prints as an empty JSON object.
    EXPECT_EQ(m->SerializeAsString(), "");
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*m, &json).ok());
    EXPECT_EQ(json, "{}");
  }
  us::ListUserRolesResponse r;
  // 4294967295 is the largest unsigned 32-bit value, which a signed 32-bit field could not hold.
  // The page number is signed, so -1 must come back as -1.
  r.set_authorized_count(4294967295u);
  r.mutable_pagination()->set_page(-1);
  us::ListUserRolesResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.authorized_count(), 4294967295u);
  EXPECT_EQ(back.pagination().page(), -1);
  us::ListUsersRequest a;
  // The protobuf JSON parser takes a field under its lowerCamelCase name and under its schema
  // name, so clients may send either.
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"pageSize": 4})", &a).ok());
  EXPECT_EQ(a.page_size(), 4);
  us::ListUsersRequest b;
  ASSERT_TRUE(pb::util::JsonStringToMessage(R"({"page_size": 3})", &b).ok());
  EXPECT_EQ(b.page_size(), 3);
}

TEST(UserSchema, CompressedDescriptor) {
  const std::string& a = us::file_v1alpha1_user_proto_rawDescGZIP();
  // Equal addresses show that the compressed text is made once and shared between calls.
  EXPECT_EQ(&a, &us::file_v1alpha1_user_proto_rawDescGZIP());
  pb::FileDescriptorProto fdp;
  // Unpacking must give back a serialized FileDescriptorProto, not just some bytes that
  // decompress.
  ASSERT_TRUE(fdp.ParseFromString(oskel::proto::Gunzip(a)));
  EXPECT_EQ(fdp.name(), "v1alpha1/user.proto");
}

}  // namespace
