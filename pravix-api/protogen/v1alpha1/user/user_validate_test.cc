/*
 * Pins which user requests pass validation and the exact text of the errors. Validate reports the
 * first violation and ValidateAll joins them, and the tests use both to check the order of fields
 * as well as the rules. EmailCause feeds the e-mail table through a whole message, while the
 * parser and the host-name check are also called directly further down. Error texts are compared
 * in full, so rewording a message means editing the expected strings here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/validate/mail_address.h"
#include "platform/validate/rules.h"
#include "platform/validate/validate.h"
#include "pravix-api/protogen/v1alpha1/validate_test_util.h"
#include "v1alpha1/user.pb.h"

namespace {

namespace us = ::v1alpha1::user;
using oskel::validation::Validate;
using oskel::validation::ValidateAll;
using pravix::validation::testing::AllFields;
using pravix::validation::testing::FirstFields;
using pravix::validation::testing::Reason;
using pravix::validation::testing::Record;
using pravix::validation::testing::Repeat;
using Strs = std::vector<std::string>;

// The cause text of the e-mail check of `email`, "" when it passes.
std::string EmailCause(const std::string& email) {
  // An UpdateUserRequest passes with its other fields empty, so whatever violation comes back is
  // due to the e-mail.
  us::UpdateUserRequest r;
  r.set_email(email);
  auto e = Validate(r);
  if (!e) return "";
  EXPECT_EQ(Record(e)->Field(), "Email");
  EXPECT_EQ(Record(e)->Reason(), "value must be a valid email address");
  // EXPECT does not end the function, so the return below tests the cause again before using it.
  EXPECT_NE(Record(e)->Cause(), nullptr);
  return Record(e)->Cause() ? Record(e)->Cause()->Error() : "<no cause>";
}

TEST(UserValidate, Paging) {
  us::ListUsersRequest r;
  // Both fields break their lower bound: page_size must be at least 1 and page at least 0. The
  // first violation is PageSize, which is also the order in which the full list and the joined
  // text give them.
  r.set_page_size(0);
  r.set_page(-1);
  EXPECT_EQ(FirstFields(r), Strs{"PageSize"});
  EXPECT_EQ(Reason(r), "value must be greater than or equal to 1");
  EXPECT_EQ(AllFields(r), (Strs{"PageSize", "Page"}));
  EXPECT_EQ(ValidateAll(r)->Error(),
            "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1; "
            "invalid ListUsersRequest.Page: value must be greater than or equal to 0");
  // These are the smallest values that pass, 0 and 1.
  r.set_page(0);
  r.set_page_size(1);
  EXPECT_EQ(Validate(r), nullptr);
  us::ListUserGroupsRequest g;
  g.set_id("u");
  g.set_page_size(1);
  // Page is left at 0, which ListUsers accepts but this request refuses. The order differs too: in
  // the subject list below, Page comes before PageSize.
  EXPECT_EQ(FirstFields(g), Strs{"Page"});
  EXPECT_EQ(AllFields(us::ListUserSubjectRequest()), (Strs{"Id", "Page", "PageSize"}));
}

TEST(UserValidate, CreateUserNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit counts characters, not bytes: the last case repeats a three-byte character 63 times,
  // 189 bytes in all, and passes, while 64 one-byte letters fail.
  for (const auto& c : std::vector<Case>{{std::string(63, 'n'), true},
                                         {std::string(64, 'n'), false},
                                         {"", false},
                                         {Repeat("\xe4\xb8\xad", 63), true}}) {
    us::CreateUserRequest r;
    r.set_name(c.name);
    r.set_password("p");
    // On creation a description of 5000 characters passes; the limit of 255 tested below belongs
    // to the update request.
    r.set_description(std::string(5000, 'd'));
    EXPECT_EQ(Reason(r), c.ok ? "" : "value length must be between 1 and 63 runes, inclusive") << c.name.size();
  }
  EXPECT_EQ(AllFields(us::CreateUserRequest()), (Strs{"Name", "Password"}));
  // The id is empty here as well, but this request has no rule that reports it.
  EXPECT_EQ(AllFields(us::SetUserPasswordRequest()), Strs{"Password"});
}

TEST(UserValidate, UpdateUserDescription) {
  us::UpdateUserRequest r;
  EXPECT_EQ(Validate(r), nullptr);  // empty e-mail: no e-mail test runs
  // 255 is the last length that passes and 256 the first that fails.
  r.set_description(std::string(255, 'd'));
  EXPECT_EQ(Validate(r), nullptr);
  r.set_description(std::string(256, 'd'));
  EXPECT_EQ(Reason(r), "value length must be at most 255 runes");
  r.set_email("a@-x.com");
  // With both fields wrong, the e-mail is reported first, so a caller that stops at the first
  // violation learns of the description after fixing the address.
  EXPECT_EQ(FirstFields(r), Strs{"Email"});
  EXPECT_EQ(AllFields(r), (Strs{"Email", "Description"}));
}

// An address goes through the mail parser first, then the length limits and the host-name rules.
// The expected cause shows which stage refused it: texts starting with "mail:" come from the
// parser.
TEST(UserValidate, EmailTable) {
  const std::string label63(63, 'b'), label64(64, 'b');
  // 60 + "@" + 194 = 255 bytes.
  const std::string long_addr = std::string(60, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(63, 'd') + ".ee";
  // Guards the hand-built address. Its local part of 60 and its labels of at most 63 are within
  // their own limits, so the total of 255 is the one thing wrong with it.
  ASSERT_EQ(long_addr.size(), 255u);
  const std::string part_err = "hostname part must be non-empty and cannot exceed 63 characters";
  struct Case {
    std::string email;
    std::string cause;  // "" passes
  };
  const std::vector<Case> cases = {
      {"a@bc.de", ""},
      {"a@BC.DE", ""},
      {"a@Bc.dE", ""},
      {"Ann Example <a@bc.de>", ""},
      {"\"Ann, Example\" <a@bc.de>", ""},
      {"a@bc.de (Ann)", ""},
      {"a@123.45", ""},
      // The address grammar allows no empty domain label, so these fail in the parser.
      {"a@bc.de.", "mail: missing '@' or angle-addr"},
      {"a@bc..de", "mail: missing '@' or angle-addr"},
      {"a@\xe2\x84\xaa" "bc.de", ""},  // KELVIN SIGN lower-cases to "k"
      {"a@-x.com", "hostname parts cannot begin with hyphens"},
      {"a@x-.com", "hostname parts cannot end with hyphens"},
      {"a@x_y.com", "hostname parts can only contain alphanumeric characters or hyphens, got \"_\""},
      {"a@b\xc3\xa9.com", "hostname parts can only contain alphanumeric characters or hyphens, got \"\xc3\xa9\""},
      {"a@b\xc3\x89.com", "hostname parts can only contain alphanumeric characters or hyphens, got \"\xc3\xa9\""},
      {"a@" + label63 + ".com", ""},
      {"a@" + label64 + ".com", part_err},
      {std::string(64, 'l') + "@bc.de", ""},
      {std::string(65, 'l') + "@bc.de", "email address local phrase cannot exceed 64 characters"},
      {long_addr, "email addresses cannot exceed 254 characters"},
      {" ", "mail: no address"},
      {"abc", "mail: missing '@' or angle-addr"},
      {"Ann Example", "mail: no angle-addr"},
      {"<a@bc.de", "mail: unclosed angle-addr"},
      {"a@bc.de b@bc.de", "mail: expected single address, got \"b@bc.de\""},
      {"\"a@b\"@c.de", "hostname parts can only contain alphanumeric characters or hyphens, got \"@\""},
  };
  // The address is printed on failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(EmailCause(c.email), c.cause) << c.email;

  us::UpdateUserRequest r;
  r.set_email("a@-x.com");
  // The cause follows the reason after " | caused by: " in the full text.
  EXPECT_EQ(Validate(r)->Error(),
            "invalid UpdateUserRequest.Email: value must be a valid email address | caused by: hostname parts cannot "
            "begin with hyphens");
}

TEST(UserValidate, MailAddressParts) {
  oskel::validation::MailAddress a;
  std::string err;
  // The parser keeps the case of the domain, so the lower-casing seen in the table above belongs
  // to the later check.
  ASSERT_TRUE(oskel::validation::ParseMailAddress("Ann <ann@Example.org>", &a, &err)) << err;
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.address, "ann@Example.org");
  // The quotes are syntax and are removed, but the space they protected stays in the address.
  ASSERT_TRUE(oskel::validation::ParseMailAddress("\"x y\"@e.org", &a, &err)) << err;
  EXPECT_EQ(a.address, "x y@e.org");
  EXPECT_FALSE(oskel::validation::ParseMailAddress("", &a, &err));
  EXPECT_EQ(err, "mail: no address");
  // An unquoted local part may not start with a dot. The error text is not checked for this case.
  EXPECT_FALSE(oskel::validation::ParseMailAddress(".a@e.org", &a, &err));
}

TEST(UserValidate, RoleType) {
  // The type filter is optional: the empty string is one of the three allowed values.
  for (const std::string t : {"", "system", "custom"}) {
    us::ListUserRolesRequest r;
    // The other fields get valid values so that Type is the one field that can fail.
    r.set_id("u");
    r.set_page(1);
    r.set_page_size(1);
    r.set_type(t);
    EXPECT_EQ(Validate(r), nullptr) << t;
  }
  // Matching is exact, so a capital letter or a space at either end is refused.
  for (const std::string t : {"System", "system ", " system", "all"}) {
    us::ListUserRolesRequest r;
    r.set_id("u");
    r.set_page(1);
    r.set_page_size(1);
    r.set_type(t);
    EXPECT_EQ(FirstFields(r), Strs{"Type"}) << t;
    // The space before the closing bracket is the empty string, printed as the last entry of the
    // list.
    EXPECT_EQ(Reason(r), "value must be in list [system custom ]");
  }
}

TEST(UserValidate, Uuids) {
  // Hex digits pass in lower case, upper case or a mix of the two.
  for (const std::string id : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                                "123e4567-E89B-12d3-A456-426614174000", "00000000-0000-0000-0000-000000000000"}) {
    us::ListUserAccessTokensRequest r;
    r.set_id(id);
    EXPECT_EQ(Validate(r), nullptr) << id;
  }
  // Just the plain form with hyphens is accepted. Without hyphens, in braces, with a urn prefix,
  // with a trailing newline, empty, or with a letter beyond f, the value fails, although some UUID
  // parsers would take a few of these.
  for (const std::string id :
       {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000\n", "",
        "123e4567-e89b-12d3-a456-42661417400g"}) {
    us::ListUserAccessTokensRequest r;
    r.set_id(id);
    auto e = Validate(r);
    // The test has to stop here if there is no error, as the lines below read from it.
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(Record(e)->Reason(), "value must be a valid UUID");
    ASSERT_NE(Record(e)->Cause(), nullptr);
    EXPECT_EQ(Record(e)->Cause()->Error(), "invalid uuid format");
  }
  us::DeleteUserAccessTokenRequest d;
  EXPECT_EQ(FirstFields(d), Strs{"Id"});
  EXPECT_EQ(AllFields(d), (Strs{"Id", "Aid"}));
  // In the joined text each violation keeps its own cause, and "; " separates one violation from
  // the next.
  EXPECT_EQ(ValidateAll(d)->Error(),
            "invalid DeleteUserAccessTokenRequest.Id: value must be a valid UUID | caused by: invalid uuid format; "
            "invalid DeleteUserAccessTokenRequest.Aid: value must be a valid UUID | caused by: invalid uuid format");
  // The Id is the one field reported for an empty request, so the rest of it may be left unset.
  EXPECT_EQ(AllFields(us::CreateUserAccessTokenRequest()), Strs{"Id"});
}

TEST(UserValidate, RolesAndResponses) {
  us::UpdateUserRolesRequest r;
  EXPECT_EQ(FirstFields(r), Strs{"Id"});
  // A plain "u" is enough for this Id, unlike the access token requests, which demand a UUID.
  r.set_id("u");
  // The list's entries have no rule of their own, so an empty role name passes validation and has
  // to be dealt with by the code that uses it.
  r.add_add_roles("");
  EXPECT_EQ(Validate(r), nullptr);
  us::ListUsersResponse lu;
  // An added item with no fields set is valid inside a list.
  lu.add_items();
  EXPECT_EQ(ValidateAll(lu), nullptr);
  EXPECT_EQ(ValidateAll(us::ListUserRolesResponse()), nullptr);
  // These two requests accept an empty message, so a missing id or username is not reported by
  // validation.
  EXPECT_EQ(ValidateAll(us::GetUserRequest()), nullptr);
  EXPECT_EQ(ValidateAll(us::CheckUserEmailRequest()), nullptr);
  // A null message counts as valid. The cast picks the message type, which a bare nullptr could
  // not tell the compiler.
  EXPECT_EQ(Validate(static_cast<const us::UpdateUserRequest*>(nullptr)), nullptr);
}

}  // namespace

namespace {

// The host-name test on its own sees hosts the address grammar never hands it.
TEST(UserValidate, HostnameTable) {
  struct Case {
    std::string host;
    std::string err;
  };
  const std::string part_err = "hostname part must be non-empty and cannot exceed 63 characters";
  // One trailing dot is allowed, but a lone "." leaves an empty label. The two long hosts sit on
  // either side of the limit: three labels of 63, one of 61 and three dots make 253 and pass, and
  // one letter more makes 254. In the error text a quote or control character is escaped, and a
  // byte that is not valid UTF-8 appears as the replacement character.
  const std::vector<Case> cases = {
      {"bc.de.", ""},
      {"bc..de", part_err},
      {"", part_err},
      {".", part_err},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), ""},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       "hostname cannot exceed 253 characters"},
      {"a\"b.c", "hostname parts can only contain alphanumeric characters or hyphens, got \"\\\"\""},
      {"a\x01" "b.c", "hostname parts can only contain alphanumeric characters or hyphens, got \"\\x01\""},
      {"a\xff" "b.c", "hostname parts can only contain alphanumeric characters or hyphens, got \"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // The check returns null for a valid host, which is compared as an empty text.
    auto e = oskel::validation::CheckHostnameFormat(c.host);
    EXPECT_EQ(e ? e->Error() : "", c.err) << c.host;
  }
}

}  // namespace
