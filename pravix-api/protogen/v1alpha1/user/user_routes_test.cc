/*
 * Checks the user service's route table from three sides: its rows against a written table, the
 * compiled form of its paths, and the requests that result from binding a path and a query string.
 * The first test reads routes by position, so kTable has to keep the service's declaration order.
 * The others look routes up by method name through ByMethod and dereference the result, so a
 * renamed method has to be changed here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pravix-api/protogen/v1alpha1/route_test_util.h"
#include "pravix-api/protogen/v1alpha1/user/routes.h"
#include "v1alpha1/user.pb.h"

namespace {

namespace us = ::v1alpha1::user;
using pravix::routes::testing::Bind;
using pravix::routes::testing::CheckRouteTable;
using pravix::routes::testing::OpPairs;
using pravix::routes::testing::RouteRow;

// The route of one method of the service, or nullptr.
const oskel::gateway::Route* ByMethod(std::string_view method) {
  return us::Routes().Find("/v1alpha1.user.Users/" + std::string(method));
}

// Columns are method, verb, path below the common prefix, body, and whether the route has a query
// filter. The last is true for the four paged lists, whose page and search fields can come from
// the query. ListUserAccessTokens is a list too, but has no filter.
const std::vector<RouteRow> kTable = {
    {"ListUsers", "GET", "users", "", true},
    {"CheckUser", "GET", "users/check/{username}", "", false},
    {"CheckUserEmail", "GET", "users/check-user-email/{username}", "", false},
    {"GetUser", "GET", "users/{id}", "", false},
    {"CreateUser", "POST", "users", "*", false},
    {"DeleteUser", "DELETE", "users/{id}", "", false},
    {"UpdateUser", "PUT", "users/{id}", "*", false},
    {"SetUserPassword", "PUT", "users/{id}/password", "*", false},
    {"ListUserGroups", "GET", "users/{id}/groups", "", true},
    {"ListUserRoles", "GET", "users/{id}/roles", "", true},
    {"ListUserSubjects", "GET", "users/{id}/subjects", "", true},
    {"UpdateUserRoles", "PUT", "users/{id}/roles", "*", false},
    {"ListUserAccessTokens", "GET", "users/{id}/accesstokens", "", false},
    {"CreateUserAccessToken", "POST", "users/{id}/accesstoken", "*", false},
    {"DeleteUserAccessToken", "DELETE", "users/{id}/accesstokens/{aid}", "", false},
};

TEST(UserRoutes, TableMatchesTheService) {
  const auto& routes = us::Routes().routes();
  ASSERT_EQ(routes.size(), kTable.size());
  // The result, 4, matches the number of rows marked true in the last column.
  EXPECT_EQ(CheckRouteTable(routes, "/v1alpha1.user.Users/", kTable), 4);
  // ListUsers has no path variable and no body field, so its filter exists but excludes nothing.
  EXPECT_TRUE(routes[0].query_filter->empty());
  // These are one-based row numbers: 9, 10 and 11 are the group, role and subject lists at indexes
  // 8, 9 and 10. Their path binds id, so the query may not set it, while page stays open.
  for (int n : {9, 10, 11}) {
    const auto& f = *routes[n - 1].query_filter;
    EXPECT_EQ(f.encoding(), (std::map<std::string, int>{{"id", 0}})) << n;
    EXPECT_TRUE(f.Excludes("id"));
    EXPECT_FALSE(f.Excludes("page"));
  }
}

TEST(UserRoutes, Patterns) {
  using Ops = std::vector<std::pair<int, int>>;
  const auto& del = ByMethod("DeleteUserAccessToken")->pattern;
  // The pool lists literals and variable names together, in path order.
  EXPECT_EQ(del.pool(), (std::vector<std::string>{"apis", "pravix.io", "v1alpha1", "users", "id", "accesstokens", "aid"}));
  // In pairs starting with 2 or 5 the second number is an index into the pool: {2, 5} refers to
  // "accesstokens", {5, 4} to "id" and {5, 6} to "aid".
  EXPECT_EQ(OpPairs(del), (Ops{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {1, 0}, {4, 1}, {5, 4}, {2, 5}, {1, 0}, {4, 1}, {5, 6}}));
  const auto& check = ByMethod("CheckUser")->pattern;
  EXPECT_EQ(check.pool(), (std::vector<std::string>{"apis", "pravix.io", "v1alpha1", "users", "check", "username"}));
  EXPECT_EQ(OpPairs(check), (Ops{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {1, 0}, {4, 1}, {5, 5}}));
  // One path, told apart by the verb.
  EXPECT_EQ(ByMethod("GetUser")->pattern, ByMethod("DeleteUser")->pattern);
  EXPECT_EQ(ByMethod("GetUser")->pattern, ByMethod("UpdateUser")->pattern);
  EXPECT_EQ(ByMethod("ListUserRoles")->pattern, ByMethod("UpdateUserRoles")->pattern);
  EXPECT_EQ(ByMethod("ListUsers")->pattern, ByMethod("CreateUser")->pattern);
}

TEST(UserRoutes, PathVariablesWinOverTheQuery) {
  // The query carries id=u2 against u1 in the path. The filter drops the query's id without
  // failing the bind, so u1 stays, while page and page_size are still read from the query.
  us::ListUserGroupsRequest req;
  ASSERT_TRUE(Bind(*ByMethod("ListUserGroups"), "/apis/pravix.io/v1alpha1/users/u1/groups",
                   "id=u2&page=2&page_size=10", &req));
  EXPECT_EQ(req.id(), "u1");
  EXPECT_EQ(req.page(), 2);
  EXPECT_EQ(req.page_size(), 10);

  // Two variables in one path land in their own fields.
  us::DeleteUserAccessTokenRequest del;
  ASSERT_TRUE(Bind(*ByMethod("DeleteUserAccessToken"), "/apis/pravix.io/v1alpha1/users/u1/accesstokens/t9", "",
                   &del));
  EXPECT_EQ(del.id(), "u1");
  EXPECT_EQ(del.aid(), "t9");

  // The query uses the JSON name pageSize here and the schema name page_size above; both set the
  // same field.
  us::ListUsersRequest list;
  ASSERT_TRUE(Bind(*ByMethod("ListUsers"), "/apis/pravix.io/v1alpha1/users", "search=a&pageSize=5&page=0", &list));
  EXPECT_EQ(list.search(), "a");
  EXPECT_EQ(list.page_size(), 5);
}

}  // namespace
