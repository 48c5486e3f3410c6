/*
 * Checks the workspace gateway routes against a hand-written table, then looks at what each route
 * was compiled into: its pattern operations, its string pool and its query filter. The last test
 * sends sample paths and query strings through the routes and reads the filled requests. Several
 * tests pick routes by position, so the order of the service's methods matters throughout: adding
 * or moving a method shifts the numbers used here.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pravix-api/protogen/v1alpha1/route_test_util.h"
#include "pravix-api/protogen/v1alpha1/workspace/routes.h"
#include "v1alpha1/workspace.pb.h"

namespace {

namespace gw = oskel::gateway;
namespace ws = ::v1alpha1::workspace;
using pravix::routes::testing::Bind;
using pravix::routes::testing::CheckRouteTable;
using pravix::routes::testing::OpPairs;
using pravix::routes::testing::RouteRow;

// The route of one method of the service, or nullptr.
const oskel::gateway::Route* ByMethod(std::string_view method) {
  // The lookup key is the full gRPC method path, such as
  // "/v1alpha1.workspace.Workspace/GetFolder". The binding test dereferences the result directly,
  // so the names it passes must exist in the table.
  return ws::Routes().Find("/v1alpha1.workspace.Workspace/" + std::string(method));
}

// Rows follow the service's declaration order. The columns are the method, the HTTP verb, the path
// below "/apis/pravix.io/v1alpha1/", the body selector and whether the route has a query filter.
// POST and PUT rows take the whole request from the body ("*"); GET and DELETE rows have no body.
const std::vector<RouteRow> kTable = {
    {"ListWorkspaces", "GET", "workspaces", "", true},
    {"ListExclusiveResourcesByWorkspace", "GET", "workspaces/{workspace_id}/exclusiveresources", "", true},
    {"ListSharedResourcesByWorkspace", "GET", "workspaces/{workspace_id}/sharedresources", "", true},
    {"ListAvailableExclusiveResourcesByWorkspace", "GET", "workspaces/{workspace_id}/available-exclusiveresources", "",
     true},
    {"ListAvailableSharedResourcesByWorkspace", "GET", "workspaces/{workspace_id}/available-sharedresources", "", true},
    {"BindExclusiveResourceToWorkspace", "POST", "workspaces/{workspace_id}/bind-exclusiveresource", "*", false},
    {"BindSharedResourceToWorkspace", "POST", "workspaces/{workspace_id}/bind-sharedresource", "*", false},
    {"UnbindResourceFromWorkspace", "PUT", "workspaces/{workspace_id}/unbind-resource", "*", false},
    {"CreateWorkspace", "POST", "workspaces", "*", false},
    {"GetWorkspace", "GET", "workspaces/{workspace_id}", "", false},
    {"DeleteWorkspace", "DELETE", "workspaces/{workspace_id}", "", false},
    {"ListMembersRolesByWorkspace", "GET", "workspaces/{workspace_id}/members-roles", "", true},
    {"ListFolders", "GET", "folders", "", true},
    {"ListFolderTree", "GET", "folders-tree", "", false},
    {"CreateFolder", "POST", "folders", "*", false},
    {"GetFolder", "GET", "folders/{folder_id}", "", false},
    {"DeleteFolder", "DELETE", "folders/{folder_id}", "", false},
    {"UpdateFolder", "PUT", "folders/{folder_id}", "*", false},
    {"Authorize", "POST", "folders/{folder_id}/authorize", "*", false},
    {"Deauthorize", "PUT", "folders/{folder_id}/deauthorize", "*", false},
    {"Reauthorize", "PUT", "folders/{folder_id}/reauthorize", "*", false},
    {"ListMembersRolesByFolder", "GET", "folders/{folder_id}/members-roles", "", true},
    {"ListExclusiveResourceTypes", "GET", "exclusiveresource-types", "", false},
    {"ListSharedResourceTypes", "GET", "sharedresource-types", "", false},
    {"BindSharedResourceAndSetQuotaHardToWorkspace", "POST", "workspaces/{workspace_id}/bind-sharedresource-setquota",
     "*", false},
    {"SetQuotaHardForWorkspaceSharedResource", "PUT", "workspace-sharedresource-quota-hard", "*", false},
    {"GetWorkspaceSharedResourceQuota", "GET", "workspace-sharedresource-quota", "", true},
    {"ListResourceQuotaTypes", "GET", "resourcequota-types", "", false},
    {"UpdateQuotaCheck", "POST", "update-quota-check", "*", false},
    {"FolderListUsers", "GET", "folders/{folder_id}/users", "", true},
    {"FolderListGroups", "GET", "folders/{folder_id}/groups", "", true},
    {"FolderListPermissions", "GET", "folders/{folder_id}/permissions", "", false},
};

TEST(WorkspaceRoutes, TableMatchesTheService) {
  const auto& routes = ws::Routes().routes();
  // A size mismatch ends the test here, before the rows are compared.
  ASSERT_EQ(routes.size(), kTable.size());
  // Eleven is the number of rows whose last column is true; changing that column in a row changes
  // this count too.
  EXPECT_EQ(CheckRouteTable(routes, "/v1alpha1.workspace.Workspace/", kTable), 11);
}

TEST(WorkspaceRoutes, ThreeShapes) {
  using Ops = std::vector<std::pair<int, int>>;
  // Each pair is an operation code and its operand. Code 2 pushes the literal at that pool index,
  // so this list matches four fixed segments, for example apis, pravix.io, v1alpha1, workspaces.
  const Ops lit4 = {{2, 0}, {2, 1}, {2, 2}, {2, 3}};
  // After the four literals, {1, 0} pushes one path segment, {4, 1} joins the last one into a
  // value, and {5, 4} stores it under the name at pool index 4, such as workspace_id.
  const Ops var = {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {1, 0}, {4, 1}, {5, 4}};
  Ops var_lit = var;
  // A trailing literal takes pool index 5 because index 4 already holds the variable's name.
  var_lit.emplace_back(2, 5);
  const auto& routes = ws::Routes().routes();
  // The numbers are one-based method positions, hence n - 1. The three loops name 11, 5 and 16
  // routes, which together cover all 32.
  for (int n : {1, 9, 13, 14, 15, 23, 24, 26, 27, 28, 29}) {
    const auto& p = routes[n - 1].pattern;
    EXPECT_EQ(OpPairs(p), lit4) << n;
    // The size is asserted first because the next lines index into the pool.
    ASSERT_EQ(p.pool().size(), 4u) << n;
    EXPECT_EQ(p.pool()[0], "apis");
    EXPECT_EQ(p.pool()[1], "pravix.io");
    EXPECT_EQ(p.pool()[2], "v1alpha1");
  }
  for (int n : {10, 11, 16, 17, 18}) EXPECT_EQ(OpPairs(routes[n - 1].pattern), var) << n;
  for (int n : {2, 3, 4, 5, 6, 7, 8, 12, 19, 20, 21, 22, 25, 30, 31, 32})
    EXPECT_EQ(OpPairs(routes[n - 1].pattern), var_lit) << n;
  // Pool order explains the operands above: workspace_id is entry 4 and exclusiveresources entry
  // 5. The second route is ListExclusiveResourcesByWorkspace.
  EXPECT_EQ(routes[1].pattern.pool(),
            (std::vector<std::string>{"apis", "pravix.io", "v1alpha1", "workspaces", "workspace_id",
                                      "exclusiveresources"}));
  EXPECT_EQ(routes[15].pattern.pool(),
            (std::vector<std::string>{"apis", "pravix.io", "v1alpha1", "folders", "folder_id"}));
  EXPECT_EQ(routes[13].pattern.pool().back(), "folders-tree");
}

TEST(WorkspaceRoutes, FiltersNamePathVariablesUnderBothNames) {
  const auto& routes = ws::Routes().routes();
  const std::map<std::string, int> ws_enc = {{"workspace_id", 0}, {"workspaceId", 1}};
  const std::map<std::string, int> folder_enc = {{"folder_id", 0}, {"folderId", 1}};
  // Read as a double array, workspace_id has code 0: base[0] + 0 = 1 and check[1] = 1 leads to
  // state 1. The end marker has code 2, so base[1] + 2 = 3 and check[3] = 2 completes the match.
  // By the same steps workspaceId goes through state 2 and ends at index 4.
  const std::vector<int> base = {1, 1, 2, 0, 0}, check = {0, 1, 1, 2, 3};
  for (int n : {2, 3, 4, 5, 12}) {
    const auto& f = *routes[n - 1].query_filter;
    EXPECT_EQ(f.encoding(), ws_enc) << n;
    EXPECT_EQ(f.base(), base) << n;
    EXPECT_EQ(f.check(), check) << n;
    EXPECT_TRUE(f.Excludes("workspace_id"));
    EXPECT_TRUE(f.Excludes("workspaceId"));
    // A name outside the encoding is not excluded, so paging parameters still reach the request.
    EXPECT_FALSE(f.Excludes("page"));
  }
  // Folder routes have the same arrays as workspace routes, since these depend on the codes and
  // not on the names themselves.
  for (int n : {22, 30, 31}) {
    const auto& f = *routes[n - 1].query_filter;
    EXPECT_EQ(f.encoding(), folder_enc) << n;
    EXPECT_EQ(f.base(), base) << n;
    EXPECT_EQ(f.check(), check) << n;
  }
  // These list routes have no path variable. Their filter exists but excludes nothing, so every
  // query parameter may bind.
  for (int n : {1, 13, 27}) EXPECT_TRUE(routes[n - 1].query_filter->empty()) << n;
}

TEST(WorkspaceRoutes, OnePathSeveralVerbs) {
  std::map<std::string, std::vector<std::string>> by_path;
  // Verbs are appended in table order, which is why the expected lists follow the declaration
  // order, for example GET, DELETE, PUT for one folder.
  for (const auto& r : ws::Routes().routes()) by_path[r.path_template].push_back(r.http_method);
  EXPECT_EQ(by_path["/apis/pravix.io/v1alpha1/workspaces"], (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(by_path["/apis/pravix.io/v1alpha1/folders"], (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(by_path["/apis/pravix.io/v1alpha1/workspaces/{workspace_id}"], (std::vector<std::string>{"GET", "DELETE"}));
  EXPECT_EQ(by_path["/apis/pravix.io/v1alpha1/folders/{folder_id}"],
            (std::vector<std::string>{"GET", "DELETE", "PUT"}));
}

TEST(WorkspaceRoutes, Binding) {
  {
    ws::ListExclusiveResourcesByWorkspaceRequest req;
    // The query repeats the id under both spellings with other values, 9 and 8; the filter drops
    // both and the path's 7 stays. The paging parameters show that page_size may also be written
    // pageSize.
    ASSERT_TRUE(Bind(*ByMethod("ListExclusiveResourcesByWorkspace"),
                     "/apis/pravix.io/v1alpha1/workspaces/7/exclusiveresources",
                     "workspace_id=9&workspaceId=8&page=2&pageSize=10&resource_type=cluster", &req));
    EXPECT_EQ(req.workspace_id(), 7);
    EXPECT_EQ(req.page(), 2);
    EXPECT_EQ(req.page_size(), 10);
    EXPECT_EQ(req.resource_type(), "cluster");
  }
  {
    // No path variable: the query is the only source of the workspace id.
    ws::GetWorkspaceSharedResourceQuotaRequest req;
    ASSERT_TRUE(Bind(*ByMethod("GetWorkspaceSharedResourceQuota"),
                     "/apis/pravix.io/v1alpha1/workspace-sharedresource-quota",
                     "workspace_id=4&resource_name=c1&resource_type=cluster&not_formatted=true", &req));
    EXPECT_EQ(req.workspace_id(), 4);
    EXPECT_EQ(req.resource_name(), "c1");
    EXPECT_TRUE(req.not_formatted());
  }
  {
    ws::FolderListGroupsRequest req;
    ASSERT_TRUE(Bind(*ByMethod("FolderListGroups"), "/apis/pravix.io/v1alpha1/folders/3/groups",
                     "folderId=5&search=dev&page=1&page_size=20", &req));
    // The path's 3 wins over folderId=5 in the query.
    EXPECT_EQ(req.folder_id(), 3);
    EXPECT_EQ(req.search(), "dev");
    EXPECT_EQ(req.page(), 1);
    EXPECT_EQ(req.page_size(), 20);
  }
  // The folder tree has a literal segment of its own, not a folder id.
  ws::GetFolderRequest get;
  // "folders-tree" is a single segment, while GetFolder needs "folders" followed by a separate id
  // segment.
  EXPECT_FALSE(Bind(*ByMethod("GetFolder"), "/apis/pravix.io/v1alpha1/folders-tree", "", &get));
  ws::ListFolderTreeRequest tree;
  EXPECT_TRUE(Bind(*ByMethod("ListFolderTree"), "/apis/pravix.io/v1alpha1/folders-tree", "", &tree));
  // The reverse case: this path has five segments and the tree route matches exactly four.
  EXPECT_FALSE(Bind(*ByMethod("ListFolderTree"), "/apis/pravix.io/v1alpha1/folders/1", "", &tree));
}

}  // namespace
