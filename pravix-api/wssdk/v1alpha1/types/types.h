#pragma once

// Public vocabulary of the workspace SDK: text types, records, subscriber
// types.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/context.h"

namespace oskel::pravix::wssdk::types {

// Text types: the name says what a text means.
using Quorlent = std::string;       // the platform module the SDK runs for
using MemberType = std::string;     // "user" or "group"
using ResourceType = std::string;   // e.g. "cluster", "shared-cluster"
using QuotaType = std::string;      // one quota item
using AuthScope = std::string;      // "platform" marks a platform-wide role
using RoleType = std::string;       // "custom", "system"
using ResourceEvent = std::string;  // "authorize", "deauthorize", "bind-resource", "unbind-resource"

extern const MemberType MemberTypeUser;   // "user"
extern const MemberType MemberTypeGroup;  // "group"

// Quota item to its hard limit.
using QuotaSetting = std::map<QuotaType, std::string>;
std::map<std::string, std::string> ToMap(const QuotaSetting* setting);

// "custom" -> "custom", "internal" -> "system", anything else -> "".
RoleType TransformRoleType(const std::string& crd_role_type);

struct Cluster {
  std::string Name;
};

struct Workspace {
  int64_t WorkspaceId = 0;
  std::string Alias;
};

struct User {
  std::string Id;
  std::string Name;
};

struct Group {
  std::string Id;
  std::string Name;
};

struct Pagination {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;
};

struct Users {
  std::vector<User> Users_;
  Pagination Pagination_;
};

struct Groups {
  std::vector<Group> Groups_;
  Pagination Pagination_;
};

struct Perms {
  std::string ResourceType;
  std::vector<std::string> Actions;
};

struct RolePerms {
  std::string Name;
  types::AuthScope AuthScope;
  types::RoleType RoleType;
  std::vector<types::Perms> Perms;
};

struct MemberRoles {
  std::string MemberName;
  types::MemberType MemberType;
  std::vector<std::string> Roles;
};

struct DeltaMemberRoles {
  std::vector<MemberRoles> Added;
  std::vector<MemberRoles> Deleted;
};

struct WorkspaceResource {
  std::string MemberName;
  types::MemberType MemberType;
  std::vector<std::string> RoleName;
  types::ResourceType ResourceType;
  std::string ResourceScope;
  std::string ResourceName;
  int64_t WorkspaceId = 0;
  std::string WorkspaceName;
  std::string WorkspaceAlias;
  ResourceEvent ChangeEvent;
};

struct Events {
  std::vector<WorkspaceResource> Added;
  std::vector<WorkspaceResource> Deleted;
};

struct RoleChangedEvents {
  std::vector<RolePerms> AddedPerm;
  std::vector<RolePerms> DeletedPerm;
  std::vector<RolePerms> DeletedRole;
};

struct ResourceQueryParams {
  std::optional<int64_t> WorkspaceId;
  std::optional<std::string> MemberName;
  std::optional<types::MemberType> MemberType;
  std::optional<types::ResourceType> ResourceType;
  std::optional<std::string> ResourceScope;
  std::optional<std::string> ResourceName;
  std::optional<std::string> Permission;
};

// Subscribers: called with a fresh call context and one record.
using DeltaResourceHandler = std::function<void(rpc::CallContext&, const Events&)>;
using DeltaGlobalRolesHandler = std::function<void(rpc::CallContext&, const DeltaMemberRoles&)>;
using RoleChangeHandler = std::function<void(rpc::CallContext&, const RoleChangedEvents&)>;

}  // namespace oskel::pravix::wssdk::types
