/*
 * Checks the validation rules of the group messages at their limits. Validate and FirstFields show
 * the first broken rule, while ValidateAll and AllFields show every one, in field order. Most
 * tests start from a default message, whose empty strings and zero numbers already break the
 * rules, and then set fields until it passes. Field names in the errors are in the Go style, such
 * as UserId for user_id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/validate/validate.h"
#include "pravix-api/protogen/v1alpha1/validate_test_util.h"
#include "v1alpha1/group.pb.h"

namespace {

namespace gr = ::v1alpha1::group;
using oskel::validation::Validate;
using oskel::validation::ValidateAll;
using pravix::validation::testing::AllFields;
using pravix::validation::testing::FirstFields;
using pravix::validation::testing::List;
using pravix::validation::testing::Reason;
using pravix::validation::testing::Record;
using pravix::validation::testing::Repeat;
using Strs = std::vector<std::string>;

TEST(GroupValidate, Ids) {
  gr::GroupRequest r;
  EXPECT_EQ(FirstFields(r), Strs{"Id"});
  EXPECT_EQ(Reason(r), "value length must be at least 1 runes");
  // One space is one rune, so it meets the minimum: the value is not trimmed.
  r.set_id(" ");
  EXPECT_EQ(Validate(r), nullptr);
  EXPECT_EQ(AllFields(gr::AddUserToGroupRequest()), (Strs{"Id", "UserId"}));
  EXPECT_EQ(AllFields(gr::DeleteUserFromGroupRequest()), (Strs{"Id", "UserId"}));
}

TEST(GroupValidate, NameAndDescriptionLengths) {
  struct Case {
    std::string name;
    std::string desc;
    std::string reason;
  };
  // Each pair goes through both create and update, which must give the same reason. Lengths count
  // runes, not bytes: the 64 three-byte characters take 192 bytes and still pass. The description
  // has no minimum, so 255 passes and 256 fails.
  const std::vector<Case> cases = {
      {"", "", "value length must be between 1 and 64 runes, inclusive"},
      {std::string(64, 'n'), "", ""},
      {std::string(65, 'n'), "", "value length must be between 1 and 64 runes, inclusive"},
      {Repeat("\xe4\xb8\xad", 64), "", ""},
      {"n", std::string(255, 'd'), ""},
      {"n", std::string(256, 'd'), "value length must be at most 255 runes"},
  };
  for (const auto& c : cases) {
    gr::CreateGroupRequest r;
    r.set_name(c.name);
    r.set_description(c.desc);
    EXPECT_EQ(Reason(r), c.reason) << c.name.size() << "/" << c.desc.size();
    gr::UpdateGroupRequest u;
    u.set_id("g");
    u.set_name(c.name);
    u.set_description(c.desc);
    EXPECT_EQ(Reason(u), c.reason);
  }
  // All three fields are wrong here, which shows the difference between stopping at Id and
  // collecting the rest.
  gr::UpdateGroupRequest u;
  u.set_name(std::string(65, 'n'));
  u.set_description(std::string(256, 'd'));
  EXPECT_EQ(FirstFields(u), Strs{"Id"});
  EXPECT_EQ(AllFields(u), (Strs{"Id", "Name", "Description"}));
}

TEST(GroupValidate, Paging) {
  gr::ListGroupsRequest r;
  // Page stays 0 and fails alone. ValidateAll still returns a list, holding that one error.
  r.set_page_size(1);
  EXPECT_EQ(FirstFields(r), Strs{"Page"});
  auto all = ValidateAll(r);
  ASSERT_NE(List(all), nullptr);
  EXPECT_EQ(List(all)->AllErrors().size(), 1u);
  r.set_page(1);
  EXPECT_EQ(Validate(r), nullptr);
  r.set_page(-1);
  EXPECT_EQ(FirstFields(r), Strs{"Page"});

  gr::ListGroupsRequest zero;
  EXPECT_EQ(FirstFields(zero), Strs{"Page"});
  EXPECT_EQ(AllFields(zero), (Strs{"Page", "PageSize"}));
  EXPECT_EQ(ValidateAll(zero)->Error(),
            "invalid ListGroupsRequest.Page: value must be greater than or equal to 1; "
            "invalid ListGroupsRequest.PageSize: value must be greater than or equal to 1");
  gr::GroupMembersRequest m;
  m.set_id("g");
  m.set_page_size(1);
  EXPECT_EQ(Validate(m)->Error(), "invalid GroupMembersRequest.Page: value must be greater than or equal to 1");
  EXPECT_EQ(AllFields(gr::ListGroupSubjectRequest()), (Strs{"Id", "Page", "PageSize"}));
}

TEST(GroupValidate, RoleType) {
  // The page argument also sets page_size, so 0 breaks both paging rules at once and 1 meets both.
  auto req = [](const std::string& id, int page, const std::string& type) {
    gr::ListGroupRolesRequest r;
    r.set_id(id);
    r.set_page(page);
    r.set_page_size(page);
    r.set_type(type);
    return r;
  };
  // The empty string is a list member, so an unset type passes. It also explains the space before
  // the closing bracket in the message below.
  for (const std::string t : {"system", "custom", ""}) EXPECT_EQ(Validate(req("g", 1, t)), nullptr) << t;
  // Matching is exact: neither letter case nor surrounding spaces are forgiven.
  for (const std::string t : {"System", "SYSTEM", " system", "system ", "all"}) {
    auto e = Validate(req("g", 1, t));
    ASSERT_NE(e, nullptr) << t;
    EXPECT_EQ(e->Error(), "invalid ListGroupRolesRequest.Type: value must be in list [system custom ]");
    EXPECT_EQ(Record(e)->ErrorName(), "ListGroupRolesRequestValidationError");
  }
  EXPECT_EQ(std::string("value must be in list [system custom ]").size(), 38u);
  EXPECT_EQ(AllFields(gr::ListGroupRolesRequest()), (Strs{"Id", "Page", "PageSize"}));
  EXPECT_EQ(FirstFields(req("", 0, "admin")), Strs{"Id"});
  EXPECT_EQ(AllFields(req("", 0, "admin")), (Strs{"Id", "Page", "PageSize", "Type"}));
  EXPECT_EQ(AllFields(req("", 1, "admin")), (Strs{"Id", "Type"}));
}

TEST(GroupValidate, RolesAndResponses) {
  gr::UpdateGroupRolesRequest r;
  EXPECT_EQ(FirstFields(r), Strs{"Id"});
  r.set_id("g");
  // The role lists carry no rule for their items, so empty and duplicate entries pass.
  r.add_add_roles("");
  r.add_add_roles("");
  r.add_remove_roles("x");
  EXPECT_EQ(Validate(r), nullptr);

  // Responses pass whatever they hold, even a negative total or an unlisted role type.
  gr::ListGroupsResponse l;
  l.add_items();
  l.add_items()->set_name("");
  EXPECT_EQ(ValidateAll(l), nullptr);
  gr::ListGroupRolesResponse roles;
  roles.add_items()->set_type("anything");
  roles.mutable_pagination()->set_total(-4);
  EXPECT_EQ(Validate(roles), nullptr);
  EXPECT_EQ(ValidateAll(gr::GetGroupResponse()), nullptr);
  EXPECT_EQ(ValidateAll(gr::GroupMembersResponse()), nullptr);
  EXPECT_EQ(ValidateAll(gr::ListGroupSubjectResponse()), nullptr);
  // A null message yields no error. The cast gives the null pointer its message type.
  EXPECT_EQ(Validate(static_cast<const gr::CreateGroupRequest*>(nullptr)), nullptr);
}

}  // namespace
