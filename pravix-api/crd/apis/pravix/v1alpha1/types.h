/*
 * Defines the records exchanged with the API server, along with the field lists that map their
 * members to JSON keys. A top-level kind combines type and object metadata with a spec and, for
 * most kinds, a status; a macro then derives its list record. Each OSKEL_KUBE_FIELDS body hands a
 * visitor v the key, the member of s and, where wanted, kOmitEmpty, so a member without such a
 * line is not seen by that visitor. The helper macros are undefined again at the end and exist
 * only inside this header.
 */
#pragma once
// The custom resources of pravix.io/v1alpha1: workspaces, roles, member
// roles, folders, configuration and registered-module descriptions.
//
// Records are values: copying one (DeepCopy, DeepCopyInto, or plain copy)
// shares no list, map or referenced record with the source. Optional lists
// and maps keep absent (null) apart from empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/oskel_kube/meta.h"

namespace oskel::pravix::v1alpha1 {

using kube::kOmitEmpty;
// Has three states to tell apart: no value, an empty vector and a filled one. Test the optional
// before dereferencing it.
template <class T>
using List = std::optional<std::vector<T>>;
// A list whose elements may each be absent (null).
template <class T>
using RefList = std::optional<std::vector<std::optional<T>>>;
using TextMap = std::optional<std::map<std::string, std::string>>;
using Conditions = List<kube::Condition>;

// Supplies the members shared by every top-level kind; for Workspace, kTypeName becomes
// "*v1alpha1.Workspace". The last declaration has no semicolon, so the place of use must add it.
#define OSKEL_PRAVIX_KIND(K)                                   \
  static constexpr const char* kTypeName = "*v1alpha1." #K;    \
  kube::TypeMeta TypeMeta;                                     \
  kube::ObjectMeta ObjectMeta

// Works only inside an OSKEL_KUBE_FIELDS body, since it relies on the names s and v there. It
// stands first in each kind, so type and metadata are visited before spec and status.
#define OSKEL_PRAVIX_KIND_HEAD                                 \
  v("apiVersion", s.TypeMeta.APIVersion, kOmitEmpty);          \
  v("kind", s.TypeMeta.Kind, kOmitEmpty);                      \
  v("metadata", s.ObjectMeta)

// Expand this after K is fully defined, because the list holds K by value. Items is a plain
// vector, not an optional one, so a list without items and a list with an empty array look the
// same once held here.
#define OSKEL_PRAVIX_LIST(K)                                                     \
  struct K##List : kube::ListBase<K##List, K> {                                  \
    static constexpr const char* kTypeName = "*v1alpha1." #K "List";             \
    kube::TypeMeta TypeMeta;                                                     \
    kube::ListMeta ListMeta;                                                     \
    std::vector<K> Items;                                                        \
    OSKEL_KUBE_FIELDS {                                                          \
      v("apiVersion", s.TypeMeta.APIVersion, kOmitEmpty);                        \
      v("kind", s.TypeMeta.Kind, kOmitEmpty);                                    \
      v("metadata", s.ListMeta);                                                 \
      v("items", s.Items);                                                       \
    }                                                                            \
  }

// ----- Workspace (cluster-wide) -----

struct WorkspaceSpec : kube::DeepCopyable<WorkspaceSpec> {
  std::string Alias;
  // Kept as text; nothing in this record parses it or checks that it is a time.
  std::string ChangeTriggeredTime;
  OSKEL_KUBE_FIELDS {
    v("alias", s.Alias);
    v("changeTriggeredTime", s.ChangeTriggeredTime);
  }
};

// Uses the snake_case keys member_name and member_type, whereas MemberRoles further down uses
// memberName and memberType. The two records carry the same data but cannot replace each other in
// JSON.
struct WorkspaceMemberRoles : kube::DeepCopyable<WorkspaceMemberRoles> {
  std::string MemberName;
  std::string MemberType;
  List<std::string> Roles;
  OSKEL_KUBE_FIELDS {
    v("member_name", s.MemberName);
    v("member_type", s.MemberType);
    v("roles", s.Roles, kOmitEmpty);
  }
};

struct WorkspaceResource : kube::DeepCopyable<WorkspaceResource> {
  std::string Quorlent;
  std::string ResourceType;
  std::string ResourceScope;
  std::string ResourceName;
  // A string rather than a number, so the value is carried through as written, without numeric
  // parsing or rounding.
  std::string QuotaHard;
  OSKEL_KUBE_FIELDS {
    v("quorlent", s.Quorlent);
    v("resourceType", s.ResourceType);
    v("resourceScope", s.ResourceScope);
    v("resourceName", s.ResourceName);
    v("quotaHard", s.QuotaHard);
  }
};

