/*
 * Pins down the validation rules of the workspace messages: which fields are checked, in what
 * order, and with what wording. Each test builds a message and passes it to Validate, which stops
 * at the first failure, or to ValidateAll, which gathers the failures into a list; null means the
 * message passed. The helpers FirstFields, AllFields and Reason reduce a result to field names or
 * a reason text, so an expected list fixes the order of the checks as well as their number. Fields
 * that look as if they should be limited but are not have cases here too, so adding a rule to them
 * breaks a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/validate/validate.h"
#include "pravix-api/protogen/v1alpha1/validate_test_util.h"
#include "v1alpha1/workspace.pb.h"

namespace {

namespace ws = ::v1alpha1::workspace;
using pravix::validation::testing::AllFields;
using pravix::validation::testing::FirstFields;
using pravix::validation::testing::List;
using pravix::validation::testing::Reason;
using pravix::validation::testing::Record;
using pravix::validation::testing::Repeat;
using oskel::validation::Validate;
using oskel::validation::ValidateAll;
using Strs = std::vector<std::string>;

// Separates a count of characters from a count of bytes: 64 repeats are 64 runes but 192 bytes, so
// a limit of 64 that counted bytes would refuse them.
const std::string kThreeBytes = "\xe4\xb8\xad";  // one character, three bytes

// The casts give the null pointer a message type, which a bare nullptr lacks. An absent message
// counts as valid, even CreateFolderRequest, whose empty form fails three rules.
TEST(WorkspaceValidate, AbsentMessagesPass) {
  EXPECT_EQ(Validate(static_cast<const ws::CreateFolderRequest*>(nullptr)), nullptr);
  EXPECT_EQ(ValidateAll(static_cast<const ws::FolderTree*>(nullptr)), nullptr);
}

// Zero is the boundary and also the proto default, so an id that was not set is refused just like
// a negative one.
TEST(WorkspaceValidate, GreaterThanZero) {
  for (int v : {0, -1}) {
    ws::GetWorkspaceRequest r;
    r.set_workspace_id(v);
    auto e = Validate(r);
    ASSERT_NE(e, nullptr) << v;
    EXPECT_EQ(Record(e)->Field(), "WorkspaceId");
    EXPECT_EQ(Record(e)->Reason(), "value must be greater than 0");
    EXPECT_EQ(e->Error(), "invalid GetWorkspaceRequest.WorkspaceId: value must be greater than 0");
    EXPECT_EQ(Record(e)->ErrorName(), "GetWorkspaceRequestValidationError");
    // The rule fails on the field's own value, so the record carries no key mark and no nested
    // cause.
    EXPECT_FALSE(Record(e)->Key());
    EXPECT_EQ(Record(e)->Cause(), nullptr);
  }
  ws::GetWorkspaceRequest ok;
  ok.set_workspace_id(1);
  EXPECT_EQ(Validate(ok), nullptr);
  // DeleteWorkspaceRequest and ListMembersRolesByFolderRequest check nothing.
  EXPECT_EQ(ValidateAll(ws::DeleteWorkspaceRequest()), nullptr);
  EXPECT_EQ(ValidateAll(ws::ListMembersRolesByFolderRequest()), nullptr);

  ws::GetFolderRequest f;
  EXPECT_EQ(FirstFields(f), Strs{"FolderId"});
  // ValidateAll wraps even a single failure in a list, whose name ends in MultiError where the
  // single record's ends in ValidationError.
  auto all = ValidateAll(f);
  ASSERT_NE(List(all), nullptr);
  EXPECT_EQ(List(all)->AllErrors().size(), 1u);
  EXPECT_EQ(List(all)->ErrorName(), "GetFolderRequestMultiError");
}

// Alias has a lower and an upper bound, name only an upper one, so an empty name passes where an
// empty alias does not.
TEST(WorkspaceValidate, AliasAndNameLengths) {
  struct Case {
    std::string alias;
    bool ok;
  };
  // Both sides of each bound: 0 fails, 1 passes, 64 passes, 65 fails. The single blank passes
  // because the text is measured without trimming, and 64 three-byte characters pass although they
  // take 192 bytes.
  const std::vector<Case> cases = {
      {"", false}, {" ", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {Repeat(kThreeBytes, 64), true}, {Repeat(kThreeBytes, 65), false},
  };
  for (const auto& c : cases) {
    ws::CreateWorkspaceRequest r;
    r.set_alias(c.alias);
    // A valid parent id leaves the alias as the field under test; Reason gives an empty string
    // when the request passes.
    r.set_parent_folder_id(1);
    EXPECT_EQ(Reason(r), c.ok ? "" : "value length must be between 1 and 64 runes, inclusive") << c.alias.size();
  }
  ws::CreateFolderRequest f;
  f.set_alias("a");
  f.set_parent_folder_id(1);
  EXPECT_EQ(Validate(f), nullptr);  // empty name passes its upper bound
  f.set_name(std::string(64, 'n'));
  EXPECT_EQ(Validate(f), nullptr);
  f.set_name(std::string(65, 'n'));
  EXPECT_EQ(Reason(f), "value length must be at most 64 runes");
}

// The request breaks three rules at once: a name of 65 characters, an empty alias and a parent id
// of 0. The first-failure mode must report the one that heads the full list.
TEST(WorkspaceValidate, CreateFolderOrderInBothModes) {
  ws::CreateFolderRequest r;
  r.set_name(std::string(65, 'x'));
  EXPECT_EQ(FirstFields(r), Strs{"Name"});
  EXPECT_EQ(AllFields(r), (Strs{"Name", "Alias", "ParentFolderId"}));
  // The list's text is the text of each failure in check order, joined with "; ".
  EXPECT_EQ(ValidateAll(r)->Error(),
            "invalid CreateFolderRequest.Name: value length must be at most 64 runes; "
            "invalid CreateFolderRequest.Alias: value length must be between 1 and 64 runes, inclusive; "
            "invalid CreateFolderRequest.ParentFolderId: value must be greater than 0");
}

// Empty requests show which fields are required and in which order. ResourceScope is missing from
// these lists because an empty scope is allowed.
TEST(WorkspaceValidate, BindingRequests) {
  EXPECT_EQ(AllFields(ws::BindExclusiveResourceToWorkspaceRequest()),
            (Strs{"WorkspaceId", "ResourceName", "ResourceType", "Quorlent"}));
  EXPECT_EQ(AllFields(ws::BindSharedResourceToWorkspaceRequest()),
            (Strs{"WorkspaceId", "ResourceName", "ResourceType", "Quorlent"}));
  EXPECT_EQ(AllFields(ws::UnbindResourceFromWorkspaceRequest()),
            (Strs{"WorkspaceId", "ResourceName", "ResourceType", "Quorlent"}));
  // Workspace id is checked last here, first in the plain shared binding.
  EXPECT_EQ(AllFields(ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest()),
            (Strs{"ResourceName", "ResourceType", "Quorlent", "WorkspaceId"}));
  EXPECT_EQ(FirstFields(ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest()), Strs{"ResourceName"});
  EXPECT_EQ(FirstFields(ws::BindSharedResourceToWorkspaceRequest()), Strs{"WorkspaceId"});

  // Generic because the request classes are separate generated types that merely share setter
  // names. It gives the required fields valid values, so only the scope can still fail.
  auto filled = [](auto& r, const std::string& scope) {
    r.set_workspace_id(1);
    r.set_resource_name("n");
    r.set_resource_type("cluster");
    r.set_quorlent("lumarch");
    r.set_resource_scope(scope);
  };
  // The scope may be empty or up to 128 runes long; the last value has 128 runes in 384 bytes.
  for (const std::string& scope : {std::string(), std::string(128, 's'), Repeat(kThreeBytes, 128)}) {
    ws::BindExclusiveResourceToWorkspaceRequest a;
    filled(a, scope);
    EXPECT_EQ(Validate(a), nullptr);
    ws::BindSharedResourceToWorkspaceRequest b;
    filled(b, scope);
    EXPECT_EQ(Validate(b), nullptr);
  }
  // One rune over the limit fails for either kind of binding, with one-byte characters here and
  // three-byte ones below.
  ws::BindExclusiveResourceToWorkspaceRequest a;
  filled(a, std::string(129, 's'));
  EXPECT_EQ(FirstFields(a), Strs{"ResourceScope"});
  EXPECT_EQ(Reason(a), "value length must be at most 128 runes");
  ws::BindSharedResourceToWorkspaceRequest b;
  filled(b, Repeat(kThreeBytes, 129));
  EXPECT_EQ(Reason(b), "value length must be at most 128 runes");
  // Unbinding puts no such limit on the scope: 1000 characters pass. Clearing one required field
  // afterwards must report that field alone, with the long scope still in place.
  ws::UnbindResourceFromWorkspaceRequest u;
  filled(u, std::string(1000, 's'));
  EXPECT_EQ(Validate(u), nullptr);
  u.set_quorlent("");
  EXPECT_EQ(AllFields(u), Strs{"Quorlent"});
}

TEST(WorkspaceValidate, AuthorizationRequests) {
  EXPECT_EQ(FirstFields(ws::AuthorizeRequest()), Strs{"FolderId"});
  EXPECT_EQ(AllFields(ws::AuthorizeRequest()), (Strs{"FolderId", "RoleName", "MemberName", "MemberType", "MemberId"}));
  EXPECT_EQ(AllFields(ws::DeauthorizeRequest()),
            (Strs{"FolderId", "RoleName", "MemberName", "MemberType", "MemberId"}));
  // Reauthorizing needs the old and the new role name, checked in that order, where the other two
  // requests need a single role name.
  EXPECT_EQ(AllFields(ws::ReauthorizeRequest()),
            (Strs{"FolderId", "OldRoleName", "NewRoleName", "MemberName", "MemberType", "MemberId"}));
  // The text fields need at least one character, and a blank counts as one. The loop writes
  // through the mutable pointers, so the four fields hold " " and the request passes.
  ws::AuthorizeRequest blank;
  blank.set_folder_id(1);
  for (auto* s : {blank.mutable_role_name(), blank.mutable_member_name(), blank.mutable_member_type(),
                  blank.mutable_member_id()})
    *s = " ";
  EXPECT_EQ(ValidateAll(blank), nullptr);
}

// The workspace id of -5 and the quota entry with an empty key and value are set on purpose:
// neither may show up among the failures.
TEST(WorkspaceValidate, QuotaRequests) {
  ws::UpdateQuotaCheckRequest q;
  q.set_workspace_id(-5);
  (*q.mutable_quota_hard())[""] = "";
  EXPECT_EQ(AllFields(q), (Strs{"ResourceName", "ResourceType", "Quorlent", "ResourceScope"}));
  q.set_resource_name("n");
  q.set_resource_type("t");
  q.set_quorlent("m");
  // Here the scope is required, unlike in the binding requests, yet 500 characters pass where
  // those stop at 128.
  q.set_resource_scope(std::string(500, 's'));
  EXPECT_EQ(ValidateAll(q), nullptr);

  ws::SetQuotaHardForWorkspaceSharedResourceRequest s;
  auto e = Validate(s);
  ASSERT_NE(Record(e), nullptr);
  EXPECT_EQ(Record(e)->ErrorName(), "SetQuotaHardForWorkspaceSharedResourceRequestValidationError");
  EXPECT_EQ(e->Error(),
            "invalid SetQuotaHardForWorkspaceSharedResourceRequest.WorkspaceResourceId: value must be greater than 0");
  auto all = ValidateAll(s);
  ASSERT_NE(List(all), nullptr);
  EXPECT_EQ(List(all)->ErrorName(), "SetQuotaHardForWorkspaceSharedResourceRequestMultiError");
  // With one failure there is nothing to join, so the list's text equals that of the single
  // record.
  EXPECT_EQ(all->Error(), e->Error());

  EXPECT_EQ(AllFields(ws::GetWorkspaceSharedResourceQuotaRequest()), (Strs{"WorkspaceId", "ResourceName", "ResourceType"}));
}

// The two listings count pages differently: users accept page 0, groups start at page 1. That is
// why an empty groups request also fails on Page while an empty users request does not.
TEST(WorkspaceValidate, FolderMemberListings) {
  EXPECT_EQ(AllFields(ws::FolderListUsersRequest()), (Strs{"PageSize", "FolderId"}));
  EXPECT_EQ(AllFields(ws::FolderListGroupsRequest()), (Strs{"Page", "PageSize", "FolderId"}));
  ws::FolderListUsersRequest u;
  u.set_page(-1);
  u.set_page_size(1);
  u.set_folder_id(1);
  // Page -1 is the first value below the users' lower bound of 0; size and folder id are valid so
  // that this is the reason reported.
  EXPECT_EQ(Reason(u), "value must be greater than or equal to 0");
  ws::FolderListGroupsRequest g;
  g.set_page(0);
  g.set_page_size(1);
  g.set_folder_id(1);
  EXPECT_EQ(Reason(g), "value must be greater than or equal to 1");
  EXPECT_EQ(AllFields(ws::FolderListPermissionsRequest()), Strs{"FolderId"});
  EXPECT_EQ(AllFields(ws::ListAvailableExclusiveResourcesByWorkspaceRequest()), Strs{"WorkspaceId"});
  EXPECT_EQ(AllFields(ws::ListAvailableSharedResourcesByWorkspaceRequest()), Strs{"WorkspaceId"});
}

// These listings take negative paging values as they are, in contrast to the folder member
// listings, so code behind them cannot count on validation for a usable page or size.
TEST(WorkspaceValidate, PagingAndResponsesNeverFail) {
  ws::ListWorkspacesRequest lw;
  lw.set_page(-3);
  lw.set_page_size(-3);
  EXPECT_EQ(ValidateAll(lw), nullptr);
  ws::ListExclusiveResourcesByWorkspaceRequest le;
  le.set_workspace_id(1);
  le.set_page(-1);
  EXPECT_EQ(ValidateAll(le), nullptr);

  // Items inside a response are accepted too, both an empty one and one with id -1, a value that
  // GetWorkspaceRequest refuses.
  ws::ListWorkspacesResponse r;
  r.add_items();
  r.add_items()->set_id(-1);
  EXPECT_EQ(Validate(r), nullptr);
  EXPECT_EQ(ValidateAll(r), nullptr);
  ws::FolderListGroupsResponse g;
  g.add_items();
  EXPECT_EQ(ValidateAll(g), nullptr);
  EXPECT_EQ(ValidateAll(ws::GetWorkspaceResponse()), nullptr);
  EXPECT_EQ(ValidateAll(ws::GetFolderResponse()), nullptr);
  // The status is cast from a bare number and passes unchanged.
  ws::ResourceInfo info;
  info.set_cluster_status(static_cast<ws::ClusterStatus>(77));
  EXPECT_EQ(ValidateAll(info), nullptr);
}

// Builds a tree 201 levels deep to show that nesting alone neither fails validation nor exhausts
// it. Each of the 200 rounds adds two children, so the tree holds 1 + 2 * 200 = 401 nodes.
TEST(WorkspaceValidate, DeepFolderTreePasses) {
  ws::ListFolderTreeResponse resp;
  ws::FolderTree* node = resp.mutable_folder_tree();
  for (int depth = 0; depth < 200; ++depth) {
    // Parent ids run from 0 down to -199 and the permission is a cast number; neither is checked
    // at any depth.
    node->set_parent_id(-depth);
    node->add_permissions(static_cast<ws::FolderPermission>(99));
    // The first child stays a leaf and the second becomes the next node, so each level has a
    // branch that ends beside the one that goes on.
    node->add_children()->set_name("sibling");
    node = node->add_children();
  }
  EXPECT_EQ(Validate(resp), nullptr);
  EXPECT_EQ(ValidateAll(resp), nullptr);
}

}  // namespace
