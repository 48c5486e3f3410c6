#pragma once

// X(Method, Request, Response) for each method of v1alpha1.user.Users, in the
// service's declaration order (15 methods). Short names of ::v1alpha1::user.
#define PRAVIX_USERS_METHODS(X)                                                             \
  X(ListUsers, ListUsersRequest, ListUsersResponse)                                         \
  X(CheckUser, CheckUserRequest, CheckUserResponse)                                         \
  X(CheckUserEmail, CheckUserEmailRequest, CheckUserEmailResponse)                          \
  X(GetUser, GetUserRequest, GetUserResponse)                                               \
  X(CreateUser, CreateUserRequest, CreateUserResponse)                                      \
  X(DeleteUser, DeleteUserRequest, DeleteUserResponse)                                      \
  X(UpdateUser, UpdateUserRequest, UpdateUserResponse)                                      \
  X(SetUserPassword, SetUserPasswordRequest, SetUserPasswordResponse)                       \
  X(ListUserGroups, ListUserGroupsRequest, ListUserGroupsResponse)                          \
  X(ListUserRoles, ListUserRolesRequest, ListUserRolesResponse)                             \
  X(ListUserSubjects, ListUserSubjectRequest, ListUserSubjectResponse)                      \
  X(UpdateUserRoles, UpdateUserRolesRequest, UpdateUserRolesResponse)                       \
  X(ListUserAccessTokens, ListUserAccessTokensRequest, ListUserAccessTokensResponse)        \
  X(CreateUserAccessToken, CreateUserAccessTokenRequest, CreateUserAccessTokenResponse)     \
  X(DeleteUserAccessToken, DeleteUserAccessTokenRequest, DeleteUserAccessTokenResponse)