struct WorkspaceStatus : kube::DeepCopyable<WorkspaceStatus> {
  // The trailing underscore keeps the member from taking the name of its own type, the alias
  // Conditions. The key is still "conditions", and it has no kOmitEmpty, unlike the two lists
  // below.
  Conditions Conditions_;
  List<WorkspaceMemberRoles> Authz;
  List<WorkspaceResource> Resources;
  OSKEL_KUBE_FIELDS {
    v("conditions", s.Conditions_);
    v("authz", s.Authz, kOmitEmpty);
    v("resources", s.Resources, kOmitEmpty);
  }
};

// Spec and Status travel in one record. Update and UpdateStatus of the typed client both send the
// whole object and differ in the "status" path segment, so a caller picks the part to change by
// the method used.
struct Workspace : kube::ObjectBase<Workspace> {
  OSKEL_PRAVIX_KIND(Workspace);
  WorkspaceSpec Spec;
  WorkspaceStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
// Defines WorkspaceList, which KindInfo<Workspace> names as its ListType; without this line the
// entry in register.h would not compile.
OSKEL_PRAVIX_LIST(Workspace);

// ----- PravixRoles (namespaced) -----

struct PravixRolesSpec : kube::DeepCopyable<PravixRolesSpec> {
  // The only spec field: the roles themselves are held in the status, so writing a new time here
  // changes no role by itself.
  std::string ChangeTriggeredTime;
  OSKEL_KUBE_FIELDS { v("changeTriggeredTime", s.ChangeTriggeredTime); }
};

// One role entry inside PravixRolesStatus, not a kind. The plural PravixRoles is the top-level
// object, and only that one has metadata and a KindInfo entry.
struct PravixRole : kube::DeepCopyable<PravixRole> {
  std::string Name;
  std::string AuthScope;
  std::string Type;
  List<std::string> Permissions;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("authScope", s.AuthScope);
    v("type", s.Type);
    v("permissions", s.Permissions, kOmitEmpty);
  }
};

struct PravixRolesStatus : kube::DeepCopyable<PravixRolesStatus> {
  Conditions Conditions_;
  // With kOmitEmpty on the key, a reader should be ready to find "roles" missing altogether rather
  // than present and empty.
  List<PravixRole> Roles;
  OSKEL_KUBE_FIELDS {
    v("conditions", s.Conditions_);
    v("roles", s.Roles, kOmitEmpty);
  }
};

