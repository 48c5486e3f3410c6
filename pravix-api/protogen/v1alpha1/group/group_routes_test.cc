/*
 * Checks the group service's REST route table from three sides. The rows of kTable are compared
 * with the built routes by position, the compiled patterns are compared as pairs of op code and
 * operand, and sample requests go through Bind into request messages. The binding tests pick
 * routes by method name, the others by index, so they depend on the service's declaration order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pravix-api/protogen/v1alpha1/group/routes.h"
#include "pravix-api/protogen/v1alpha1/route_test_util.h"
#include "v1alpha1/group.pb.h"

namespace {

namespace gr = ::v1alpha1::group;
using pravix::routes::testing::Bind;
using pravix::routes::testing::CheckRouteTable;
using pravix::routes::testing::OpPairs;
using pravix::routes::testing::RouteRow;

// The route of one method of the service, or nullptr.
const oskel::gateway::Route* ByMethod(std::string_view method) {
  return gr::Routes().Find("/v1alpha1.group.Group/" + std::string(method));
}

// The order is significant: CheckRouteTable pairs row i with route i. The last column is false for
// "*" bodies and for requests whose fields are all taken by the path.
const std::vector<RouteRow> kTable = {
    {"CreateGroup", "POST", "groups", "*", false},
    {"ListGroups", "GET", "groups", "", true},
    {"GetGroup", "GET", "groups/{id}", "", false},
    {"DeleteGroup", "DELETE", "groups/{id}", "", false},
    {"UpdateGroup", "PUT", "groups/{id}", "*", false},
    {"GroupMembers", "GET", "groups/{id}/members", "", true},
    {"AddUserToGroup", "POST", "groups/{id}/members/{user_id}", "", false},
    {"DeleteUserFromGroup", "DELETE", "groups/{id}/members/{user_id}", "", false},
    {"ListGroupRoles", "GET", "groups/{id}/roles", "", true},
    {"ListGroupSubjects", "GET", "groups/{id}/subjects", "", true},
    {"UpdateGroupRoles", "PUT", "groups/{id}/roles", "*", false},
};

TEST(GroupRoutes, TableMatchesTheService) {
  const auto& routes = gr::Routes().routes();
  ASSERT_EQ(routes.size(), kTable.size());
  // The 4 are the rows marked true: ListGroups, GroupMembers, ListGroupRoles and
  // ListGroupSubjects.
  EXPECT_EQ(CheckRouteTable(routes, "/v1alpha1.group.Group/", kTable), 4);
  // ListGroups binds nothing from its path, so its filter exists but excludes no field.
  EXPECT_TRUE(routes[1].query_filter->empty());
  // These n count from 1, as elsewhere in the file. The field "id" has the same schema and JSON
  // name, so it gives one entry, not two.
  for (int n : {6, 9, 10}) EXPECT_EQ(routes[n - 1].query_filter->encoding(), (std::map<std::string, int>{{"id", 0}}));
}

TEST(GroupRoutes, FourShapes) {
  using Ops = std::vector<std::pair<int, int>>;
  const Ops lit = {{2, 0}, {2, 1}, {2, 2}, {2, 3}};
  // Operands 0 to 3 index the shared prefix in the pool and 4 is "id"; 5 and 6, added below, are
  // "members" and "user_id".
  const Ops var = {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {1, 0}, {4, 1}, {5, 4}};
  Ops var_lit = var;
  var_lit.emplace_back(2, 5);
  Ops two = var_lit;
  for (auto p : Ops{{1, 0}, {4, 1}, {5, 6}}) two.push_back(p);
  const auto& routes = gr::Routes().routes();
  for (int n : {1, 2}) EXPECT_EQ(OpPairs(routes[n - 1].pattern), lit) << n;
  for (int n : {3, 4, 5}) EXPECT_EQ(OpPairs(routes[n - 1].pattern), var) << n;
  for (int n : {6, 9, 10, 11}) EXPECT_EQ(OpPairs(routes[n - 1].pattern), var_lit) << n;
  for (int n : {7, 8}) EXPECT_EQ(OpPairs(routes[n - 1].pattern), two) << n;
  EXPECT_EQ(routes[6].pattern.pool(),
            (std::vector<std::string>{"apis", "pravix.io", "v1alpha1", "groups", "id", "members", "user_id"}));
  EXPECT_EQ(routes[9].pattern.pool().back(), "subjects");
}

TEST(GroupRoutes, Binding) {
  // The path has already bound id, so id=g2 in the query must not replace g1.
  gr::GroupMembersRequest members;
  ASSERT_TRUE(Bind(*ByMethod("GroupMembers"), "/apis/pravix.io/v1alpha1/groups/g1/members",
                   "id=g2&page=2&page_size=10", &members));
  EXPECT_EQ(members.id(), "g1");
  EXPECT_EQ(members.page(), 2);
  EXPECT_EQ(members.page_size(), 10);

  gr::ListGroupsRequest list;
  ASSERT_TRUE(Bind(*ByMethod("ListGroups"), "/apis/pravix.io/v1alpha1/groups", "search=dev&page=1&page_size=20",
                   &list));
  EXPECT_EQ(list.search(), "dev");
  EXPECT_EQ(list.page(), 1);
  EXPECT_EQ(list.page_size(), 20);

  gr::AddUserToGroupRequest add;
  ASSERT_TRUE(Bind(*ByMethod("AddUserToGroup"), "/apis/pravix.io/v1alpha1/groups/g1/members/u7", "", &add));
  EXPECT_EQ(add.id(), "g1");
  EXPECT_EQ(add.user_id(), "u7");

  gr::ListGroupRolesRequest roles;
  ASSERT_TRUE(Bind(*ByMethod("ListGroupRoles"), "/apis/pravix.io/v1alpha1/groups/g1/roles",
                   "type=system&authorized=true", &roles));
  EXPECT_EQ(roles.type(), "system");
  EXPECT_TRUE(roles.authorized());
}

}  // namespace

namespace {

// With body "*", the body fills the request and the path variable wins.
TEST(GroupRoutes, BodyRoutesBindPathOverBody) {
  // The id comes as q, b and g1, and g1 must remain. The body mixes addRoles with remove_roles, so
  // both spellings must parse.
  gr::UpdateGroupRolesRequest req;
  ASSERT_TRUE(Bind(*ByMethod("UpdateGroupRoles"), "/apis/pravix.io/v1alpha1/groups/g1/roles", "id=q", &req,
                   R"({"id":"b","addRoles":["r1"],"remove_roles":["r2"]})"));
  EXPECT_EQ(req.id(), "g1");
  ASSERT_EQ(req.add_roles_size(), 1);
  EXPECT_EQ(req.add_roles(0), "r1");
  EXPECT_EQ(req.remove_roles(0), "r2");
}

}  // namespace
