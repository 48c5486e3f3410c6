#pragma once

// X(Method, Request, Response) for each method of v1alpha1.group.Group, in the
// service's declaration order (11 methods). Short names of ::v1alpha1::group.
#define PRAVIX_GROUP_METHODS(X)                                                       \
  X(CreateGroup, CreateGroupRequest, CreateGroupResponse)                             \
  X(ListGroups, ListGroupsRequest, ListGroupsResponse)                                \
  X(GetGroup, GroupRequest, GetGroupResponse)                                         \
  X(DeleteGroup, GroupRequest, DeleteGroupResponse)                                   \
  X(UpdateGroup, UpdateGroupRequest, UpdateGroupResponse)                             \
  X(GroupMembers, GroupMembersRequest, GroupMembersResponse)                          \
  X(AddUserToGroup, AddUserToGroupRequest, AddUserToGroupResponse)                    \
  X(DeleteUserFromGroup, DeleteUserFromGroupRequest, DeleteUserFromGroupResponse)     \
  X(ListGroupRoles, ListGroupRolesRequest, ListGroupRolesResponse)                    \
  X(ListGroupSubjects, ListGroupSubjectRequest, ListGroupSubjectResponse)             \
  X(UpdateGroupRoles, UpdateGroupRolesRequest, UpdateGroupRolesResponse)