struct PravixRoles : kube::ObjectBase<PravixRoles> {
  OSKEL_PRAVIX_KIND(PravixRoles);
  PravixRolesSpec Spec;
  PravixRolesStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(PravixRoles);

// ----- MembersRoles (cluster-wide) -----

struct MembersRolesSpec : kube::DeepCopyable<MembersRolesSpec> {
  std::string ChangeTriggeredTime;
  // Together with the type below it names a single member, so one spec value can point at only one
  // changed member at a time. None of the three keys has kOmitEmpty, so empty strings are passed
  // on too.
  std::string ChangedMemberName;
  std::string ChangedMemberType;
  OSKEL_KUBE_FIELDS {
    v("changeTriggeredTime", s.ChangeTriggeredTime);
    v("changedMemberName", s.ChangedMemberName);
    v("changedMemberType", s.ChangedMemberType);
  }
};

// The entry for one member, with all its roles in one list. It differs by a single letter from
// MembersRoles, the top-level kind that holds these entries in its status.
struct MemberRoles : kube::DeepCopyable<MemberRoles> {
  std::string MemberType;
  std::string MemberName;
  List<std::string> Roles;
  OSKEL_KUBE_FIELDS {
    v("memberType", s.MemberType);
    v("memberName", s.MemberName);
    v("roles", s.Roles, kOmitEmpty);
  }
};

// Carries no conditions, unlike the other status records here that have any fields, so generic
// code must not expect them on this kind.
struct MembersRolesStatus : kube::DeepCopyable<MembersRolesStatus> {
  List<MemberRoles> Members;
  OSKEL_KUBE_FIELDS { v("members", s.Members, kOmitEmpty); }
};

struct MembersRoles : kube::ObjectBase<MembersRoles> {
  OSKEL_PRAVIX_KIND(MembersRoles);
  MembersRolesSpec Spec;
  MembersRolesStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(MembersRoles);

// ----- FoldersAuthz and FolderTree (namespaced) -----

struct FoldersAuthzSpec : kube::DeepCopyable<FoldersAuthzSpec> {
  std::string ChangeTriggeredTime;
  // Zero is the default, and the key has no kOmitEmpty, so an unset id and an id of 0 cannot be
  // told apart.
  int64_t ChangedFolderId = 0;
  OSKEL_KUBE_FIELDS {
    v("changeTriggeredTime", s.ChangeTriggeredTime);
    v("changedFolderId", s.ChangedFolderId);
  }
};

// An assignment of one role to one member on one folder, not a description of the folder. The key
// is "folderID" with a capital D, while the spec above uses "changedFolderId"; the spelling
// matters to JSON readers.
struct Folder : kube::DeepCopyable<Folder> {
  std::string MemberType;
  std::string MemberName;
  std::string Role;
  int64_t FolderID = 0;
  OSKEL_KUBE_FIELDS {
    v("memberType", s.MemberType);
    v("memberName", s.MemberName);
    v("role", s.Role);
    v("folderID", s.FolderID);
  }
};

struct FoldersAuthzStatus : kube::DeepCopyable<FoldersAuthzStatus> {
  Conditions Conditions_;
  // The list is flat because each entry has room for one role and one folder: a member with 2
  // roles on 3 folders takes 2 x 3 = 6 entries.
  List<Folder> MembersRolesFolders;
  OSKEL_KUBE_FIELDS {
    v("conditions", s.Conditions_);
    v("membersRolesFolders", s.MembersRolesFolders, kOmitEmpty);
  }
};

struct FoldersAuthz : kube::ObjectBase<FoldersAuthz> {
  OSKEL_PRAVIX_KIND(FoldersAuthz);
  FoldersAuthzSpec Spec;
  FoldersAuthzStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(FoldersAuthz);

// Has the same fields and keys as FoldersAuthzSpec but is a separate type, so a change to one has
// to be repeated in the other if they are to stay alike.
struct FolderTreeSpec : kube::DeepCopyable<FolderTreeSpec> {
  std::string ChangeTriggeredTime;
  int64_t ChangedFolderId = 0;
  OSKEL_KUBE_FIELDS {
    v("changeTriggeredTime", s.ChangeTriggeredTime);
    v("changedFolderId", s.ChangedFolderId);
  }
};

// Describes a pair of folders instead of nesting child nodes. A path 1, 2, 3 can be written as the
// triples (1,2,1), (2,3,1) and (1,3,2), in the order ancestor, descendant, distance. Nothing in
// the record checks that the pairs agree with each other.
struct FolderTreeNode : kube::DeepCopyable<FolderTreeNode> {
  int64_t AncestorId = 0;
  int64_t DescendantId = 0;
  int64_t Distance = 0;
  OSKEL_KUBE_FIELDS {
    v("ancestorId", s.AncestorId);
    v("descendantId", s.DescendantId);
    v("distance", s.Distance);
  }
};

struct FolderTreeStatus : kube::DeepCopyable<FolderTreeStatus> {
  Conditions Conditions_;
  // A reader that needs a real tree must build it from the pairs; the order of the entries carries
  // no promise here.
  List<FolderTreeNode> FolderTreeNodes;
  OSKEL_KUBE_FIELDS {
    v("conditions", s.Conditions_);
    v("folderTreeNodes", s.FolderTreeNodes, kOmitEmpty);
  }
};

struct FolderTree : kube::ObjectBase<FolderTree> {
  OSKEL_PRAVIX_KIND(FolderTree);
  FolderTreeSpec Spec;
  FolderTreeStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(FolderTree);

// ----- PravixConfig (cluster-wide, free-form spec) -----

struct PravixConfigStatus : kube::DeepCopyable<PravixConfigStatus> {
  Conditions Conditions_;
  OSKEL_KUBE_FIELDS { v("conditions", s.Conditions_); }
};

struct PravixConfig : kube::ObjectBase<PravixConfig> {
  OSKEL_PRAVIX_KIND(PravixConfig);
  // The content has no field list, so new settings need no change to this record, but a consumer
  // has to parse the raw data and deal with missing or wrong values itself.
  kube::RawExtension Spec;
  PravixConfigStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(PravixConfig);

// ----- PravixPredefinedRole (cluster-wide, no status) -----

struct PravixPredefinedRoleSpec : kube::DeepCopyable<PravixPredefinedRoleSpec> {
  std::string Quorlent;
  std::string Description;
  // Entries are plain strings that cannot be null, unlike those of a RefList, so a loop over a
  // present list needs no test for each element.
  List<std::string> Permissions;
  OSKEL_KUBE_FIELDS {
    v("quorlent", s.Quorlent);
    v("description", s.Description);
    v("permissions", s.Permissions, kOmitEmpty);
  }
};

// With no Status member and a false status flag in register.h, the typed client rejects
// UpdateStatus for this kind at compile time. Adding a status takes the member, its line in the
// field list and the flag.
struct PravixPredefinedRole : kube::ObjectBase<PravixPredefinedRole> {
  OSKEL_PRAVIX_KIND(PravixPredefinedRole);
  PravixPredefinedRoleSpec Spec;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
  }
};
OSKEL_PRAVIX_LIST(PravixPredefinedRole);

// ----- QuorlentNavigator (cluster-wide) -----

struct QuorlentNavigatorSpec : kube::DeepCopyable<QuorlentNavigatorSpec> {
  std::string Name;
  std::string Quorlent;
  std::string Category;
  std::string URL;
  std::string IconName;
  std::string IconUrl;
  std::string Target;
  // Has no kOmitEmpty, so a position of 0 is passed on as a value and is not treated as unset.
  int64_t Order = 0;
  // A std::map holds each key once and iterates in sorted order, so walking the names does not
  // depend on the order in which they were inserted.
  TextMap LocalizedName;
  // The record is recursive: a menu entry is itself a full navigator spec with menus of its own,
  // so copying and visiting descend as deep as the data goes. The vector makes this possible,
  // since it accepts an element type that is still incomplete, while a direct member of the same
  // type would not compile.
  std::optional<std::vector<QuorlentNavigatorSpec>> Menus;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("quorlent", s.Quorlent);
    v("category", s.Category);
    v("url", s.URL);
    v("iconName", s.IconName);
    v("iconUrl", s.IconUrl);
    v("target", s.Target);
    v("order", s.Order);
    v("localizedName", s.LocalizedName, kOmitEmpty);
    v("menus", s.Menus, kOmitEmpty);
  }
};

struct QuorlentNavigatorStatus : kube::DeepCopyable<QuorlentNavigatorStatus> {
  // There are no fields to visit; the casts only mark both names as used, which avoids
  // unused-parameter warnings.
  OSKEL_KUBE_FIELDS {
    (void)s;
    (void)v;
  }
};

struct QuorlentNavigator : kube::ObjectBase<QuorlentNavigator> {
  OSKEL_PRAVIX_KIND(QuorlentNavigator);
  QuorlentNavigatorSpec Spec;
  // Still visited under "status" although the record is empty. The status flag for this kind is
  // false in register.h, and that flag, not this member, decides whether the client offers
  // UpdateStatus.
  QuorlentNavigatorStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(QuorlentNavigator);

// ----- QuorlentProxy (cluster-wide) -----

struct ProxiesMatchUri : kube::DeepCopyable<ProxiesMatchUri> {
  // Prefix and exact are independent strings, and an empty one counts as not given. The record
  // accepts both or neither, so code that applies a match must settle which one wins.
  std::string Prefix;
  std::string Exact;
  OSKEL_KUBE_FIELDS {
    v("prefix", s.Prefix, kOmitEmpty);
    v("exact", s.Exact, kOmitEmpty);
  }
};

// This extra level exists for the JSON shape: a prefix is found at match.uri.prefix, not at
// match.prefix.
struct ProxiesMatch : kube::DeepCopyable<ProxiesMatch> {
  ProxiesMatchUri Uri;
  OSKEL_KUBE_FIELDS { v("uri", s.Uri); }
};

struct ProxiesRewrite : kube::DeepCopyable<ProxiesRewrite> {
  // When this is empty the inner key is left out, yet the enclosing "rewrite" object is still
  // visited, so test the text and not the presence of the object.
  std::string Uri;
  OSKEL_KUBE_FIELDS { v("uri", s.Uri, kOmitEmpty); }
};

struct ProxiesDestination : kube::DeepCopyable<ProxiesDestination> {
  std::string Host;
  // Because 0 is the empty value under kOmitEmpty, port 0 and no port are the same thing. The type
  // is wider than a port number, and no range check is made here.
  int64_t Port = 0;
  OSKEL_KUBE_FIELDS {
    v("host", s.Host, kOmitEmpty);
    v("port", s.Port, kOmitEmpty);
  }
};

// A single rule in spite of its plural name; the list of rules is Proxies_ in the spec below.
struct Proxies : kube::DeepCopyable<Proxies> {
  TextMap Labels;
  ProxiesMatch Match;
  ProxiesRewrite Rewrite;
  ProxiesDestination Destination;
  // False is the empty value and is omitted, so a rule that says false and a rule that says
  // nothing are read alike.
  bool AuthnCheck = false;
  OSKEL_KUBE_FIELDS {
    v("labels", s.Labels, kOmitEmpty);
    v("match", s.Match);
    v("rewrite", s.Rewrite);
    v("destination", s.Destination);
    v("authnCheck", s.AuthnCheck, kOmitEmpty);
  }
};

struct QuorlentProxySpec : kube::DeepCopyable<QuorlentProxySpec> {
  // Can be absent as a whole, empty, or hold null elements, so a loop needs two tests: one on the
  // list and one on each entry before using its Match or Destination.
  RefList<Proxies> Proxies_;
  std::string Quorlent;
  OSKEL_KUBE_FIELDS {
    v("proxies", s.Proxies_, kOmitEmpty);
    v("quorlent", s.Quorlent);
  }
};

struct QuorlentProxyStatus : kube::DeepCopyable<QuorlentProxyStatus> {
  // Empty stands for not set, here and in the next field, because both keys have kOmitEmpty.
  std::string VirtualService;
  std::string AuthorizationPolicy;
  Conditions Conditions_;
  OSKEL_KUBE_FIELDS {
    v("virtualService", s.VirtualService, kOmitEmpty);
    v("authorizationPolicy", s.AuthorizationPolicy, kOmitEmpty);
    v("conditions", s.Conditions_);
  }
};

struct QuorlentProxy : kube::ObjectBase<QuorlentProxy> {
  OSKEL_PRAVIX_KIND(QuorlentProxy);
  QuorlentProxySpec Spec;
  QuorlentProxyStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(QuorlentProxy);

// ----- QuorlentResource (cluster-wide) -----

struct QuotaResource : kube::DeepCopyable<QuotaResource> {
  std::string Name;
  // Text like QuotaHard in WorkspaceResource, so comparing two quotas as strings is not a numeric
  // comparison.
  std::string Quota;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("quota", s.Quota);
  }
};

// One type with a list of named quotas under it. The spec below holds exactly one such record, so
// a QuorlentResource describes the quotas of a single subresource type.
struct Subresources : kube::DeepCopyable<Subresources> {
  std::string Type;
  List<QuotaResource> Objects;
  OSKEL_KUBE_FIELDS {
    v("type", s.Type);
    v("objects", s.Objects, kOmitEmpty);
  }
};

struct QuorlentResourceSpec : kube::DeepCopyable<QuorlentResourceSpec> {
  std::string Quorlent;
  std::string Type;
  Subresources Subresources_;
  OSKEL_KUBE_FIELDS {
    v("quorlent", s.Quorlent);
    v("type", s.Type);
    v("subresources", s.Subresources_);
  }
};

// Has no fields, but the kind's status flag is true, so UpdateStatus exists for it even though
// this record has nothing to report.
struct QuorlentResourceStatus : kube::DeepCopyable<QuorlentResourceStatus> {
  OSKEL_KUBE_FIELDS {
    (void)s;
    (void)v;
  }
};

struct QuorlentResource : kube::ObjectBase<QuorlentResource> {
  OSKEL_PRAVIX_KIND(QuorlentResource);
  QuorlentResourceSpec Spec;
  QuorlentResourceStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(QuorlentResource);

// ----- QuorlentResourcePermissions (cluster-wide) -----

struct Category : kube::DeepCopyable<Category> {
  std::string Name;
  // Passed on without kOmitEmpty, unlike the field of the same name in QuorlentNavigatorSpec, so
  // the key is not dropped when the map is absent. ResourceType and Action do the same.
  TextMap LocalizedName;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("localizedName", s.LocalizedName);
  }
};

struct ResourceType : kube::DeepCopyable<ResourceType> {
  std::string Name;
  // Text, not an embedded Category, and the underscore avoids a clash with that type's name.
  // Nothing here checks that the text matches an entry of Categories.
  std::string Category_;
  TextMap LocalizedName;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("category", s.Category_);
    v("localizedName", s.LocalizedName);
  }
};

// The description of an action with its localized names. Scopes use the separate
// AuthScopesResourcePermissionAction, which has a name and dependencies but no localized text.
struct Action : kube::DeepCopyable<Action> {
  std::string Name;
  TextMap LocalizedName;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("localizedName", s.LocalizedName);
  }
};

struct AuthScopesResourcePermissionActionDependPermission
    : kube::DeepCopyable<AuthScopesResourcePermissionActionDependPermission> {
  std::string Action_;
  std::string ResourceType_;
  // Each dependency carries its own value, so it may differ from the Quorlent of the enclosing
  // spec.
  std::string Quorlent;
  OSKEL_KUBE_FIELDS {
    v("action", s.Action_);
    v("resourceType", s.ResourceType_);
    v("quorlent", s.Quorlent);
  }
};

struct AuthScopesResourcePermissionAction : kube::DeepCopyable<AuthScopesResourcePermissionAction> {
  std::string Name;
  // The deepest of the nested lists. Its key is omitted when empty, while "actions" and
  // "resourcePermissions" above it are passed on even when absent.
  RefList<AuthScopesResourcePermissionActionDependPermission> DependPermissions;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name);
    v("dependPermissions", s.DependPermissions, kOmitEmpty);
  }
};

struct AuthScopesResourcePermission : kube::DeepCopyable<AuthScopesResourcePermission> {
  std::string ResourceType_;
  RefList<AuthScopesResourcePermissionAction> Actions;
  OSKEL_KUBE_FIELDS {
    v("resourceType", s.ResourceType_);
    v("actions", s.Actions);
  }
};

struct AuthScope : kube::DeepCopyable<AuthScope> {
  std::string Scope;
  RefList<AuthScopesResourcePermission> ResourcePermissions;
  OSKEL_KUBE_FIELDS {
    v("scope", s.Scope);
    v("resourcePermissions", s.ResourcePermissions);
  }
};

struct QuorlentResourcePermissionsSpec : kube::DeepCopyable<QuorlentResourcePermissionsSpec> {
  std::string Quorlent;
  RefList<Category> Categories;
  RefList<ResourceType> ResourceTypes;
  RefList<Action> Actions;
  // A dependency is reached through authScopes, resourcePermissions, actions and
  // dependPermissions. Each of these four levels is a RefList, so each can be absent and can
  // contain null elements, and a full walk has to test both at every level.
  RefList<AuthScope> AuthScopes;
  OSKEL_KUBE_FIELDS {
    v("quorlent", s.Quorlent);
    v("categories", s.Categories, kOmitEmpty);
    v("resourceTypes", s.ResourceTypes);
    v("actions", s.Actions, kOmitEmpty);
    v("authScopes", s.AuthScopes);
  }
};

struct QuorlentResourcePermissionsStatus : kube::DeepCopyable<QuorlentResourcePermissionsStatus> {
  Conditions Conditions_;
  OSKEL_KUBE_FIELDS { v("conditions", s.Conditions_); }
};

// The name is already plural, so its list is QuorlentResourcePermissionsList and its resource is
// "quorlentresourcepermissionses".
struct QuorlentResourcePermissions : kube::ObjectBase<QuorlentResourcePermissions> {
  OSKEL_PRAVIX_KIND(QuorlentResourcePermissions);
  QuorlentResourcePermissionsSpec Spec;
  QuorlentResourcePermissionsStatus Status;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
    v("status", s.Status);
  }
};
OSKEL_PRAVIX_LIST(QuorlentResourcePermissions);

// ----- QuorlentVersion (cluster-wide, no status) -----

struct QuorlentVersionSpec : kube::DeepCopyable<QuorlentVersionSpec> {
  // Omitted when empty, unlike the "quorlent" key of the other specs, so an empty
  // QuorlentVersionSpec yields no keys of its own.
  std::string Quorlent;
  std::string Version;
  OSKEL_KUBE_FIELDS {
    v("quorlent", s.Quorlent, kOmitEmpty);
    v("version", s.Version, kOmitEmpty);
  }
};

struct QuorlentVersion : kube::ObjectBase<QuorlentVersion> {
  OSKEL_PRAVIX_KIND(QuorlentVersion);
  QuorlentVersionSpec Spec;
  OSKEL_KUBE_FIELDS {
    OSKEL_PRAVIX_KIND_HEAD;
    v("spec", s.Spec);
  }
};
OSKEL_PRAVIX_LIST(QuorlentVersion);

#undef OSKEL_PRAVIX_KIND
#undef OSKEL_PRAVIX_KIND_HEAD
#undef OSKEL_PRAVIX_LIST

}  // namespace oskel::pravix::v1alpha1
